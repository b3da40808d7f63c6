#include "varnak/datasets/mat/v73reader.h"

#include "varnak/datasets/mat/bytecounts.h"
#include "varnak/datasets/mat/v5reader.h"
#include "varnak/utils/pytext.h"

#include <hdf5.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace varnak::datasets::detail {

namespace {

// HDF5 may leave a small dataset without storage (read as its fill value).
constexpr uint64_t kUnbackedSlack = 4096;
// The most dimensions an empty array's marker may list (the reader's answer carries no more).
constexpr hsize_t kMaxEmptyDims = 1024;
// The most chunk positions of one dataset whose storage is looked up.
constexpr uint64_t kMaxChunkPositions = uint64_t{1} << 22;
// The longest class name read.
constexpr size_t kMaxClassName = 256;
// The CPU time that reading one variable-length string may take.
constexpr rlim_t kGlobalHeapSeconds = 2;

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

// While it lives, HDF5 prints no error stack (its errors become messages).
class QuietErrors {
 public:
  QuietErrors() {
    H5Eget_auto2(H5E_DEFAULT, &report_, &report_data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, report_, report_data_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  H5E_auto2_t report_ = nullptr;
  void* report_data_ = nullptr;
};

// While it lives, this process may use at most `seconds` more CPU time (the kernel then ends it
// with SIGXCPU, as it does at the reader process's own limit). HDF5 1.10 loops without end on a
// damaged global heap, where variable-length strings are kept; reading one takes microseconds.
class CpuBudget {
 public:
  explicit CpuBudget(rlim_t seconds) {
    struct rusage used;
    if (::getrlimit(RLIMIT_CPU, &saved_) != 0 || ::getrusage(RUSAGE_SELF, &used) != 0) return;
    struct rlimit tight = saved_;
    const auto spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    tight.rlim_cur = std::min(saved_.rlim_cur, spent + seconds);
    active_ = ::setrlimit(RLIMIT_CPU, &tight) == 0;
  }
  ~CpuBudget() {
    if (active_) ::setrlimit(RLIMIT_CPU, &saved_);
  }
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;

 private:
  struct rlimit saved_ = {};
  bool active_ = false;
};

bool in_global_heap_read = false;

// Marks the time HDF5 reads a global heap for this process (see reading_global_heap).
class GlobalHeapRead {
 public:
  GlobalHeapRead() { in_global_heap_read = true; }
  ~GlobalHeapRead() { in_global_heap_read = false; }
  GlobalHeapRead(const GlobalHeapRead&) = delete;
  GlobalHeapRead& operator=(const GlobalHeapRead&) = delete;
};

herr_t collect_minor(unsigned, const H5E_error2_t* error, void* data) {
  auto& parts = *static_cast<std::vector<std::string>*>(data);
  char text[256] = {};
  if (H5Eget_msg(error->min_num, nullptr, text, sizeof text) > 0) {
    const std::string part(text);
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  return 0;
}

// " (File has been truncated; ...)": what HDF5 says of the last call that failed, innermost
// first; "" when it says nothing.
std::string hdf5_reason() {
  std::vector<std::string> parts;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, collect_minor, &parts);
  std::string text;
  for (size_t i = 0; i < parts.size() && i < 3; ++i) text += (i > 0 ? "; " : "") + parts[i];
  return text.empty() ? "" : " (" + text + ")";
}

std::vector<hsize_t> extent_of(hid_t space) {
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  return dims;
}

// The text of the string attribute `name` of `object` as HDF5 stores it: a fixed-length string
// up to its first NUL, without the padding of a space-padded one, or a variable-length one, in
// ASCII or UTF-8. Nothing for another kind of attribute (a padding or a character set that
// HDF5 does not define, too).
std::optional<std::string> string_attribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return std::nullopt;
  const Hid attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  if (!attr.ok()) return std::nullopt;
  const Hid type(H5Aget_type(attr.get()), H5Tclose);
  const Hid space(H5Aget_space(attr.get()), H5Sclose);
  if (!type.ok() || !space.ok() || H5Tget_class(type.get()) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space.get()) != 1) {
    return std::nullopt;
  }
  const H5T_cset_t cset = H5Tget_cset(type.get());
  const htri_t variable = H5Tis_variable_str(type.get());
  if (variable < 0 || (cset != H5T_CSET_ASCII && cset != H5T_CSET_UTF8)) return std::nullopt;
  if (variable > 0) {
    const Hid memory(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!memory.ok() || H5Tset_size(memory.get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(memory.get(), cset) < 0) {
      return std::nullopt;
    }
    char* value = nullptr;
    {
      const CpuBudget budget(kGlobalHeapSeconds);
      const GlobalHeapRead heap;
      if (H5Aread(attr.get(), memory.get(), &value) < 0) return std::nullopt;
    }
    std::optional<std::string> text;
    if (value != nullptr) text = std::string(value, strnlen(value, kMaxClassName + 1));
    H5free_memory(value);
    return text;
  }
  const size_t size = H5Tget_size(type.get());
  const H5T_str_t pad = H5Tget_strpad(type.get());
  if (size == 0 || size > kMaxClassName ||
      (pad != H5T_STR_NULLTERM && pad != H5T_STR_NULLPAD && pad != H5T_STR_SPACEPAD)) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  // Read as the type it is stored as: the bytes as they are.
  if (H5Aread(attr.get(), type.get(), text.data()) < 0) return std::nullopt;
  text.resize(std::min(text.find('\0'), text.size()));
  if (pad == H5T_STR_SPACEPAD) text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The attributes read as one number each, where present.
constexpr const char* kNumberAttributes[] = {"MATLAB_empty", "MATLAB_global", "MATLAB_int_decode",
                                             "MATLAB_sparse"};

// The attribute `name` of `object` read as one unsigned number, or nothing.
std::optional<uint64_t> number_attribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return std::nullopt;
  const Hid attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  uint64_t value = 0;
  if (!attr.ok() || H5Aread(attr.get(), H5T_NATIVE_UINT64, &value) < 0) return std::nullopt;
  return value;
}

// What is wrong with those attributes of `object` ("has a MATLAB_empty attribute of 3 values,
// not one number"), or ""; `empty` receives MATLAB_empty's value (0 without).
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

// The dimensions that an empty array's marker lists (its values), into `values`; what is wrong
// with it, or "". MATLAB writes an empty array as the list of its dimensions, one of them 0.
std::string read_empty_marker(hid_t dataset, hid_t space, std::vector<uint64_t>& values) {
  const std::string marked = "is marked empty (MATLAB_empty) but ";
  const std::vector<hsize_t> dims = extent_of(space);
  const hssize_t points = H5Sget_simple_extent_npoints(space);
  if (dims.empty() || points < 0 || static_cast<hsize_t>(points) != dims.back() ||
      dims.back() > kMaxEmptyDims) {
    return marked + "its dataset of shape " + utils::py_tuple(dims) +
           " is not a list of dimensions";
  }
  values.assign(dims.back(), 0);
  if (!values.empty() &&
      H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return marked + "its values cannot be read as dimensions";
  }
  if (std::find(values.begin(), values.end(), 0) == values.end()) {
    return marked + "holds the dimensions " + utils::py_tuple(values) + ", none of them 0";
  }
  return "";
}

// What is wrong with the chunks of a chunked dataset, or ""; adds the bytes of the chunks that
// were never written (read as the fill value) to `unwritten`. A chunk has the dataset's rank; an
// unfiltered one holds exactly the bytes of its dimensions (edge chunks too).
std::string check_chunks(hid_t dataset, hid_t plist, hid_t space, size_t type_size, bool filtered,
                         uint64_t& unwritten) {
  const std::vector<hsize_t> dims = extent_of(space);
  hsize_t chunk[H5S_MAX_RANK] = {};
  const int chunk_rank = H5Pget_chunk(plist, H5S_MAX_RANK, chunk);
  if (chunk_rank < 0 || static_cast<size_t>(chunk_rank) != dims.size()) {
    return "has chunks of rank " + std::to_string(chunk_rank) + " in a dataspace of rank " +
           std::to_string(dims.size());
  }
  const std::vector<hsize_t> chunk_dims(chunk, chunk + chunk_rank);
  uint64_t chunk_bytes = type_size, positions = 1;
  for (size_t k = 0; k < dims.size(); ++k) {
    if (chunk[k] == 0) return "has a chunk dimension of 0";
    chunk_bytes = mul_sat(chunk_bytes, chunk[k]);
    positions = mul_sat(positions, dims[k] / chunk[k] + (dims[k] % chunk[k] != 0 ? 1 : 0));
  }
  if (positions > kMaxChunkPositions) {
    return "is divided into " + count_text(positions) + " chunks, more than " +
           count_text(kMaxChunkPositions);
  }
  std::vector<hsize_t> offset(dims.size(), 0);
  for (uint64_t done = 0; done < positions; ++done) {
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset, offset.data(), &mask, &address, &size) < 0) {
      return "has a chunk index that cannot be read" + hdf5_reason();
    }
    if (address == HADDR_UNDEF) {
      unwritten = add_sat(unwritten, chunk_bytes);
    } else if (!filtered && size != chunk_bytes) {
      return "has a chunk of " + count_text(size) + " bytes at " + utils::py_tuple(offset) +
             " where its chunk dimensions " + utils::py_tuple(chunk_dims) + " need " +
             count_text(chunk_bytes);
    }
    for (size_t k = dims.size(); k-- > 0;) {
      offset[k] += chunk[k];
      if (offset[k] < dims[k]) break;
      offset[k] = 0;
    }
  }
  return "";
}

