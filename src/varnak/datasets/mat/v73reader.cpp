#include "varnak/datasets/mat/v73reader.h"

#include "varnak/datasets/mat/bytecounts.h"
#include "varnak/datasets/mat/v5reader.h"
#include "varnak/utils/pytext.h"

#include <hdf5.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace varnak::datasets::detail {

namespace {

// HDF5 may leave a small dataset without storage (read as its fill value).
constexpr uint64_t kUnbackedSlack = 4096;
// The most dimensions an empty array's marker may list (the reader's answer carries no more).
constexpr hsize_t kMaxEmptyDims = 1024;
// The most chunk positions whose storage is looked up, over all the datasets of a file. HDF5
// reads each position in a microsecond or so, written or not.
constexpr uint64_t kMaxChunkPositions = uint64_t{1} << 22;
// The most chunk positions that one read of HDF5 covers: it keeps kilobytes for each position of
// a read, and takes longer per position the more a read covers.
constexpr uint64_t kChunksPerRead = 64;
// The longest variable name read (the reader's answer carries no longer one), as in v4 files.
constexpr size_t kMaxNameBytes = size_t{1} << 16;
// The most soft links followed from a variable's link (HDF5's own default).
constexpr size_t kMaxSoftLinks = 16;
// The most links looked up in following soft links, over all the top-level soft links of a file:
// each is followed from its own name, however many lead through the same path. HDF5 looks a
// link up in a microsecond or so.
constexpr uint64_t kMaxSoftLinkSteps = uint64_t{1} << 20;
// The most bytes of soft links' paths read in following them, over all the top-level soft links
// of a file (HDF5 takes a few nanoseconds for each byte of a path it reads and looks up).
constexpr uint64_t kMaxSoftLinkPathBytes = uint64_t{1} << 26;
// The longest class name read.
constexpr size_t kMaxClassName = 256;
// The CPU time that reading one variable-length string may take.
constexpr rlim_t kGlobalHeapSeconds = 2;

// Where the chunk that H5Dget_chunk_info_by_coord places at `address` begins, from the start of
// the file whose user block takes its first `user_block` bytes. HDF5 gives the address as the
// file stores it (from the end of the user block) before 1.14.4, and from the start of the file
// from then on, as H5Dget_offset gives a contiguous dataset's in every version.
uint64_t chunk_begin(haddr_t address, uint64_t user_block) {
#if H5_VERSION_GE(1, 14, 4)
  (void)user_block;
  return address;
#else
  return add_sat(address, user_block);
#endif
}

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
  void swap(Hid& other) {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
  }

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

// Chunks of `chunk` along a dimension of `dim`: the last may be cut short.
uint64_t chunks_along(hsize_t dim, hsize_t chunk) {
  return dim / chunk + (dim % chunk != 0 ? 1 : 0);
}

herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                            void*) {
  return -1;
}

// Link and dataset access through which no lookup by name leaves the file: an external link is
// refused before its file is opened, and a chain of soft links ends after kMaxSoftLinks. (The
// checks refuse a file with an external link, but lookups by name may come before they meet
// it: read_links looks up every link of a group by its name, and the top-level soft links
// walked before it are followed; these lists keep every lookup in the file.)
class InFileAccess {
 public:
  InFileAccess()
      : links_(H5Pcreate(H5P_LINK_ACCESS), H5Pclose),
        datasets_(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose) {
    for (const Hid* list : {&links_, &datasets_}) {
      if (list->ok() && (H5Pset_elink_cb(list->get(), refuse_external_link, nullptr) < 0 ||
                         H5Pset_nlinks(list->get(), kMaxSoftLinks) < 0)) {
        ok_ = false;
      }
    }
    ok_ = ok_ && links_.ok() && datasets_.ok();
  }
  bool ok() const { return ok_; }
  hid_t links() const { return links_.get(); }
  hid_t datasets() const { return datasets_.get(); }

 private:
  Hid links_, datasets_;
  bool ok_ = true;
};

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

