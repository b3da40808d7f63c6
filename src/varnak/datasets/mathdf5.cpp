#include "varnak/datasets/mathdf5.h"

#include "varnak/datasets/matcounts.h"
#include "varnak/utils/pytext.h"

#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace varnak::datasets::detail {

namespace {

// HDF5 may leave a small dataset without storage (read as its fill value).
constexpr uint64_t kUnbackedSlack = 4096;
// The most dimensions an empty array's marker may list (the reader's answer carries no more).
constexpr hsize_t kMaxEmptyDims = 1024;

// An HDF5 identifier, closed with its owner (negative: none).
class Hid {
 public:
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hid() {
    if (id_ >= 0) close_(id_);
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// The text of the fixed-length string attribute `name` of `object` as HDF5 stores it: up to its
// first NUL, without the padding of a space-padded string. Nothing for another kind of attribute.
std::optional<std::string> string_attribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return std::nullopt;
  const Hid attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  if (!attr.ok()) return std::nullopt;
  const Hid type(H5Aget_type(attr.get()), H5Tclose);
  const Hid space(H5Aget_space(attr.get()), H5Sclose);
  if (!type.ok() || !space.ok() || H5Tget_class(type.get()) != H5T_STRING ||
      H5Tis_variable_str(type.get()) != 0 || H5Sget_simple_extent_npoints(space.get()) != 1) {
    return std::nullopt;
  }
  const size_t size = H5Tget_size(type.get());
  if (size == 0 || size > 256) return std::nullopt;
  std::string text(size, '\0');
  // Read as the type it is stored as: the bytes as they are.
  if (H5Aread(attr.get(), type.get(), text.data()) < 0) return std::nullopt;
  text.resize(std::min(text.find('\0'), text.size()));
  if (H5Tget_strpad(type.get()) == H5T_STR_SPACEPAD) text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The attributes that matio reads, where present, as one int each (into room for one).
constexpr const char* kNumberAttributes[] = {"MATLAB_empty", "MATLAB_global", "MATLAB_int_decode",
                                             "MATLAB_sparse"};

// What is wrong with those attributes of `object` ("has a MATLAB_empty attribute of 3 values,
// not one number"), or ""; `empty` receives MATLAB_empty's value as matio reads it (0 without).
std::string check_number_attributes(hid_t object, int& empty) {
  empty = 0;
  for (const char* name : kNumberAttributes) {
    if (H5Aexists(object, name) <= 0) continue;
    const Hid attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    const Hid type(attr.ok() ? H5Aget_type(attr.get()) : -1, H5Tclose);
    const Hid space(attr.ok() ? H5Aget_space(attr.get()) : -1, H5Sclose);
    const std::string what = "has a " + std::string(name) + " attribute ";
    const hssize_t count = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
    if (count != 1) {
      return what + "of " + (count < 0 ? "unknown size" : count_text(count) + " values") +
             ", not one number";
    }
    const H5T_class_t cls = type.ok() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    int value = 0;
    if ((cls != H5T_INTEGER && cls != H5T_FLOAT) ||
        H5Aread(attr.get(), H5T_NATIVE_INT, &value) < 0) {
      return what + "that is not a number";
    }
    if (std::strcmp(name, "MATLAB_empty") == 0) empty = value;
  }
  return "";
}

// What is wrong with a dataset marked empty, or "". MATLAB writes an empty array as the list of
// its dimensions (one of them 0); matio takes the dataset's values as the dimensions of an
// array without data, as many as the dataset's last dimension says (into room for that many),
// whatever they are.
std::string check_empty_marker(hid_t dataset, hid_t space) {
  const std::string marked = "is marked empty (MATLAB_empty) but ";
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  const hssize_t points = H5Sget_simple_extent_npoints(space);
  if (rank < 1 || points < 0 || static_cast<hsize_t>(points) != dims.back() ||
      dims.back() > kMaxEmptyDims) {
    return marked + "its dataset of shape " + utils::py_tuple(dims) +
           " is not a list of dimensions";
  }
  std::vector<uint64_t> values(dims.back());
  if (!values.empty() &&
      H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return marked + "its values cannot be read as dimensions";
  }
  if (std::find(values.begin(), values.end(), 0) == values.end()) {
    return marked + "holds the dimensions " + utils::py_tuple(values) + ", none of them 0";
  }
  return "";
}

// What is wrong with the storage of a dataset, or ""; adds what its data need to `budget`.
std::string check_storage(hid_t dataset, hid_t space, uint64_t& budget) {
  const Hid plist(H5Dget_create_plist(dataset), H5Pclose);
  const H5D_layout_t layout = plist.ok() ? H5Pget_layout(plist.get()) : H5D_LAYOUT_ERROR;
  if (layout == H5D_VIRTUAL) return "is a virtual dataset (its data are read from other datasets)";
  const int external = plist.ok() ? H5Pget_external_count(plist.get()) : -1;
  if (external > 0) return "keeps its data in another file (external raw storage)";
  const Hid type(H5Dget_type(dataset), H5Tclose);
  const hssize_t points = H5Sget_simple_extent_npoints(space);
  const size_t type_size = type.ok() ? H5Tget_size(type.get()) : 0;
  const int filters = plist.ok() ? H5Pget_nfilters(plist.get()) : -1;
  if (points < 0 || type_size == 0 || filters < 0 || external != 0 ||
      (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED)) {
    return "";
  }
  const uint64_t declared = mul_sat(static_cast<uint64_t>(points), type_size);
  const uint64_t stored = H5Dget_storage_size(dataset);
  const uint64_t bound =
      add_sat(filters > 0 ? mul_sat(stored, kDeflateMaxRatio) : stored, kUnbackedSlack);
  if (declared > bound) {
    return "declares " + count_text(declared) + " bytes of data in " + count_text(stored) +
           " stored bytes";
  }
  budget = add_sat(budget, declared);
  return "";
}

struct Hdf5Check {
  std::string problem;
  uint64_t budget = 0;
  Hdf5ClassNames* classes = nullptr;
};

herr_t check_hdf5_object(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  auto& check = *static_cast<Hdf5Check*>(data);
  const std::string path(name);
  const bool top = path.find('/') == std::string::npos;
  // An external link is not followed: it leads to another file. A soft link at the top is a
  // variable too (its object is checked where it is linked).
  if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
    check.problem = "variable '" + path.substr(0, path.find('/')) +
                    "' is a link to an object of another file (an external link)";
    return 1;
  }
  if (info->type == H5L_TYPE_SOFT && !top) return 0;
  const Hid object(H5Oopen(group, name, H5P_DEFAULT), H5Oclose);
  if (!object.ok()) return 0;
  // What matio reads as a variable: a dataset or a group. A dataset's storage is checked before
  // its attributes are read.
  const H5I_type_t kind = H5Iget_type(object.get());
  if (kind != H5I_DATASET && kind != H5I_GROUP) return 0;
  const Hid space(
      kind == H5I_DATASET && info->type == H5L_TYPE_HARD ? H5Dget_space(object.get()) : -1,
      H5Sclose);
  std::string problem;
  if (space.ok()) problem = check_storage(object.get(), space.get(), check.budget);
  if (problem.empty() && top) {
    if (auto text = string_attribute(object.get(), "MATLAB_class")) (*check.classes)[path] = *text;
  }
  if (info->type != H5L_TYPE_HARD) return 0;
  int empty = 0;
  if (problem.empty()) problem = check_number_attributes(object.get(), empty);
  if (problem.empty() && space.ok() && empty != 0) {
    problem = check_empty_marker(object.get(), space.get());
  }
  if (!problem.empty())
    check.problem = "variable '" + path.substr(0, path.find('/')) + "' " + problem;
  return check.problem.empty() ? 0 : 1;
}

struct NumericClass {
  const char* name;
  matio_classes cls;
  matio_types type;
};
constexpr NumericClass kNumericClasses[] = {
    {"double", MAT_C_DOUBLE, MAT_T_DOUBLE}, {"single", MAT_C_SINGLE, MAT_T_SINGLE},
    {"int8", MAT_C_INT8, MAT_T_INT8},       {"uint8", MAT_C_UINT8, MAT_T_UINT8},
    {"int16", MAT_C_INT16, MAT_T_INT16},    {"uint16", MAT_C_UINT16, MAT_T_UINT16},
    {"int32", MAT_C_INT32, MAT_T_INT32},    {"uint32", MAT_C_UINT32, MAT_T_UINT32},
    {"int64", MAT_C_INT64, MAT_T_INT64},    {"uint64", MAT_C_UINT64, MAT_T_UINT64},
};

}  // namespace

std::string check_v73(const std::string& path, uint64_t& budget, Hdf5ClassNames& classes) {
  H5E_auto2_t report = nullptr;
  void* report_data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &report, &report_data);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Hdf5Check check;
  check.classes = &classes;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file >= 0) {
    H5Lvisit(file, H5_INDEX_NAME, H5_ITER_INC, check_hdf5_object, &check);
    H5Fclose(file);
  }
  H5Eset_auto2(H5E_DEFAULT, report, report_data);
  budget = add_sat(budget, check.budget);
  return check.problem;
}

matvar_t* read_next_v73(mat_t* mat, const Hdf5ClassNames& classes) {
  matvar_t* var = Mat_VarReadNextInfo(mat);
  if (var == nullptr) return nullptr;
  const auto found = var->name != nullptr ? classes.find(var->name) : classes.end();
  if (found != classes.end()) {
    const std::string& text = found->second;
    for (const NumericClass& numeric : kNumericClasses) {
      if (var->class_type == MAT_C_EMPTY && text == numeric.name) {
        var->class_type = numeric.cls;
        var->data_type = numeric.type;
      }
    }
    // matio makes a logical array uint8 (from its MATLAB_int_decode) and marks it logical when
    // it reads the class name in full.
    if (text == "logical" && var->class_type == MAT_C_UINT8) var->isLogical = MAT_F_LOGICAL;
  }
  if (Mat_VarReadDataAll(mat, var) != 0) {
    Mat_VarFree(var);
    return nullptr;
  }
  return var;
}

}  // namespace varnak::datasets::detail