// The checks of the whole file.
struct Hdf5Check {
  std::string problem;
  uint64_t budget = 0;
  // What chunks never written may still add, as the fill value: as much as deflate could
  // expand the file's bytes to.
  uint64_t fill_left = 0;
  // The top-level objects, by name, with their MATLAB_class where they have one.
  std::map<std::string, std::optional<std::string>> variables;
};

// What is wrong with the storage of a dataset, or ""; adds what its data need to the budget.
std::string check_storage(hid_t dataset, hid_t space, Hdf5Check& check) {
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
  const uint64_t backed = filters > 0 ? mul_sat(stored, kDeflateMaxRatio) : stored;
  const std::string implausible = "declares " + count_text(declared) + " bytes of data in " +
                                  count_text(stored) + " stored bytes";
  uint64_t fill = 0;
  if (layout == H5D_CHUNKED) {
    if (declared > add_sat(add_sat(backed, check.fill_left), kUnbackedSlack)) return implausible;
    uint64_t unwritten = 0;
    const std::string problem =
        check_chunks(dataset, plist.get(), space, type_size, filters > 0, unwritten);
    if (!problem.empty()) return problem;
    fill = std::min(unwritten, declared);
  }
  if (declared - fill > add_sat(backed, kUnbackedSlack) || fill > check.fill_left) {
    return implausible;
  }
  check.fill_left -= fill;
  // Room for the values as stored and in their class.
  check.budget = add_sat(check.budget, add_sat(declared, mul_sat(points, 8)));
  return "";
}