// A top-level object: its MATLAB_class where it has one, and its address once its link has been
// followed.
struct Variable {
  std::optional<std::string> cls;
  haddr_t address = HADDR_UNDEF;
  std::string unopened;  // why its object cannot be opened
};

// A dataset whose data are stored in the file, as its stored pieces name it.
struct StoredDataset {
  uint32_t variable = 0;             // in Hdf5Check::tops
  std::vector<hsize_t> dims, chunk;  // for a chunked one
};

// The piece number of a dataset's data stored in one piece (contiguous).
constexpr uint64_t kWholeData = UINT64_MAX;

// Bytes of the file that hold data: a chunk (`piece` its position, in C order) or the whole data
// of a dataset.
struct StoredPiece {
  uint64_t begin = 0, size = 0;  // from the start of the file
  uint64_t piece = 0;
  uint32_t dataset = 0;  // in Hdf5Check::stored
};

// The checks of the whole file.
struct Hdf5Check {
  uint64_t file_size = 0;
  // Where the addresses that the file stores count from (its user block comes first).
  uint64_t base = 0;
  uint64_t budget = 0;
  // What data without stored bytes of their own may still add (chunks never written, read as
  // the fill value, and datasets read again as another variable): as much as deflate could
  // expand the file's bytes to.
  uint64_t fill_left = 0;
  // The chunk positions looked up so far, over all datasets.
  uint64_t positions = 0;
  // The links looked up and the bytes of paths read so far in following soft links, over all
  // of them.
  uint64_t soft_link_steps = 0, soft_link_bytes = 0;
  // The top-level objects, by name.
  std::map<std::string, Variable> variables;
  // The names of the top-level links, in the order of the walk.
  std::deque<std::string> tops;
  // The objects checked, by address: each is checked once, however many links lead to it.
  std::set<haddr_t> seen;
  // The first top-level variable (in tops) that each dataset read is read as, by its address.
  std::map<haddr_t, uint32_t> read_as;
  // Where each dataset's data are stored (all but compact ones'), and those datasets.
  std::vector<StoredPiece> pieces;
  std::vector<StoredDataset> stored;
};

// " at (4096, 0)": where the chunk numbered `position` (in C order) of `dataset` begins.
std::string chunk_at(const StoredDataset& dataset, uint64_t position) {
  std::vector<hsize_t> offset(dataset.dims.size(), 0);
  for (size_t k = dataset.dims.size(); k-- > 0;) {
    const hsize_t along = chunks_along(dataset.dims[k], dataset.chunk[k]);
    offset[k] = position % along * dataset.chunk[k];
    position /= along;
  }
  return " at " + utils::py_tuple(offset);
}

// "a chunk at (4096, 0)" or "data": the stored piece of a dataset.
std::string piece_text(const StoredDataset& dataset, uint64_t piece) {
  return piece == kWholeData ? "data" : "a chunk" + chunk_at(dataset, piece);
}

// Records that the `size` bytes at `begin` (from the start of the file) hold the piece `piece`
// of the dataset `dataset`; what is wrong when they are not all in the file, or "".
std::string record_piece(Hdf5Check& check, uint32_t dataset, uint64_t piece, uint64_t begin,
                         uint64_t size) {
  if (begin > check.file_size || size > check.file_size - begin) {
    return "has " + piece_text(check.stored[dataset], piece) + " of " + count_text(size) +
           " stored bytes at byte " + count_text(begin) + ", past the end of the file (" +
           count_text(check.file_size) + " bytes)";
  }
  check.pieces.push_back({begin, size, piece, dataset});
  return "";
}

