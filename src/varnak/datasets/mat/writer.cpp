/*
 * Writes a list of arrays to a MAT file through matio, so that the target path changes only once
 * the whole file has been written. Every array is checked before anything touches the disk. Each
 * is then reordered to column-major and written to a temporary file beside the target, which is
 * renamed over it at the end. The process-wide library lock is held throughout, and messages that
 * matio logs meanwhile count as failures even when its calls return success.
 */
#include "varnak/datasets/mat/matfile.h"

#include "varnak/datasets/mat/librarylock.h"
#include "varnak/datasets/mat/matioglue.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace varnak::datasets {

namespace fs = std::filesystem;

namespace {

using detail::install_matio_logger;
using detail::MatHandle;
using detail::mat_library_mutex;
using detail::MessageCapture;
using detail::reorder;
using detail::VarHandle;

struct MatioKind {
  matio_classes cls;
  matio_types type;
};

// Logical has no storage type of its own here: it maps to the same pair as UInt8, and only the
// MAT_F_LOGICAL flag set in write_mat tells the two apart.
MatioKind matio_kind(MatClass cls) {
  switch (cls) {
    case MatClass::Double:
      return {MAT_C_DOUBLE, MAT_T_DOUBLE};
    case MatClass::Single:
      return {MAT_C_SINGLE, MAT_T_SINGLE};
    case MatClass::Int8:
      return {MAT_C_INT8, MAT_T_INT8};
    case MatClass::UInt8:
      return {MAT_C_UINT8, MAT_T_UINT8};
    case MatClass::Int16:
      return {MAT_C_INT16, MAT_T_INT16};
    case MatClass::UInt16:
      return {MAT_C_UINT16, MAT_T_UINT16};
    case MatClass::Int32:
      return {MAT_C_INT32, MAT_T_INT32};
    case MatClass::UInt32:
      return {MAT_C_UINT32, MAT_T_UINT32};
    case MatClass::Int64:
      return {MAT_C_INT64, MAT_T_INT64};
    case MatClass::UInt64:
      return {MAT_C_UINT64, MAT_T_UINT64};
    case MatClass::Logical:
      return {MAT_C_UINT8, MAT_T_UINT8};
    default:
      return {MAT_C_EMPTY, MAT_T_UNKNOWN};
  }
}

void check_writable(const MatArray& var) {
  const std::string what = "cannot write variable '" + var.name + "': ";
  if (var.name.empty()) throw std::invalid_argument("cannot write a variable without a name");
  if (!var.is_numeric()) throw std::invalid_argument(what + "not a numeric array");
  if (var.shape.size() < 2) {
    throw std::invalid_argument(what + "MATLAB arrays have at least two dimensions, got " +
                                format_shape(var.shape));
  }
  // Must come before the size check and the size_t dimensions in write_mat, where -1 would turn
  // into a huge unsigned number. Zero is allowed: a 0x3 array passes with no data.
  for (int64_t d : var.shape) {
    if (d < 0)
      throw std::invalid_argument(what + "negative dimension in " + format_shape(var.shape));
  }
  // A 2x3 Double array must carry exactly 6 * 8 = 48 bytes, since reorder is given only the shape
  // and element size, not the buffer's length.
  if (var.data.size() != static_cast<size_t>(var.numel()) * element_size(var.cls)) {
    throw std::invalid_argument(what + "its data do not match the shape " +
                                format_shape(var.shape));
  }
}

}  // namespace

// ----- writing -----

void write_mat(const std::string& path, const std::vector<MatArray>& vars, MatFormat format) {
  for (const MatArray& var : vars) check_writable(var);

  const fs::path target(path);
  fs::path temp = target;
  // Same directory as the target, so the final rename stays within one filesystem.
  temp += ".partial-" + std::to_string(::getpid());
  const mat_ft version = format == MatFormat::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5;
  const matio_compression compression =
      format == MatFormat::V5Compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE;

  install_matio_logger();
  std::lock_guard<std::mutex> lock(mat_library_mutex());
  MessageCapture messages;
  std::string failure;
  {
    MatHandle mat(Mat_CreateVer(temp.c_str(), nullptr, version));
    if (!mat) {
      failure = "cannot create the file";
    }
    for (size_t i = 0; failure.empty() && i < vars.size(); ++i) {
      const MatArray& var = vars[i];
      const size_t elem = element_size(var.cls);
      std::vector<unsigned char> column_major(var.data.size());
      // The rows 1 2 3 and 4 5 6 arrive as 1 2 3 4 5 6 and are stored as 1 4 2 5 3 6.
      reorder(var.data.data(), column_major.data(), var.shape, elem, /*to_row_major=*/false);
      std::vector<size_t> dims(var.shape.begin(), var.shape.end());
      const MatioKind kind = matio_kind(var.cls);
      // matio borrows the buffer instead of copying it, so column_major and empty_byte are
      // declared before matvar and outlive it.
      const int flags = MAT_F_DONT_COPY_DATA | (var.cls == MatClass::Logical ? MAT_F_LOGICAL : 0);
      // matio wants a non-null pointer even for an empty array.
      unsigned char empty_byte = 0;
      void* data = column_major.empty() ? static_cast<void*>(&empty_byte) : column_major.data();
      VarHandle matvar(Mat_VarCreate(var.name.c_str(), kind.cls, kind.type,
                                     static_cast<int>(dims.size()), dims.data(), data, flags));
      if (!matvar || Mat_VarWrite(mat.get(), matvar.get(), compression) != 0) {
        failure = "cannot write variable '" + var.name + "'";
      }
    }
  }  // closes the file
  // Checked after the handle has closed the file, so messages logged while closing count too.
  if (failure.empty() && !messages.empty()) failure = "the library reported an error";
  std::error_code ec;
  if (failure.empty()) fs::rename(temp, target, ec);
  if (!failure.empty() || ec) {
    fs::remove(temp, ec);
    throw std::runtime_error(
        "cannot write '" + path +
        "': " + (failure.empty() ? "cannot move the finished file into place" : failure) +
        messages.detail());
  }
}

}  // namespace varnak::datasets