herr_t check_hdf5_object(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  auto& check = *static_cast<Hdf5Check*>(data);
  const std::string path(name);
  const bool top = path.find('/') == std::string::npos;
  const std::string variable = path.substr(0, path.find('/'));
  // An external link is not followed: it leads to another file. A soft link at the top is a
  // variable too (its object is checked where it is linked).
  if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
    check.problem =
        "variable '" + variable + "' is a link to an object of another file (an external link)";
    return 1;
  }
  if (top && variable != "#refs#" && variable != "#subsystem#") {
    check.variables.emplace(variable, std::nullopt);
  }
  if (info->type == H5L_TYPE_SOFT && !top) return 0;
  const Hid object(H5Oopen(group, name, H5P_DEFAULT), H5Oclose);
  if (!object.ok()) return 0;  // a soft link to nothing: refused if it is a variable
  const H5I_type_t kind = H5Iget_type(object.get());
  if (kind != H5I_DATASET && kind != H5I_GROUP) return 0;
  // A dataset's storage is checked before its attributes are read.
  const Hid space(
      kind == H5I_DATASET && info->type == H5L_TYPE_HARD ? H5Dget_space(object.get()) : -1,
      H5Sclose);
  std::string problem;
  if (space.ok()) problem = check_storage(object.get(), space.get(), check);
  if (problem.empty() && top) {
    const auto found = check.variables.find(variable);
    if (found != check.variables.end())
      found->second = string_attribute(object.get(), "MATLAB_class");
  }
  if (problem.empty() && info->type == H5L_TYPE_HARD) {
    int empty = 0;
    problem = check_number_attributes(object.get(), empty);
    std::vector<uint64_t> values;
    if (problem.empty() && space.ok() && empty != 0) {
      problem = read_empty_marker(object.get(), space.get(), values);
    }
  }
  if (!problem.empty()) check.problem = "variable '" + variable + "' " + problem;
  return check.problem.empty() ? 0 : 1;
}