// What is wrong when two stored pieces share bytes of the file (the chunk index of one dataset
// or the layouts of two claim the same bytes twice, and HDF5 would read them as often as they
// are claimed), or "". Names the piece recorded later first.
std::string check_overlaps(Hdf5Check& check) {
  std::vector<StoredPiece>& pieces = check.pieces;
  // Recorded in the order of the walk: a piece's place in it says which came first.
  std::vector<uint64_t> order(pieces.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return pieces[a].begin != pieces[b].begin ? pieces[a].begin < pieces[b].begin : a < b;
  });
  bool any = false;
  uint64_t furthest = 0;  // the piece reaching furthest so far
  for (uint64_t i : order) {
    if (pieces[i].size == 0) continue;
    if (any && pieces[i].begin < pieces[furthest].begin + pieces[furthest].size) {
      const uint64_t later = std::max(i, furthest), earlier = std::min(i, furthest);
      const StoredPiece& first = pieces[earlier];
      const StoredPiece& second = pieces[later];
      const StoredDataset& a = check.stored[first.dataset];
      const StoredDataset& b = check.stored[second.dataset];
      std::string other;
      if (first.dataset == second.dataset) {
        other = "its chunk" + chunk_at(a, first.piece);
      } else {
        other = (first.piece == kWholeData ? "" : "the chunk" + chunk_at(a, first.piece) + " of ") +
                "variable '" + check.tops[a.variable] + "'";
      }
      return "variable '" + check.tops[b.variable] + "' has " + piece_text(b, second.piece) +
             " whose stored bytes overlap those of " + other + " (at byte " +
             count_text(pieces[i].begin) + ")";
    }
    if (!any || pieces[i].begin + pieces[i].size > pieces[furthest].begin + pieces[furthest].size) {
      furthest = i;
    }
    any = true;
  }
  return "";
}

// What is wrong with the chunks of a chunked dataset, or ""; adds the bytes of the chunks that
// were never written (read as the fill value) to `unwritten`, and records where the others are
// stored. A chunk has the dataset's rank; an unfiltered one holds exactly the bytes of its
// dimensions (edge chunks too); the stored bytes of a dataset's chunks lie in the file and add
// up to no more than it holds. The chunks looked up over the whole file are at most
// kMaxChunkPositions.
std::string check_chunks(hid_t dataset, hid_t plist, hid_t space, size_t type_size, bool filtered,
                         uint32_t variable, uint64_t& unwritten, Hdf5Check& check) {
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
    positions = mul_sat(positions, chunks_along(dims[k], chunk[k]));
  }
  if (positions > kMaxChunkPositions) {
    return "is divided into " + count_text(positions) + " chunks, more than " +
           count_text(kMaxChunkPositions);
  }
  if (positions > kMaxChunkPositions - check.positions) {
    return "is divided into " + count_text(positions) + " chunks, " +
           count_text(check.positions + positions) +
           " with those of the variables before it, more than " + count_text(kMaxChunkPositions) +
           " in all";
  }
  check.positions += positions;
  const auto index = static_cast<uint32_t>(check.stored.size());
  check.stored.push_back({variable, dims, chunk_dims});
  uint64_t stored = 0;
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
    } else {
      if (!filtered && size != chunk_bytes) {
        return "has a chunk of " + count_text(size) + " bytes at " + utils::py_tuple(offset) +
               " where its chunk dimensions " + utils::py_tuple(chunk_dims) + " need " +
               count_text(chunk_bytes);
      }
      const std::string outside =
          record_piece(check, index, done, chunk_begin(address, check.base), size);
      if (!outside.empty()) return outside;
      stored = add_sat(stored, size);
    }
    for (size_t k = dims.size(); k-- > 0;) {
      offset[k] += chunk[k];
      if (offset[k] < dims[k]) break;
      offset[k] = 0;
    }
  }
  // Chunks that lie in the file and share no bytes (as record_piece and check_overlaps make
  // sure) cannot add up to more than it, so this refuses no file that those would pass; it
  // gives the clearer message first for a chunk that the index claims many times.
  if (stored > check.file_size) {
    return "has chunks of " + count_text(stored) + " stored bytes in a file of " +
           count_text(check.file_size) + " bytes";
  }
  return "";
}

