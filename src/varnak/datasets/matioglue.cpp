#include "varnak/datasets/matioglue.h"

#include <cstdio>

namespace varnak::datasets::detail {

// ----- matio's messages -----
//
// matio reports problems (including the warnings that reveal a truncated file) through its
// logger, whose default prints to stderr. While a read or write runs, its messages are
// collected and end up in the error that names the file; outside of one they go to stderr.

thread_local std::vector<std::string>* active_messages = nullptr;

namespace {

constexpr int kLogError = 1, kLogCritical = 2, kLogWarning = 4;

void matio_log(int level, char* message) {
  if ((level & (kLogError | kLogCritical | kLogWarning)) == 0) return;
  if (active_messages != nullptr) {
    active_messages->emplace_back(message != nullptr ? message : "");
  } else {
    std::fprintf(stderr, "matio: %s\n", message != nullptr ? message : "");
  }
}

}  // namespace

MatClass class_of(const matvar_t& var) {
  switch (var.class_type) {
    case MAT_C_EMPTY:
      return MatClass::Double;  // what MATLAB's [] is
    case MAT_C_DOUBLE:
      return MatClass::Double;
    case MAT_C_SINGLE:
      return MatClass::Single;
    case MAT_C_INT8:
      return MatClass::Int8;
    case MAT_C_UINT8:
      return var.isLogical ? MatClass::Logical : MatClass::UInt8;
    case MAT_C_INT16:
      return MatClass::Int16;
    case MAT_C_UINT16:
      return MatClass::UInt16;
    case MAT_C_INT32:
      return MatClass::Int32;
    case MAT_C_UINT32:
      return MatClass::UInt32;
    case MAT_C_INT64:
      return MatClass::Int64;
    case MAT_C_UINT64:
      return MatClass::UInt64;
    case MAT_C_CHAR:
      return MatClass::Char;
    case MAT_C_CELL:
      return MatClass::Cell;
    case MAT_C_STRUCT:
      return MatClass::Struct;
    case MAT_C_SPARSE:
      return MatClass::Sparse;
    default:
      return MatClass::Object;
  }
}

std::string describe_variable(const matvar_t& var, MatArray& out) {
  if (var.name == nullptr) return "a variable without a name";
  out.name = var.name;
  if (var.rank < 0 || (var.rank > 0 && var.dims == nullptr)) {
    return "variable '" + out.name + "' has no dimensions";
  }
  out.shape.assign(var.dims, var.dims + var.rank);
  out.cls = class_of(var);
  out.is_complex = var.isComplex != 0;
  const size_t elem = element_size(out.cls);
  if (elem == 0 || out.is_complex) return "";
  const size_t count = static_cast<size_t>(out.numel());
  if (count == 0) return "";
  if (var.data == nullptr || var.nbytes != count * elem ||
      static_cast<size_t>(var.data_size) != elem) {
    return "variable '" + out.name + "': the data do not match its " +
           std::string(mat_class_name(out.cls)) + " shape " + format_shape(out.shape);
  }
  return "";
}

std::mutex& matio_mutex() {
  // Held while this process uses matio or HDF5 and while it forks, so that no other thread is
  // inside either library when the child's copy of the process is taken.
  static std::mutex mutex;
  return mutex;
}

void install_matio_logger() {
  static std::once_flag installed;
  std::call_once(installed, [] { Mat_LogInitFunc("varnak", matio_log); });
}

}  // namespace varnak::datasets::detail