// ----- reading the variables -----

struct NumericClass {
  const char* name;
  MatClass cls;
  uint32_t mx_class;
  size_t size;       // bytes per element
  uint32_t v5_type;  // the stored type that holds its values as they are
};
constexpr NumericClass kNumericClasses[] = {
    {"double", MatClass::Double, kMxDouble, 8, 9},  {"single", MatClass::Single, kMxSingle, 4, 7},
    {"int8", MatClass::Int8, kMxInt8, 1, 1},        {"uint8", MatClass::UInt8, kMxUInt8, 1, 2},
    {"int16", MatClass::Int16, kMxInt16, 2, 3},     {"uint16", MatClass::UInt16, kMxUInt16, 2, 4},
    {"int32", MatClass::Int32, kMxInt32, 4, 5},     {"uint32", MatClass::UInt32, kMxUInt32, 4, 6},
    {"int64", MatClass::Int64, kMxInt64, 8, 12},    {"uint64", MatClass::UInt64, kMxUInt64, 8, 13},
    {"logical", MatClass::Logical, kMxUInt8, 1, 0},
};

const NumericClass* numeric_class(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  for (const NumericClass& numeric : kNumericClasses) {
    if (*text == numeric.name) return &numeric;
  }
  return nullptr;
}

// A stored type that is read as it is (into the native type of its size): its v5 data type
// number (as the v5 reader converts stored types), its bytes and its name.
struct StoredType {
  uint32_t v5_type = 0;
  size_t size = 0;
  const char* name = "";
};

// The stored type of a dataset's values, or nothing when it is not a plain number (an enum of
// integers, as h5py stores bool, counts as its integers).
std::optional<StoredType> stored_type(hid_t type) {
  H5T_class_t cls = H5Tget_class(type);
  Hid base(cls == H5T_ENUM ? H5Tget_super(type) : -1, H5Tclose);
  if (cls == H5T_ENUM) {
    if (!base.ok()) return std::nullopt;
    type = base.get();
    cls = H5Tget_class(type);
  }
  const size_t size = H5Tget_size(type);
  if (cls == H5T_INTEGER) {
    const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
    switch (size) {
      case 1:
        return is_signed ? StoredType{1, 1, "int8"} : StoredType{2, 1, "uint8"};
      case 2:
        return is_signed ? StoredType{3, 2, "int16"} : StoredType{4, 2, "uint16"};
      case 4:
        return is_signed ? StoredType{5, 4, "int32"} : StoredType{6, 4, "uint32"};
      case 8:
        return is_signed ? StoredType{12, 8, "int64"} : StoredType{13, 8, "uint64"};
      default:
        return std::nullopt;
    }
  }
  if (cls == H5T_FLOAT) {
    // IEEE binary32 and binary64 only, in either byte order: read without rounding.
    for (hid_t ieee : {H5T_IEEE_F32LE, H5T_IEEE_F32BE}) {
      if (H5Tequal(type, ieee) > 0) return StoredType{7, 4, "float32"};
    }
    for (hid_t ieee : {H5T_IEEE_F64LE, H5T_IEEE_F64BE}) {
      if (H5Tequal(type, ieee) > 0) return StoredType{9, 8, "float64"};
    }
  }
  return std::nullopt;
}