// What is wrong with the storage of a dataset, or ""; adds what its data need to the budget.
// Its layout is checked before its dataspace is asked for: HDF5 would open the source files of
// a virtual dataset to find the extent of an unlimited mapping.
std::string check_storage(hid_t dataset, uint32_t variable, Hdf5Check& check) {
  const Hid plist(H5Dget_create_plist(dataset), H5Pclose);
  const H5D_layout_t layout = plist.ok() ? H5Pget_layout(plist.get()) : H5D_LAYOUT_ERROR;
  if (layout == H5D_VIRTUAL) return "is a virtual dataset (its data are read from other datasets)";
  const int external = plist.ok() ? H5Pget_external_count(plist.get()) : -1;
  if (external > 0) return "keeps its data in another file (external raw storage)";
  const Hid space(H5Dget_space(dataset), H5Sclose);
  const Hid type(H5Dget_type(dataset), H5Tclose);
  const hssize_t points = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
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
    const std::string problem = check_chunks(dataset, plist.get(), space.get(), type_size,
                                             filters > 0, variable, unwritten, check);
    if (!problem.empty()) return problem;
    fill = std::min(unwritten, declared);
  }
  if (declared - fill > add_sat(backed, kUnbackedSlack) || fill > check.fill_left) {
    return implausible;
  }
  if (layout == H5D_CONTIGUOUS) {
    // H5Dget_offset counts from the start of the file, user block and all.
    const haddr_t offset = H5Dget_offset(dataset);
    if (offset != HADDR_UNDEF && stored > 0) {
      const auto index = static_cast<uint32_t>(check.stored.size());
      check.stored.push_back({variable, {}, {}});
      const std::string outside = record_piece(check, index, kWholeData, offset, stored);
      if (!outside.empty()) return outside;
    }
  }
  check.fill_left -= fill;
  // Room for the values as stored and in their class.
  check.budget = add_sat(check.budget, add_sat(declared, mul_sat(points, 8)));
  return "";
}

// ----- the walk over the file -----

// A link of a group as the walk finds it.
struct Link {
  std::string name;
  H5L_type_t type = H5L_TYPE_ERROR;
  haddr_t address = HADDR_UNDEF;  // a hard link's object
  // Why the link cannot be found by its name in its group (a damaged index of names), or "".
  std::string lost;
};

// The links of `group` in the order of their names' bytes, into `links`: why they cannot all be
// read (those before the fault are there), or nothing. Each is looked up by its name as well, as
// every other reader finds it, and a hard link's object must have a header that can be read.
std::optional<std::string> read_links(hid_t group, hid_t link_access, std::vector<Link>& links) {
  struct Gathered {
    std::vector<Link>* links;
    hid_t access;
    bool failed = false;
  } gathered{&links, link_access};
  const herr_t done = H5Literate(
      group, H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t g, const char* name, const H5L_info_t* info, void* data) -> herr_t {
        auto& into = *static_cast<Gathered*>(data);
        try {
          const bool hard = info->type == H5L_TYPE_HARD;
          into.links->push_back({name, info->type, hard ? info->u.address : HADDR_UNDEF, ""});
          H5L_info_t by_name;
          H5O_info_t object;
          if (H5Lget_info(g, name, &by_name, into.access) < 0) {
            into.links->back().lost = hdf5_reason();
          } else if (by_name.type != info->type || (hard && by_name.u.address != info->u.address)) {
            into.links->back().lost = " (a link's name leads to another object)";
          } else if (hard &&
                     H5Oget_info_by_name2(g, name, &object, H5O_INFO_BASIC, into.access) < 0) {
            into.links->back().lost = hdf5_reason();  // its object's header cannot be read
          }
        } catch (...) {
          into.failed = true;
          return -1;
        }
        return 0;
      },
      &gathered);
  if (gathered.failed) throw std::bad_alloc();
  if (done < 0) return "the file is truncated or damaged" + hdf5_reason();
  return std::nullopt;
}

// The components of an HDF5 path, without the empty ones and ".", which name no link.
std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at && path.compare(at, end - at, ".") != 0)
      parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Where the soft link `name` of the root group leads.
struct Followed {
  haddr_t address = HADDR_UNDEF;
  std::string problem;  // why it leads nowhere in the file
};

// Follows the soft link `name` of the root group one link at a time, as HDF5 would, through
// soft links (at most kMaxSoftLinks) and hard links: nothing is opened but the groups of this
// file that the path passes, and a link to another file ends it. The links looked up and the
// bytes of paths read over all the soft links of the file are at most kMaxSoftLinkSteps and
// kMaxSoftLinkPathBytes.
Followed follow_soft_link(hid_t file, const std::string& name, const InFileAccess& access,
                          Hdf5Check& check) {
  Hid group(H5Gopen2(file, "/", access.links()), H5Gclose);
  if (!group.ok()) return {HADDR_UNDEF, "cannot be opened" + hdf5_reason()};
  std::vector<std::string> path{name};  // what is left to follow, in reverse order
  std::string first_value;
  size_t soft_links = 0;
  // "is a soft link whose path, with those of the soft links before it, leads through ...".
  const bool first = check.soft_link_steps == 0;
  auto beyond = [first](const std::string& what) {
    return Followed{HADDR_UNDEF, std::string("is a soft link whose path") +
                                     (first ? "" : ", with those of the soft links before it,") +
                                     " " + what};
  };
  while (!path.empty()) {
    if (++check.soft_link_steps > kMaxSoftLinkSteps) {
      return beyond("leads through more than " + count_text(kMaxSoftLinkSteps) + " links");
    }
    const std::string part = std::move(path.back());
    path.pop_back();
    H5L_info_t info;
    if (H5Lget_info(group.get(), part.c_str(), &info, access.links()) < 0) {
      return {HADDR_UNDEF,
              "is a soft link to '" + first_value + "', which leads to no object of the file"};
    }
    if (info.type == H5L_TYPE_SOFT) {
      if (++soft_links > kMaxSoftLinks) {
        return {HADDR_UNDEF, "is a soft link that leads through more than " +
                                 std::to_string(kMaxSoftLinks) + " soft links"};
      }
      if (info.u.val_size == 0 || info.u.val_size > check.file_size) {
        return {HADDR_UNDEF, "is a soft link that cannot be read" + hdf5_reason()};
      }
      check.soft_link_bytes = add_sat(check.soft_link_bytes, info.u.val_size);
      if (check.soft_link_bytes > kMaxSoftLinkPathBytes) {
        return beyond("takes more than " + count_text(kMaxSoftLinkPathBytes) + " bytes");
      }
      std::string value(info.u.val_size, '\0');
      if (H5Lget_val(group.get(), part.c_str(), value.data(), value.size(), access.links()) < 0) {
        return {HADDR_UNDEF, "is a soft link that cannot be read" + hdf5_reason()};
      }
      value.resize(strnlen(value.data(), value.size()));
      if (soft_links == 1) first_value = value;
      if (!value.empty() && value[0] == '/') {
        Hid root(H5Gopen2(file, "/", access.links()), H5Gclose);
        if (!root.ok()) return {HADDR_UNDEF, "cannot be opened" + hdf5_reason()};
        group.swap(root);
      }
      const std::vector<std::string> parts = path_components(value);
      path.insert(path.end(), parts.rbegin(), parts.rend());
      if (path.empty()) {  // "/": the root group
        H5O_info_t object;
        if (H5Oget_info2(group.get(), &object, H5O_INFO_BASIC) < 0) break;
        return {object.addr, ""};
      }
      continue;
    }
    if (info.type != H5L_TYPE_HARD) {
      return {HADDR_UNDEF, "is a link to an object of another file (an external link)"};
    }
    if (path.empty()) return {info.u.address, ""};
    Hid next(H5Oopen_by_addr(file, info.u.address), H5Oclose);
    if (!next.ok() || H5Iget_type(next.get()) != H5I_GROUP) break;
    group.swap(next);
  }
  return {HADDR_UNDEF,
          "is a soft link to '" + first_value + "', which leads to no object of the file"};
}

// What is wrong with an object that a link leads to, or "": a dataset's storage, the attributes
// read as one number (a dataset's or a group's), and a dataset's empty array marker.
std::string check_object(hid_t object, H5I_type_t kind, uint32_t variable, Hdf5Check& check) {
  std::string problem;
  if (kind == H5I_DATASET) problem = check_storage(object, variable, check);
  int empty = 0;
  if (problem.empty()) problem = check_number_attributes(object, empty);
  if (problem.empty() && kind == H5I_DATASET && empty != 0) {
    const Hid space(H5Dget_space(object), H5Sclose);
    std::vector<uint64_t> values;
    if (space.ok()) problem = read_empty_marker(object, space.get(), values);
  }
  return problem;
}