// "lzf, filter 32000": the first filter of the dataset's pipeline that this HDF5 lacks, or "".
std::string missing_filter(hid_t plist) {
  const int count = H5Pget_nfilters(plist);
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    size_t values = 0;
    char name[64] = {};
    const H5Z_filter_t id = H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &values,
                                           nullptr, sizeof name, name, &config);
    if (id < 0 || H5Zfilter_avail(id) <= 0) {
      const std::string text(name, strnlen(name, sizeof name));
      return (text.empty() ? std::string("unnamed") : utils::py_str_repr(text)) + ", filter " +
             std::to_string(id);
    }
  }
  return "";
}

// MATLAB's dimensions of a dataspace: HDF5's in reverse order.
std::vector<int64_t> matlab_shape(const std::vector<hsize_t>& dims) {
  std::vector<int64_t> shape;
  for (size_t k = dims.size(); k-- > 0;) shape.push_back(static_cast<int64_t>(dims[k]));
  return shape;
}

// What is wrong with a shape that the reader's answer cannot carry, or "".
std::string check_shape(const std::vector<uint64_t>& dims) {
  for (uint64_t d : dims) {
    if (d > static_cast<uint64_t>(INT64_MAX)) return "has a dimension of " + std::to_string(d);
  }
  return "";
}

// A struct's dimensions: those of its fields' datasets of references (a struct array), else
// 1 x 1.
std::vector<int64_t> struct_shape(hid_t group) {
  std::vector<int64_t> shape{1, 1};
  H5Literate(
      group, H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t g, const char* name, const H5L_info_t* info, void* data) -> herr_t {
        if (info->type != H5L_TYPE_HARD) return 1;
        const Hid field(H5Dopen2(g, name, H5P_DEFAULT), H5Dclose);
        const Hid type(field.ok() ? H5Dget_type(field.get()) : -1, H5Tclose);
        const Hid space(field.ok() ? H5Dget_space(field.get()) : -1, H5Sclose);
        if (type.ok() && space.ok() && H5Tget_class(type.get()) == H5T_REFERENCE) {
          const std::vector<hsize_t> dims = extent_of(space.get());
          if (check_shape({dims.begin(), dims.end()}).empty()) {
            *static_cast<std::vector<int64_t>*>(data) = matlab_shape(dims);
          }
        }
        return 1;  // the first field only
      },
      &shape);
  return shape;
}

// A sparse matrix's dimensions: its rows (MATLAB_sparse) and columns (one fewer than its column
// starts, "jc").
std::vector<int64_t> sparse_shape(hid_t group, uint64_t rows) {
  int64_t columns = 0;
  if (H5Lexists(group, "jc", H5P_DEFAULT) > 0) {
    const Hid jc(H5Dopen2(group, "jc", H5P_DEFAULT), H5Dclose);
    const Hid space(jc.ok() ? H5Dget_space(jc.get()) : -1, H5Sclose);
    const hssize_t points = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : 0;
    columns = std::max<int64_t>(points - 1, 0);
  }
  return {static_cast<int64_t>(std::min<uint64_t>(rows, INT64_MAX)), columns};
}

MatClass listed_class(const std::string& text) {
  if (text == "cell") return MatClass::Cell;
  if (text == "struct") return MatClass::Struct;
  if (text == "char") return MatClass::Char;
  return MatClass::Object;  // objects, function handles, unknown classes
}