// Counts the data of a dataset that a variable reads again (a second link to it): what the file
// does not back with bytes of its own, as chunks never written. What is wrong, or "".
std::string read_again(hid_t dataset, Hdf5Check& check) {
  const Hid space(H5Dget_space(dataset), H5Sclose);
  const Hid type(H5Dget_type(dataset), H5Tclose);
  const hssize_t points = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
  const size_t type_size = type.ok() ? H5Tget_size(type.get()) : 0;
  if (points < 0 || type_size == 0) return "";  // read without data
  const uint64_t declared = mul_sat(static_cast<uint64_t>(points), type_size);
  if (declared > check.fill_left) {
    return "the file cannot back its " + count_text(declared) + " bytes of data once more";
  }
  check.fill_left -= declared;
  check.budget = add_sat(check.budget, add_sat(declared, mul_sat(points, 8)));
  return "";
}

// Walks every link of the file, depth first in the order of the names' bytes, and checks every
// object once: the top-level ones are the variables. The objects are opened by their addresses,
// one group's links read at a time, so that the work grows with the links and objects of the
// file alone (not with their depth). A soft link inside a group is not followed (what it leads
// to is checked where it is linked); one at the top is a variable, followed within the file.
// Returns what is wrong, or "".
std::string walk_file(hid_t file, const InFileAccess& access, Hdf5Check& check) {
  struct Frame {
    std::vector<Link> links;
    size_t next = 0;
    uint32_t variable = 0;              // the top-level object that the group belongs to
    std::optional<std::string> broken;  // why not all its links could be read
  };
  std::vector<Frame> stack(1);
  stack[0].broken = read_links(file, access.links(), stack[0].links);
  H5O_info_t root;
  if (H5Oget_info2(file, &root, H5O_INFO_BASIC) >= 0) check.seen.insert(root.addr);
  while (!stack.empty()) {
    if (stack.back().next == stack.back().links.size()) {
      if (stack.back().broken) return *stack.back().broken;
      stack.pop_back();
      continue;
    }
    Frame& frame = stack.back();
    Link link = std::move(frame.links[frame.next++]);
    const bool top = stack.size() == 1;
    if (top && link.name.size() > kMaxNameBytes) {
      return "variable '" + link.name.substr(0, 32) + "...' has a name of " +
             count_text(link.name.size()) + " bytes (at most " + count_text(kMaxNameBytes) +
             " are read)";
    }
    if (top) check.tops.push_back(std::move(link.name));
    const auto index = top ? static_cast<uint32_t>(check.tops.size() - 1) : frame.variable;
    const std::string& variable = check.tops[index];
    // An external link is not followed: it leads to another file.
    if (link.type != H5L_TYPE_HARD && link.type != H5L_TYPE_SOFT) {
      return "variable '" + variable +
             "' is a link to an object of another file (an external link)";
    }
    if (!link.lost.empty()) return "the file is truncated or damaged" + link.lost;
    const bool listed = top && variable != "#refs#" && variable != "#subsystem#";
    if (listed) check.variables.emplace(variable, Variable{});
    if (link.type == H5L_TYPE_SOFT && !top) continue;
    haddr_t address = link.address;
    if (link.type == H5L_TYPE_SOFT) {
      const Followed followed = follow_soft_link(file, variable, access, check);
      if (!followed.problem.empty()) return "variable '" + variable + "' " + followed.problem;
      address = followed.address;
    }
    const bool seen = check.seen.count(address) != 0;
    if (seen && !top) continue;
    const Hid object(H5Oopen_by_addr(file, address), H5Oclose);
    if (!object.ok()) {
      // Not checked, and not read: refused if it is a variable.
      if (listed) check.variables[variable].unopened = hdf5_reason();
      continue;
    }
    const H5I_type_t kind = H5Iget_type(object.get());
    const bool checked = kind == H5I_DATASET || kind == H5I_GROUP;
    if (!seen) {
      check.seen.insert(address);
      const std::string problem = checked ? check_object(object.get(), kind, index, check) : "";
      if (!problem.empty()) return "variable '" + variable + "' " + problem;
    }
    if (listed) {
      Variable& found = check.variables[variable];
      found.address = address;
      if (checked) found.cls = string_attribute(object.get(), "MATLAB_class");
      if (kind == H5I_DATASET) {
        const auto [first, fresh] = check.read_as.emplace(address, index);
        if (!fresh) {
          const std::string again = read_again(object.get(), check);
          if (!again.empty()) {
            return "variable '" + variable + "' is the dataset of variable '" +
                   check.tops[first->second] + "' again, and " + again;
          }
        }
      }
    }
    if (!seen && kind == H5I_GROUP) {
      Frame inner;
      inner.variable = index;
      inner.broken = read_links(object.get(), access.links(), inner.links);
      stack.push_back(std::move(inner));
    }
  }
  return "";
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
std::vector<int64_t> struct_shape(hid_t group, const InFileAccess& access) {
  struct Found {
    std::vector<int64_t> shape{1, 1};
    hid_t access;
  } found{{1, 1}, access.datasets()};
  H5Literate(
      group, H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t g, const char* name, const H5L_info_t* info, void* data) -> herr_t {
        if (info->type != H5L_TYPE_HARD) return 1;
        auto& into = *static_cast<Found*>(data);
        const Hid field(H5Dopen2(g, name, into.access), H5Dclose);
        const Hid type(field.ok() ? H5Dget_type(field.get()) : -1, H5Tclose);
        const Hid space(field.ok() ? H5Dget_space(field.get()) : -1, H5Sclose);
        if (type.ok() && space.ok() && H5Tget_class(type.get()) == H5T_REFERENCE) {
          const std::vector<hsize_t> dims = extent_of(space.get());
          if (check_shape({dims.begin(), dims.end()}).empty()) {
            into.shape = matlab_shape(dims);
          }
        }
        return 1;  // the first field only
      },
      &found);
  return found.shape;
}

// A sparse matrix's dimensions: its rows (MATLAB_sparse) and columns (one fewer than its column
// starts, "jc").
std::vector<int64_t> sparse_shape(hid_t group, uint64_t rows, const InFileAccess& access) {
  int64_t columns = 0;
  if (H5Lexists(group, "jc", access.links()) > 0) {
    const Hid jc(H5Dopen2(group, "jc", access.datasets()), H5Dclose);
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

// Reads all values of `dataset` (of the dataspace `space`) in the type `memory` into `out`: in
// one read, or, when it is divided into more than kChunksPerRead chunk positions, in reads of at
// most that many (whole chunks in C order); false when HDF5 fails.
bool read_values(hid_t dataset, hid_t plist, hid_t space, hid_t memory, unsigned char* out) {
  const std::vector<hsize_t> dims = extent_of(space);
  hsize_t chunk[H5S_MAX_RANK] = {};
  const size_t rank = dims.size();
  if (H5Pget_layout(plist) != H5D_CHUNKED || rank == 0 ||
      H5Pget_chunk(plist, H5S_MAX_RANK, chunk) != static_cast<int>(rank)) {
    return H5Dread(dataset, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
  }
  std::vector<uint64_t> along(rank);
  uint64_t positions = 1;
  for (size_t k = 0; k < rank; ++k) {
    along[k] = chunks_along(dims[k], chunk[k]);  // chunk[k] > 0: checked with the file
    positions = mul_sat(positions, along[k]);
  }
  if (positions <= kChunksPerRead) {
    return H5Dread(dataset, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
  }
  // Each read takes every chunk along the dimensions after `split`, `step` chunks along it and
  // one along each before it.
  size_t split = rank - 1;
  uint64_t inner = 1;
  while (split > 0 && inner * along[split] <= kChunksPerRead) inner *= along[split--];
  const uint64_t step = std::max<uint64_t>(kChunksPerRead / inner, 1);
  std::vector<uint64_t> index(split + 1, 0);  // chunk indices along dimensions 0 to split
  const Hid file_space(H5Scopy(space), H5Sclose);
  const Hid memory_space(H5Screate_simple(static_cast<int>(rank), dims.data(), nullptr), H5Sclose);
  if (!file_space.ok() || !memory_space.ok()) return false;
  std::vector<hsize_t> start(rank, 0), count(dims);
  while (true) {
    for (size_t k = 0; k <= split; ++k) {
      start[k] = index[k] * chunk[k];
      const uint64_t chunks = k == split ? step : 1;
      count[k] = std::min<hsize_t>(mul_sat(chunks, chunk[k]), dims[k] - start[k]);
    }
    for (hid_t selected : {file_space.get(), memory_space.get()}) {
      if (H5Sselect_hyperslab(selected, H5S_SELECT_SET, start.data(), nullptr, count.data(),
                              nullptr) < 0) {
        return false;
      }
    }
    if (H5Dread(dataset, memory, memory_space.get(), file_space.get(), H5P_DEFAULT, out) < 0) {
      return false;
    }
    // The next read: along `split` by `step`, then the dimensions before it as an odometer.
    size_t k = split;
    index[k] += step;
    while (index[k] >= along[k]) {
      if (k == 0) return true;
      index[k] = 0;
      ++index[--k];
    }
  }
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
  if (!read_values(dataset, plist.get(), space.get(), memory.get(), raw.data())) {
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

// Reads the top-level object `name` (`variable` as the checks found it) into `array` and `data`;
// what is wrong, or "".
std::string read_variable(hid_t file, const std::string& name, const Variable& variable,
                          const InFileAccess& access, MatArray& array,
                          std::vector<unsigned char>& data) {
  array.name = name;
  const std::optional<std::string>& text = variable.cls;
  if (variable.address == HADDR_UNDEF) return "cannot be opened" + variable.unopened;
  const Hid object(H5Oopen_by_addr(file, variable.address), H5Oclose);
  if (!object.ok()) return "cannot be opened" + hdf5_reason();
  const H5I_type_t kind = H5Iget_type(object.get());
  if (kind == H5I_DATASET) return read_dataset(object.get(), text, array, data);
  array.shape = {1, 1};
  array.cls = MatClass::Object;
  if (kind != H5I_GROUP) return "";  // a named datatype
  if (const auto rows = number_attribute(object.get(), "MATLAB_sparse")) {
    array.cls = MatClass::Sparse;
    array.shape = sparse_shape(object.get(), *rows, access);
  } else if (text && *text == "struct") {
    array.cls = MatClass::Struct;
    array.shape = struct_shape(object.get(), access);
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
  const InFileAccess access;
  if (!access.ok()) return "the file cannot be read (no HDF5 property list)" + hdf5_reason();
  const Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) return "the file is truncated or damaged" + hdf5_reason();
  Hdf5Check check;
  check.file_size = ec ? UINT64_MAX : file_size;
  check.fill_left = mul_sat(ec ? 0 : file_size, kDeflateMaxRatio);
  {
    // The file stores the addresses of chunks and objects from the end of its user block (see
    // chunk_begin for what HDF5 gives of a chunk's).
    const Hid fcpl(H5Fget_create_plist(file.get()), H5Pclose);
    hsize_t user_block = 0;
    if (fcpl.ok() && H5Pget_userblock(fcpl.get(), &user_block) >= 0) check.base = user_block;
  }
  std::string problem = walk_file(file.get(), access, check);
  if (problem.empty()) problem = check_overlaps(check);
  if (!problem.empty()) return problem;
  check.pieces = {};
  checked(check.budget);
  // In the order of their names' bytes, as HDF5 indexes them.
  for (const auto& [name, variable] : check.variables) {
    MatArray array;
    std::vector<unsigned char> data;
    const std::string problem = read_variable(file.get(), name, variable, access, array, data);
    if (!problem.empty()) return "variable '" + name + "' " + problem;
    sink(array, data.empty() ? nullptr : data.data());
  }
  return std::nullopt;
}

}  // namespace varnak::datasets::detail