// Reads the dataset `dataset` of the variable `array` (its name set) with the class text
// `text`: its shape, class and, for a real numeric class, its values into `data` (column-major,
// in the class's type). Returns what is wrong, or "".
std::string read_dataset(hid_t dataset, const std::optional<std::string>& text, MatArray& array,
                         std::vector<unsigned char>& data) {
  const Hid space(H5Dget_space(dataset), H5Sclose);
  const Hid type(H5Dget_type(dataset), H5Tclose);
  const Hid plist(H5Dget_create_plist(dataset), H5Pclose);
  if (!space.ok() || !type.ok() || !plist.ok()) return "cannot be opened" + hdf5_reason();
  const std::vector<hsize_t> dims = extent_of(space.get());
  std::string problem = check_shape({dims.begin(), dims.end()});
  if (!problem.empty()) return problem;
  array.shape = H5Sget_simple_extent_type(space.get()) == H5S_NULL ? std::vector<int64_t>{0}
                                                                   : matlab_shape(dims);
  const NumericClass* numeric = numeric_class(text);
  array.cls = numeric != nullptr ? numeric->cls : text ? listed_class(*text) : MatClass::Object;
  int empty = 0;
  check_number_attributes(dataset, empty);  // checked with the file
  if (empty != 0 && text) {
    std::vector<uint64_t> values;
    problem = read_empty_marker(dataset, space.get(), values);
    if (problem.empty()) problem = check_shape(values);
    if (!problem.empty()) return problem;
    array.shape.assign(values.begin(), values.end());
    return "";
  }
  if (numeric == nullptr) return "";
  if (H5Tget_class(type.get()) == H5T_COMPOUND) {
    array.is_complex = true;  // listed without data
    return "";
  }
  const auto stored = stored_type(type.get());
  if (!stored) return "stores its data in a type that is not a plain number";
  const std::string filter = missing_filter(plist.get());
  if (!filter.empty()) {
    return "is compressed with a filter that this HDF5 library lacks (" + filter + ")";
  }
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points <= 0) return "";
  // The stored values in this machine's byte order, nothing else converted.
  const Hid memory(H5Tget_native_type(type.get(), H5T_DIR_ASCEND), H5Tclose);
  if (!memory.ok() || H5Tget_size(memory.get()) != stored->size) {
    return "stores its data in a type that is not a plain number";
  }
  const size_t count = static_cast<size_t>(points);
  std::vector<unsigned char> raw(count * stored->size);
  if (H5Dread(dataset, memory.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) {
    return "cannot be read: the file is truncated or damaged" + hdf5_reason();
  }
  if (stored->v5_type == numeric->v5_type) {
    data = std::move(raw);
    return "";
  }
  data.resize(count * numeric->size);
  if (!convert_stored_values(raw.data(), count, stored->v5_type, numeric->mx_class,
                             array.cls == MatClass::Logical, data.data())) {
    return "holds a value (stored as " + std::string(stored->name) +
           ") that its integer class cannot hold";
  }
  return "";
}

// Reads the top-level object `name` with the class text `text` into `array` and `data`; what is
// wrong, or "".
std::string read_variable(hid_t file, const std::string& name,
                          const std::optional<std::string>& text, MatArray& array,
                          std::vector<unsigned char>& data) {
  array.name = name;
  const Hid object(H5Oopen(file, name.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.ok()) return "cannot be opened" + hdf5_reason();
  const H5I_type_t kind = H5Iget_type(object.get());
  if (kind == H5I_DATASET) return read_dataset(object.get(), text, array, data);
  array.shape = {1, 1};
  array.cls = MatClass::Object;
  if (kind != H5I_GROUP) return "";  // a named datatype
  if (const auto rows = number_attribute(object.get(), "MATLAB_sparse")) {
    array.cls = MatClass::Sparse;
    array.shape = sparse_shape(object.get(), *rows);
  } else if (text && *text == "struct") {
    array.cls = MatClass::Struct;
    array.shape = struct_shape(object.get());
  }
  return "";
}

}  // namespace

bool reading_global_heap() { return in_global_heap_read; }

std::optional<std::string> read_v73(
    const std::string& path, const std::function<void(uint64_t budget)>& checked,
    const std::function<void(const MatArray& array, const unsigned char* data)>& sink) {
  const QuietErrors quiet;
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  const Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) return "the file is truncated or damaged" + hdf5_reason();
  Hdf5Check check;
  check.fill_left = mul_sat(ec ? 0 : file_size, kDeflateMaxRatio);
  if (H5Lvisit(file.get(), H5_INDEX_NAME, H5_ITER_INC, check_hdf5_object, &check) < 0 &&
      check.problem.empty()) {
    return "the file is truncated or damaged" + hdf5_reason();
  }
  if (!check.problem.empty()) return check.problem;
  checked(check.budget);
  // In the order of their names' bytes, as HDF5 indexes them.
  for (const auto& [name, text] : check.variables) {
    MatArray array;
    std::vector<unsigned char> data;
    const std::string problem = read_variable(file.get(), name, text, array, data);
    if (!problem.empty()) return "variable '" + name + "' " + problem;
    sink(array, data.empty() ? nullptr : data.data());
  }
  return std::nullopt;
}

}  // namespace varnak::datasets::detail
