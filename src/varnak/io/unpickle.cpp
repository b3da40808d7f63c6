#include "varnak/io/unpickle.h"

#include <ATen/ops/empty.h>
#include <c10/core/Storage.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "varnak/io/torchlegacy.h"
#include "varnak/io/zipreader.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/saturate.h"

namespace varnak::io {
namespace {

[[noreturn]] void fail(const std::string& source, const std::string& what) {
  throw utils::InputFileError(source, what);
}

using utils::mul_sat;

// `per_byte` for every byte of the input, plus `floor`.
uint64_t input_bound(uint64_t input_size, uint64_t per_byte, uint64_t floor) {
  return utils::add_sat(mul_sat(input_size, per_byte), floor);
}

// " (<per_byte> per input byte plus <floor>, for an input of <input_size> bytes)": how a refusal
// names what a limit that grows with the input was made of.
std::string input_limit_basis(uint64_t per_byte, uint64_t floor, uint64_t input_size) {
  return " (" + std::to_string(per_byte) + " per input byte plus " + std::to_string(floor) +
         ", for an input of " + std::to_string(input_size) + " bytes)";
}

// The bytes a tensor of `numel` elements of `dtype` is held at: its stored size, and at least
// four bytes an element, as the networks built from it hold it in float32.
uint64_t held_tensor_bytes(int64_t numel, at::ScalarType dtype) {
  const uint64_t item = std::max<uint64_t>(c10::elementSize(dtype), sizeof(float));
  return mul_sat(static_cast<uint64_t>(std::max<int64_t>(numel, 0)), item);
}

// What one read may hold and do, against bounds tied to the size of its input, so that neither
// references to one value through the memo nor one embedded storage loaded again and again can
// make a small file take much memory or time. Readers of embedded data share the budget of the
// input that holds them, and name that input as their source.
// - held: every object, table entry, str and bytes value, tensor (with its sizes and strides)
//   and storage the reader makes, counted as it is made; what an embedded read made is given
//   back when that read ends, but for the storage it leaves behind. Tensor data counts at the
//   size the networks will hold it (held_tensor_bytes). The tensor elements the value tree refers
//   to count too: a storage covers the elements of its tensors once, every element a reference
//   needs beyond that counts again (an expanded view, or a tensor reached through the memo many
//   times, builds networks of that size). Each storage read from bytes of the input that no
//   other storage was read from raises the bound by the allowance of a tensor (allow_tensor);
// - processed: bytes hashed or compared per dict entry set, every memo operation, and the bytes
//   of every embedded torch.save load, each time.
class Budget {
 public:
  Budget(uint64_t input_size, const UnpickleLimits& limits, UnpickleStats* stats)
      : input_size_(input_size),
        limits_(limits),
        held_limit_(input_bound(input_size, limits.created_per_input_byte, limits.created_floor)),
        processed_limit_(
            input_bound(input_size, limits.processed_per_input_byte, limits.processed_floor)),
        stats_(stats) {
    if (stats_) {
      *stats_ = {};
      stats_->created_limit = held_limit_;
      stats_->processed_limit = processed_limit_;
    }
  }

  uint64_t input_size() const { return input_size_; }

  void hold(uint64_t n, const std::string& source) {
    if (n > held_limit_ - held_) over(n, held_, held_limit_, true, source);
    held_ += n;
    if (stats_) stats_->created_bytes = held_;
  }

  void process(uint64_t n, const std::string& source) {
    if (n > processed_limit_ - processed_) over(n, processed_, processed_limit_, false, source);
    processed_ += n;
  }

  // A storage read from bytes of the input that no other storage was read from: the reader's
  // own cost of a tensor (its objects, storage, sizes and strides) is allowed beside what the
  // input pays for.
  void allow_tensor() {
    ++tensors_;
    held_limit_ = utils::add_sat(held_limit_, limits_.created_per_tensor);
    if (stats_) stats_->created_limit = held_limit_;
  }

  // What is held now. An embedded read gives back, when it ends, what it held beyond its mark
  // but for the storages it loaded: those stay alive (see covered_) until the whole read ends.
  struct Mark {
    uint64_t held, storages;
  };
  Mark mark() const { return {held_, storages_}; }
  void release_to(const Mark& m) {
    held_ = m.held + (storages_ - m.storages);
    if (stats_) stats_->created_bytes = held_;
  }

  // The sizes and strides of a tensor of `dims` dimensions with the tensor object that holds them.
  static uint64_t tensor_meta_bytes(size_t dims) {
    return sizeof(c10::TensorImpl) + 2 * sizeof(int64_t) * dims;
  }

  // A new storage of `numel` elements of `dtype`, as a 1-D tensor over all of it, held before it
  // is made; it covers its tensors' elements once.
  at::Tensor new_storage(int64_t numel, at::ScalarType dtype, const std::string& source) {
    const uint64_t n = utils::add_sat(held_tensor_bytes(numel, dtype),
                                      sizeof(c10::StorageImpl) + tensor_meta_bytes(1) + kCoverEntry);
    hold(n, source);
    storages_ += n;
    at::Tensor t = at::empty({numel}, at::TensorOptions().dtype(dtype));
    covered_[t.storage().unsafeGetStorageImpl()] = {t.storage(), static_cast<uint64_t>(numel)};
    return t;
  }

  // One reference of the value tree to `tensor`.
  void refer(const at::Tensor& tensor, const std::string& source) {
    uint64_t need = static_cast<uint64_t>(tensor.numel());
    const auto it = covered_.find(tensor.storage().unsafeGetStorageImpl());
    if (it != covered_.end()) {
      const uint64_t covered = std::min(need, it->second.elements);
      it->second.elements -= covered;
      need -= covered;
    }
    hold(held_tensor_bytes(static_cast<int64_t>(need), tensor.scalar_type()), source);
  }

  static constexpr uint64_t kCoverEntry = 64;  // a node of covered_, with its bucket

  // Refuses the input `source` for a bound or limit.
  [[noreturn]] void refuse(const std::string& source, const std::string& what) const {
    throw utils::InputFileError(source, what);
  }

 private:
  // `held`: the bound on what is held, else the one on what is processed.
  [[noreturn]] void over(uint64_t n, uint64_t used, uint64_t limit, bool held,
                         const std::string& source) const {
    const uint64_t per_byte =
        held ? limits_.created_per_input_byte : limits_.processed_per_input_byte;
    const uint64_t floor = held ? limits_.created_floor : limits_.processed_floor;
    const std::string tensors = held ? " plus " + std::to_string(limits_.created_per_tensor) +
                                           " per tensor read (" + std::to_string(tensors_) +
                                           " so far)"
                                     : "";
    refuse(source, std::string("reading would ") + (held ? "create" : "process") + " more than " +
                       std::to_string(limit) + " bytes from an input of " +
                       std::to_string(input_size_) + " bytes (the bound on what one read may " +
                       (held ? "hold" : "process") + ": " + std::to_string(per_byte) +
                       " bytes per input byte plus " + std::to_string(floor) + tensors + "; " +
                       std::to_string(used) + " bytes so far, " + std::to_string(n) +
                       " more would overrun it by " + std::to_string(n - (limit - used)) + ")");
  }

  struct Cover {
    c10::Storage storage;  // kept alive, so that its address names it until the read ends
    uint64_t elements;     // not yet referred to
  };
  uint64_t input_size_;
  const UnpickleLimits& limits_;
  uint64_t held_limit_, processed_limit_;
  uint64_t held_ = 0, processed_ = 0;
  uint64_t storages_ = 0;  // of held_: storages loaded, which stay until the read ends
  uint64_t tensors_ = 0;   // allowed for (allow_tensor)
  UnpickleStats* stats_;
  std::unordered_map<const c10::StorageImpl*, Cover> covered_;
};

// A bool holds 0 or 1, whatever the file says.
void normalize_bools(const at::Tensor& t) {
  auto* p = static_cast<uint8_t*>(t.data_ptr());
  for (int64_t k = 0; k < t.numel(); ++k) p[k] = p[k] != 0;
}

// --- storages of a torch.save zip ----------------------------------------------------------

struct StorageClass {
  const char* name;
  at::ScalarType dtype;
};

constexpr StorageClass kStorageClasses[] = {
    {"FloatStorage", at::kFloat},       {"DoubleStorage", at::kDouble},
    {"HalfStorage", at::kHalf},         {"BFloat16Storage", at::kBFloat16},
    {"LongStorage", at::kLong},         {"IntStorage", at::kInt},
    {"ShortStorage", at::kShort},       {"CharStorage", at::kChar},
    {"ByteStorage", at::kByte},         {"BoolStorage", at::kBool},
};

// Loads the records `data/<key>` of an archive, each key once; views of one storage share it.
// `allow`: whether each record brings the allowance of a tensor (a zip read for itself; an
// embedded zip's storage brings it through the bytes that hold the zip).
class ZipStorages {
 public:
  ZipStorages(const ZipDirectory& directory, Budget& budget, const std::string& source, bool allow)
      : directory_(directory), budget_(budget), source_(source), allow_(allow) {}

  // A 1-D tensor over the whole storage.
  at::Tensor get(const std::string& key, at::ScalarType dtype, int64_t numel) {
    budget_.process(key.size() + 1, source_);  // the key looked up, here and in the directory
    auto it = loaded_.find(key);
    if (it != loaded_.end()) {
      const at::Tensor& t = it->second;
      if (t.scalar_type() != dtype || t.numel() != numel)
        fail(source_, "storage '" + key + "' is referenced with two different types or sizes");
      return t;
    }
    const std::string name = "data/" + key;
    const uint64_t* declared = directory_.record_size(name);
    if (!declared) fail(source_, "missing storage record '" + name + "'");
    const int64_t item = static_cast<int64_t>(c10::elementSize(dtype));
    if (numel < 0 || numel > std::numeric_limits<int64_t>::max() / item)
      fail(source_, "storage '" + key + "' has an invalid size");
    // The size is compared before the record is read.
    const auto need = static_cast<uint64_t>(numel * item);
    if (*declared != need)
      fail(source_, "storage record '" + name + "' holds " + std::to_string(*declared) +
                        " bytes, but " + std::to_string(numel) + " elements of " +
                        c10::toString(dtype) + " need " + std::to_string(need));
    // Once per record: keys that differ only in case find one record (as torch.load finds it)
    // and load it as storages of their own, from no more bytes of the input.
    if (allow_ && allowed_.insert(declared).second) budget_.allow_tensor();
    at::Tensor t = budget_.new_storage(numel, dtype, source_);
    directory_.copy(name, t.data_ptr());
    if (dtype == at::kBool) normalize_bools(t);
    loaded_.emplace(key, t);
    return t;
  }

 private:
  const ZipDirectory& directory_;
  Budget& budget_;
  const std::string& source_;
  bool allow_;
  std::map<std::string, at::Tensor> loaded_;  // a tree: keys from the file cannot flood it
  std::set<const uint64_t*> allowed_;          // the records that brought an allowance
};

// --- objects built while reading ---------------------------------------------------------

enum class Global {
  OrderedDict,
  RebuildTensorV2,
  RebuildParameter,
  StorageClass,
  LoadFromBytes,
  Encode
};

at::Tensor load_legacy_storage(std::string_view bytes, const std::string& source,
                               const UnpickleLimits& limits, Budget& budget);
PyValue read_zip_bytes(std::string_view bytes, const std::string& source,
                       const UnpickleLimits& limits, Budget& budget, bool refer);

struct Obj;

// A dict key as the index of its dict holds it: a view of the key object's text, or its int.
struct DictKey {
  bool is_str;
  int64_t i;
  std::string_view s;
};
// Orders keys (ints first), adding to `*work` what each comparison may read.
struct DictKeyLess {
  uint64_t* work;
  bool operator()(const DictKey& a, const DictKey& b) const {
    if (a.is_str && b.is_str) {
      *work += std::min(a.s.size(), b.s.size()) + 1;
      return a.s < b.s;
    }
    ++*work;
    return a.is_str == b.is_str ? a.i < b.i : b.is_str;
  }
};
// Key -> entry number: a tree, whose every operation takes a logarithmic number of comparisons,
// so that no choice of keys can flood it as keys hashed to one bucket flood a hash table.
using DictIndex = std::map<DictKey, size_t, DictKeyLess>;

struct Obj {
  enum class K : uint8_t { None, Bool, Int, Float, Str, Bytes, List, Tuple, Dict, Tensor,
                           Storage, Global };
  explicit Obj(K kind) : k(kind) {}
  K k;
  bool ordered = false;          // dict made by collections.OrderedDict()
  // bytes: loading them brings no allowance of a tensor (Budget::allow_tensor) any more, as a
  // storage was read from them or they were made of a text that bytes were made of before;
  // str: bytes were made of it
  bool allowance_spent = false;
  Global global = Global::OrderedDict;
  at::ScalarType dtype = at::kFloat;  // of a storage class
  int64_t i = 0;                 // int; bool
  double f = 0.0;
  // str (UTF-8) and bytes: a view into the stream, which outlives every object, or into `owned`
  std::string_view s;
  std::unique_ptr<std::string> owned;  // bytes decoded from latin-1 text
  std::vector<Obj*> items;       // list and tuple items; dict: key, value, key, value, ...
  std::unique_ptr<DictIndex> index;
  at::Tensor t;                  // tensor; storage as a 1-D tensor over all of it
};

const char* kind_name(const Obj& o) {
  switch (o.k) {
    case Obj::K::None: return "NoneType";
    case Obj::K::Bool: return "bool";
    case Obj::K::Int: return "int";
    case Obj::K::Float: return "float";
    case Obj::K::Str: return "str";
    case Obj::K::Bytes: return "bytes";
    case Obj::K::List: return "list";
    case Obj::K::Tuple: return "tuple";
    case Obj::K::Dict: return "dict";
    case Obj::K::Tensor: return "Tensor";
    case Obj::K::Storage: return "storage";
    case Obj::K::Global: return "global";
  }
  return "?";
}

// Pickle opcodes understood here.
namespace op {
constexpr uint8_t MARK = '(', STOP = '.', BININT = 'J', BININT1 = 'K', BININT2 = 'M',
                  NONE = 'N', BINPERSID = 'Q', REDUCE = 'R', BINUNICODE = 'X', APPEND = 'a',
                  BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e',
                  BINGET = 'h', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', BINPUT = 'q',
                  LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')',
                  SETITEMS = 'u', BINFLOAT = 'G', PROTO = 0x80, TUPLE1 = 0x85, TUPLE2 = 0x86,
                  TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, BINBYTES = 'B',
                  SHORT_BINBYTES = 'C', SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d,
                  BINBYTES8 = 0x8e, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95;
}  // namespace op

// What a stream may name depends on where it comes from:
// - Zip: the data.pkl of a torch.save zip, with the weights-only globals and storages behind
//   persistent ids ('storage', class, key, location, numel) that `zip` resolves;
// - Plain: a plain pickle stream (the model archive): torch.storage._load_from_bytes (of zip
//   bytes of a tensor, or of legacy bytes of a storage), torch._utils._rebuild_tensor_v2 and
//   collections.OrderedDict, and no persistent ids;
// - Legacy: the pickles inside a legacy torch.save stream of one storage: the storage classes,
//   and one persistent id ('storage', class, key, location, numel, None) recorded in `legacy`.
class Unpickler {
 public:
  // `refer`: whether the tensors of the value tree count as referred to (not so in the value of
  // embedded data, which the value holding it refers to).
  Unpickler(std::string_view data, const std::string& source, const UnpickleLimits& limits,
            Budget& budget, ZipStorages* zip, bool refer, LegacyStorageRef* legacy = nullptr,
            size_t start = 0)
      : data_(data),
        pos_(start),
        source_(source),
        limits_(limits),
        budget_(budget),
        zip_(zip),
        legacy_(legacy),
        refer_(refer),
        values_limit_(values_limit(limits, budget.input_size())),
        memo_limit_(memo_limit(limits, budget.input_size())) {}

  // Reads up to and including STOP; the result is owned by this reader.
  Obj* parse() {
    for (;;) {
      op_pos_ = pos_;
      const uint8_t code = read_u8();
      if (code == op::STOP) break;
      step(code);
    }
    if (!marks_.empty() || stack_.size() != 1) malformed("STOP with an unbalanced stack");
    return stack_.back();
  }
  // Where the stream continues after STOP.
  size_t end() const { return pos_; }

  // One value, and nothing after it.
  PyValue load() {
    const Obj* root = parse();
    if (pos_ != data_.size()) malformed("data after STOP");
    return value_of(*root);
  }
  PyValue value_of(const Obj& root) const {
    size_t count = 0;
    return to_value(root, 0, count);
  }

 private:
  [[noreturn]] void malformed(const std::string& what) const {
    fail(source_, "malformed pickle data at byte " + std::to_string(op_pos_) + ": " + what);
  }
  // A sound stream beyond one of the reader's limits.
  [[noreturn]] void beyond_limit(const std::string& what) const {
    budget_.refuse(source_, "the pickle data at byte " + std::to_string(op_pos_) + ": " + what);
  }
  // "<n> values<what>, the reader's limit for one pickle stream (...)"
  std::string values_limit_text(const std::string& what) const {
    return std::to_string(values_limit_) + " values" + what +
           ", the reader's limit for one pickle stream" +
           input_limit_basis(limits_.values_per_input_byte, limits_.max_values,
                             budget_.input_size());
  }

  // --- reading raw data
  void need(uint64_t n) const {
    if (n > data_.size() - pos_) fail(source_, "truncated pickle data");
  }
  uint8_t read_u8() {
    need(1);
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint64_t read_le(int n) {
    need(n);
    uint64_t v = 0;
    for (int b = 0; b < n; ++b)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + b])) << (8 * b);
    pos_ += n;
    return v;
  }
  std::string_view read_text(uint64_t n, const char* what) {
    if (n > limits_.max_text)
      beyond_limit(what + (" of " + std::to_string(n) + " bytes, more than " +
                           std::to_string(limits_.max_text) +
                           ", the reader's limit for one str or bytes value"));
    need(n);
    const std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string read_line() {
    const size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos || end - pos_ > 256) malformed("bad GLOBAL name");
    std::string s(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }

  // --- objects and the stack
  //
  // What the reader holds is counted as it is made: each object with its place in objs_, each
  // slot of an object's items and of the stack as deep as it has been (twice a pointer, for the
  // room a growing vector keeps), each slot of the memo and each entry of a dict index.
  static constexpr uint64_t kSlot = 2 * sizeof(Obj*);
  static constexpr uint64_t kObject = sizeof(Obj) + sizeof(std::unique_ptr<Obj>) + kSlot;
  static constexpr uint64_t kIndexEntry = 96;  // a node of a dict index, with its allocation

  Obj* make(Obj::K kind) {
    if (objs_.size() >= values_limit_) beyond_limit("more than " + values_limit_text(""));
    budget_.hold(kObject, source_);
    objs_.push_back(std::make_unique<Obj>(kind));
    return objs_.back().get();
  }
  void add_items(Obj* o, std::vector<Obj*>::const_iterator first,
                 std::vector<Obj*>::const_iterator last) {
    budget_.hold(kSlot * static_cast<uint64_t>(last - first), source_);
    o->items.insert(o->items.end(), first, last);
  }
  // None, the bools, small ints and the empty tuple never change once made: one object of each
  // serves every occurrence (a tensor's sizes and strides are mostly small ints).
  Obj* shared(Obj*& slot, Obj::K kind, int64_t i = 0) {
    if (!slot) {
      slot = make(kind);
      slot->i = i;
    }
    return slot;
  }
  Obj* make_int(int64_t v) {
    if (v >= 0 && v < static_cast<int64_t>(small_ints_.size()))
      return shared(small_ints_[static_cast<size_t>(v)], Obj::K::Int, v);
    Obj* o = make(Obj::K::Int);
    o->i = v;
    return o;
  }
  Obj* make_str(uint64_t n) {
    const std::string_view text = read_text(n, "string");
    Obj* o = make(Obj::K::Str);
    o->s = text;
    return o;
  }
  Obj* make_bytes(uint64_t n) {
    const std::string_view bytes = read_text(n, "bytes value");
    Obj* o = make(Obj::K::Bytes);
    o->s = bytes;
    return o;
  }
  size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(Obj* o) {
    if (stack_.size() >= values_limit_)
      beyond_limit("more than " + values_limit_text(" on the stack"));
    if (stack_.size() == stack_depth_) {
      budget_.hold(kSlot, source_);
      ++stack_depth_;
    }
    stack_.push_back(o);
  }
  Obj* top() const {
    if (stack_.size() <= base()) malformed("stack underflow");
    return stack_.back();
  }
  Obj* pop() {
    Obj* o = top();
    stack_.pop_back();
    return o;
  }
  std::vector<Obj*> pop_mark() {
    if (marks_.empty()) malformed("no MARK on the stack");
    std::vector<Obj*> items(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back()),
                            stack_.end());
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
  }
  Obj* make_tuple(const std::vector<Obj*>& items) {
    Obj* o = make(Obj::K::Tuple);
    add_items(o, items.begin(), items.end());
    return o;
  }

  // Setting a key reads it and compares it with the keys on its path through the index: all of
  // it counts as processed every time, so one long key set again and again cannot take long.
  void set_item(Obj* dict, Obj* key, Obj* value) {
    if (dict->k != Obj::K::Dict) malformed(std::string("SETITEM on a ") + kind_name(*dict));
    if (key->k != Obj::K::Str && key->k != Obj::K::Int)
      malformed(std::string("unsupported dict key type '") + kind_name(*key) + "'");
    const bool is_str = key->k == Obj::K::Str;
    if (!dict->index) dict->index = std::make_unique<DictIndex>(DictKeyLess{&dict_work_});
    const DictKey index_key{is_str, is_str ? 0 : key->i, is_str ? key->s : std::string_view()};
    dict_work_ = is_str ? key->s.size() + 1 : 1;
    const auto it = dict->index->lower_bound(index_key);
    const bool found = it != dict->index->end() && !dict->index->key_comp()(index_key, it->first);
    budget_.process(dict_work_, source_);
    if (found) {
      dict->items[2 * it->second + 1] = value;
      return;
    }
    budget_.hold(kIndexEntry, source_);
    dict->index->emplace_hint(it, index_key, dict->items.size() / 2);
    const std::vector<Obj*> entry = {key, value};
    add_items(dict, entry.begin(), entry.end());
  }

  // The memo is an array indexed by the memo index (as Python's own unpickler keeps it): one
  // step per operation, whatever the indices. Each operation counts as processed, each slot
  // as held.
  void memo_put(uint64_t index) {
    Obj* o = top();
    budget_.process(1, source_);
    if (index >= memo_limit_)
      beyond_limit(
          "memo index " + std::to_string(index) + ", beyond the reader's limit of " +
          std::to_string(memo_limit_) + " memo entries" +
          input_limit_basis(limits_.memo_per_input_byte, limits_.max_memo, budget_.input_size()));
    if (index >= memo_.size()) {
      const uint64_t grown =
          std::min<uint64_t>(memo_limit_, std::max<uint64_t>(index + 1, 2 * memo_.size()));
      budget_.hold(sizeof(Obj*) * (grown - memo_.size()), source_);
      std::vector<Obj*> bigger;
      bigger.reserve(grown);
      bigger.assign(memo_.begin(), memo_.end());
      bigger.resize(grown, nullptr);
      memo_.swap(bigger);
    }
    if (!memo_[index]) ++memo_count_;
    memo_[index] = o;
  }
  void memo_get(uint64_t index) {
    budget_.process(1, source_);
    if (index >= memo_.size() || !memo_[index])
      malformed("memo entry " + std::to_string(index) + " is not set");
    push(memo_[index]);
  }

  void push_global(const std::string& module, const std::string& name) {
    Obj* g = make(Obj::K::Global);
    const std::string full = module + "." + name;
    const StorageClass* storage_class = nullptr;
    if (module == "torch")
      for (const auto& c : kStorageClasses)
        if (name == c.name) storage_class = &c;
    bool allowed = false;
    if (full == "collections.OrderedDict") {
      g->global = Global::OrderedDict;
      allowed = !legacy_;
    } else if (full == "torch._utils._rebuild_tensor_v2") {
      g->global = Global::RebuildTensorV2;
      allowed = !legacy_;
    } else if (full == "torch._utils._rebuild_parameter") {
      g->global = Global::RebuildParameter;
      allowed = zip_ != nullptr;
    } else if (full == "torch.storage._load_from_bytes") {
      g->global = Global::LoadFromBytes;
      allowed = !zip_ && !legacy_;
    } else if (full == "_codecs.encode") {  // how protocol 2 writes bytes
      g->global = Global::Encode;
      allowed = !legacy_;
    } else if (storage_class) {
      g->global = Global::StorageClass;
      g->dtype = storage_class->dtype;
      allowed = zip_ || legacy_;
    }
    if (!allowed) fail(source_, "pickle data names the forbidden global '" + full + "'");
    push(g);
  }

  // --- the opcodes
  void step(uint8_t code) {
    switch (code) {
      case op::PROTO: {
        const uint8_t version = read_u8();
        if (version < 2 || version > 5)
          malformed("unsupported pickle protocol " + std::to_string(version));
        break;
      }
      case op::FRAME: need(read_le(8)); break;  // a framing hint only
      case op::MARK:
        if (marks_.size() >= limits_.max_depth)
          beyond_limit("more than " + std::to_string(limits_.max_depth) +
                       " MARKs open at once, the reader's limit of nesting");
        marks_.push_back(stack_.size());
        break;
      case op::NONE: push(shared(none_, Obj::K::None)); break;
      case op::NEWTRUE: push(shared(true_, Obj::K::Bool, 1)); break;
      case op::NEWFALSE: push(shared(false_, Obj::K::Bool, 0)); break;
      case op::BININT: push(make_int(static_cast<int32_t>(read_le(4)))); break;
      case op::BININT1: push(make_int(read_u8())); break;
      case op::BININT2: push(make_int(static_cast<int64_t>(read_le(2)))); break;
      case op::LONG1: {
        const uint8_t n = read_u8();
        if (n > 8) malformed("integer does not fit in 64 bits");
        uint64_t v = n ? read_le(n) : 0;
        if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);  // sign
        push(make_int(static_cast<int64_t>(v)));
        break;
      }
      case op::BINFLOAT: {
        need(8);
        uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits = (bits << 8) | static_cast<uint8_t>(data_[pos_ + b]);
        pos_ += 8;
        Obj* o = make(Obj::K::Float);
        std::memcpy(&o->f, &bits, sizeof bits);
        push(o);
        break;
      }
      case op::SHORT_BINUNICODE: push(make_str(read_u8())); break;
      case op::BINUNICODE: push(make_str(read_le(4))); break;
      case op::BINUNICODE8: push(make_str(read_le(8))); break;
      case op::SHORT_BINBYTES: push(make_bytes(read_u8())); break;
      case op::BINBYTES: push(make_bytes(read_le(4))); break;
      case op::BINBYTES8: push(make_bytes(read_le(8))); break;
      case op::EMPTY_TUPLE: push(shared(empty_tuple_, Obj::K::Tuple)); break;
      case op::TUPLE: push(make_tuple(pop_mark())); break;
      case op::TUPLE1:
      case op::TUPLE2:
      case op::TUPLE3: {
        std::vector<Obj*> items(code - op::TUPLE1 + 1);
        for (size_t k = items.size(); k-- > 0;) items[k] = pop();
        push(make_tuple(items));
        break;
      }
      case op::EMPTY_LIST: push(make(Obj::K::List)); break;
      case op::LIST: {
        const std::vector<Obj*> items = pop_mark();
        Obj* o = make(Obj::K::List);
        add_items(o, items.begin(), items.end());
        push(o);
        break;
      }
      case op::APPEND:
      case op::APPENDS: {
        const std::vector<Obj*> items = code == op::APPEND ? std::vector<Obj*>{pop()} : pop_mark();
        Obj* list = top();
        if (list->k != Obj::K::List)
          malformed(std::string(code == op::APPEND ? "APPEND" : "APPENDS") + " to a " +
                    kind_name(*list));
        add_items(list, items.begin(), items.end());
        break;
      }
      case op::EMPTY_DICT: push(make(Obj::K::Dict)); break;
      case op::DICT:
      case op::SETITEMS: {
        std::vector<Obj*> items = pop_mark();
        if (items.size() % 2) malformed("odd number of items for a dict");
        Obj* dict = code == op::DICT ? make(Obj::K::Dict) : top();
        for (size_t k = 0; k < items.size(); k += 2) set_item(dict, items[k], items[k + 1]);
        if (code == op::DICT) push(dict);
        break;
      }
      case op::SETITEM: {
        Obj* v = pop();
        Obj* k = pop();
        set_item(top(), k, v);
        break;
      }
      case op::BINPUT: memo_put(read_u8()); break;
      case op::LONG_BINPUT: memo_put(read_le(4)); break;
      case op::MEMOIZE: memo_put(memo_count_); break;
      case op::BINGET: memo_get(read_u8()); break;
      case op::LONG_BINGET: memo_get(read_le(4)); break;
      case op::GLOBAL: {
        std::string module = read_line();
        std::string name = read_line();
        push_global(module, name);
        break;
      }
      case op::STACK_GLOBAL: {
        Obj* name = pop();
        Obj* module = pop();
        if (module->k != Obj::K::Str || name->k != Obj::K::Str)
          malformed("STACK_GLOBAL needs two str");
        push_global(std::string(module->s), std::string(name->s));
        break;
      }
      case op::REDUCE: {
        Obj* args = pop();
        Obj* callable = top();
        if (args->k != Obj::K::Tuple) malformed("REDUCE arguments are not a tuple");
        if (callable->k != Obj::K::Global) malformed(std::string("REDUCE on a ") + kind_name(*callable));
        stack_.back() = call(*callable, args->items);
        break;
      }
      case op::BUILD: {
        Obj* state = pop();
        Obj* target = top();
        // Python keeps an OrderedDict's attributes (a state_dict's _metadata) this way; they
        // carry nothing the weights need.
        if (!(target->k == Obj::K::Dict && target->ordered &&
              (state->k == Obj::K::Dict || state->k == Obj::K::None)))
          malformed(std::string("BUILD is only supported on an OrderedDict, not on a ") +
                    kind_name(*target));
        break;
      }
      case op::BINPERSID: persistent_load(pop()); break;
      default: {
        const char c = static_cast<char>(code);
        std::string shown = (code >= 0x20 && code < 0x7f) ? std::string(" ('") + c + "')" : "";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", code);
        malformed(std::string("unsupported opcode ") + hex + shown);
      }
    }
  }

  // ('storage', storage class, key, location, numel), and in a legacy stream a sixth field,
  // the view metadata, None.
  void persistent_load(Obj* pid) {
    if (legacy_) return legacy_persistent_load(pid);
    if (!zip_) malformed("persistent ids are only allowed in a torch.save zip archive");
    const auto& f = pid->items;
    if (pid->k != Obj::K::Tuple || f.size() != 5 || f[0]->k != Obj::K::Str ||
        f[0]->s != "storage" || f[1]->k != Obj::K::Global ||
        f[1]->global != Global::StorageClass || f[2]->k != Obj::K::Str ||
        f[3]->k != Obj::K::Str || f[4]->k != Obj::K::Int)
      malformed("unsupported persistent id (expected a storage)");
    Obj* o = make(Obj::K::Storage);
    o->t = zip_->get(std::string(f[2]->s), f[1]->dtype, f[4]->i);
    push(o);
  }

  void legacy_persistent_load(Obj* pid) {
    const auto& f = pid->items;
    if (pid->k != Obj::K::Tuple || f.size() != 6 || f[0]->k != Obj::K::Str ||
        f[0]->s != "storage" || f[1]->k != Obj::K::Global ||
        f[1]->global != Global::StorageClass || f[2]->k != Obj::K::Str ||
        f[3]->k != Obj::K::Str || f[4]->k != Obj::K::Int || f[5]->k != Obj::K::None)
      malformed("unsupported persistent id (expected a storage)");
    if (legacy_->seen) malformed("more than one storage in a legacy storage stream");
    if (f[4]->i < 0) malformed("storage has a negative size");
    legacy_->seen = true;
    legacy_->key = std::string(f[2]->s);
    legacy_->dtype = f[1]->dtype;
    legacy_->numel = f[4]->i;
    push(make(Obj::K::Storage));  // its data follows the pickles
  }

  Obj* call(const Obj& callable, const std::vector<Obj*>& args) {
    switch (callable.global) {
      case Global::OrderedDict: {
        if (!args.empty()) malformed("OrderedDict() with arguments");
        Obj* o = make(Obj::K::Dict);
        o->ordered = true;
        return o;
      }
      case Global::RebuildTensorV2: return rebuild_tensor(args);
      case Global::RebuildParameter: {
        // (data, requires_grad, backward_hooks)
        if (args.size() != 3 || args[0]->k != Obj::K::Tensor || args[1]->k != Obj::K::Bool ||
            args[2]->k != Obj::K::Dict)
          malformed("bad arguments to _rebuild_parameter");
        Obj* o = make(Obj::K::Tensor);
        o->t = args[0]->t;
        return o;
      }
      case Global::Encode: return latin1_bytes(args);
      case Global::LoadFromBytes: {
        if (args.size() != 1 || args[0]->k != Obj::K::Bytes)
          malformed("_load_from_bytes needs one bytes argument");
        const std::string_view bytes = args[0]->s;
        // Each load reads its bytes again, however often one bytes value is loaded.
        budget_.process(bytes.size(), source_);
        // The first load of bytes of the input brings the allowance of the tensor it makes.
        if (!args[0]->allowance_spent) {
          args[0]->allowance_spent = true;
          budget_.allow_tensor();
        }
        // A fault of the embedded data names the data as the entry of the file at fault.
        const std::string embedded =
            "the embedded torch.save data loaded at byte " + std::to_string(op_pos_);
        const Budget::Mark mark = budget_.mark();
        at::Tensor t;
        Obj::K kind = Obj::K::Tensor;
        try {
          // torch.load tells its two formats apart the same way: a zip file starts with a local
          // file header. Python's pickle of a tensor embeds its storage in the legacy format.
          if (bytes.substr(0, 4) != std::string_view("PK\x03\x04", 4)) {
            t = load_legacy_storage(bytes, source_, limits_, budget_);
            kind = Obj::K::Storage;
          } else {
            PyValue inner = read_zip_bytes(bytes, source_, limits_, budget_, false);
            if (!inner.is_tensor())
              fail(source_, std::string("it holds a ") + inner.type_name() + ", not a tensor");
            t = inner.as_tensor();
          }
        } catch (const utils::InputFileError& e) {
          throw e.within(embedded);
        }
        // The embedded read has ended: what it made is gone but for its storages (a legacy
        // stream yields its storage's own tensor) and the view of a zip's tensor.
        budget_.release_to(mark);
        if (kind == Obj::K::Tensor)
          budget_.hold(Budget::tensor_meta_bytes(static_cast<size_t>(t.dim())), source_);
        Obj* o = make(kind);
        o->t = std::move(t);
        return o;
      }
      case Global::StorageClass: malformed("a storage class cannot be called");
    }
    malformed("unknown callable");
  }

  // _codecs.encode(text, 'latin1'): the bytes whose values are the text's code points, each
  // below 256. Protocol 2 has no bytes opcode; Python writes bytes this way.
  Obj* latin1_bytes(const std::vector<Obj*>& args) {
    if (args.size() != 2 || args[0]->k != Obj::K::Str || args[1]->k != Obj::K::Str ||
        args[1]->s != "latin1")
      malformed("_codecs.encode is only supported as encode(str, 'latin1')");
    const std::string_view text = args[0]->s;
    budget_.process(text.size(), source_);
    budget_.hold(text.size(), source_);  // at most one byte per byte of UTF-8
    auto out = std::make_unique<std::string>();
    out->reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      const auto c = static_cast<uint8_t>(text[k]);
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
      } else if ((c == 0xc2 || c == 0xc3) && k + 1 < text.size() &&
                 (static_cast<uint8_t>(text[k + 1]) & 0xc0) == 0x80) {
        out->push_back(static_cast<char>(((c & 0x03) << 6) | (text[++k] & 0x3f)));
      } else {
        malformed("_codecs.encode of text that is not latin-1");
      }
    }
    Obj* o = make(Obj::K::Bytes);
    o->owned = std::move(out);
    o->s = *o->owned;
    // Only the first bytes made of one text of the input may bring the allowance of a tensor.
    o->allowance_spent = args[0]->allowance_spent;
    args[0]->allowance_spent = true;
    return o;
  }

  std::vector<int64_t> int_tuple(const Obj& o, const char* what) const {
    if (o.k != Obj::K::Tuple) malformed(std::string(what) + " is not a tuple");
    std::vector<int64_t> out;
    for (const Obj* item : o.items) {
      if (item->k != Obj::K::Int) malformed(std::string(what) + " holds a non-int");
      out.push_back(item->i);
    }
    return out;
  }

  // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  Obj* rebuild_tensor(const std::vector<Obj*>& args) {
    if (args.size() != 6 && args.size() != 7) malformed("bad arguments to _rebuild_tensor_v2");
    if (args[0]->k != Obj::K::Storage || !args[0]->t.defined())
      malformed("_rebuild_tensor_v2 without a storage");
    if (args[1]->k != Obj::K::Int || args[4]->k != Obj::K::Bool || args[5]->k != Obj::K::Dict)
      malformed("bad arguments to _rebuild_tensor_v2");
    if (args.size() == 7) {
      const Obj& meta = *args[6];
      bool plain = meta.k == Obj::K::None || meta.k == Obj::K::Dict;
      if (meta.k == Obj::K::Dict)
        for (size_t k = 1; k < meta.items.size(); k += 2)
          plain = plain && meta.items[k]->k == Obj::K::Bool && meta.items[k]->i == 0;
      if (!plain) malformed("tensor metadata (conjugate or negative views) is not supported");
    }
    const at::Tensor& storage = args[0]->t;
    const int64_t offset = args[1]->i;
    const std::vector<int64_t> size = int_tuple(*args[2], "tensor size");
    const std::vector<int64_t> stride = int_tuple(*args[3], "tensor stride");
    if (size.size() != stride.size()) malformed("tensor size and stride differ in length");
    if (size.size() > 64) malformed("tensor has too many dimensions");

    // The view must lie inside the storage: offset + sum((size - 1) * stride) < numel.
    const int64_t numel = storage.numel();
    bool empty = false;
    for (size_t d = 0; d < size.size(); ++d) {
      if (size[d] < 0 || stride[d] < 0) malformed("negative tensor size or stride");
      empty = empty || size[d] == 0;
    }
    const std::string bounds = "tensor view lies outside its storage of " +
                               std::to_string(numel) + " elements";
    if (offset < 0 || offset > numel) malformed(bounds);
    if (!empty) {
      int64_t last = offset;
      for (size_t d = 0; d < size.size(); ++d) {
        if (stride[d] != 0 && size[d] - 1 > (numel - 1 - last) / stride[d]) malformed(bounds);
        last += (size[d] - 1) * stride[d];
      }
      if (last >= numel) malformed(bounds);
    }
    budget_.hold(Budget::tensor_meta_bytes(size.size()), source_);
    Obj* o = make(Obj::K::Tensor);
    o->t = at::empty({0}, storage.options());
    o->t.set_(storage.storage(), offset, size, stride);
    return o;
  }

  // --- the finished value
  PyValue to_value(const Obj& o, size_t depth, size_t& count) const {
    if (depth > limits_.max_depth)
      budget_.refuse(source_, "the pickle data: its value is nested deeper than " +
                                  std::to_string(limits_.max_depth) +
                                  " levels, the reader's limit of nesting");
    if (++count > values_limit_)
      budget_.refuse(source_, "the pickle data: its value holds more than " +
                                  values_limit_text(", counting each at every reference"));
    budget_.hold(sizeof(PyValue), source_);
    switch (o.k) {
      case Obj::K::None: return PyValue();
      case Obj::K::Bool: return PyValue(o.i != 0);
      case Obj::K::Int: return PyValue(o.i);
      case Obj::K::Float: return PyValue(o.f);
      case Obj::K::Str:
        budget_.hold(o.s.size(), source_);
        return PyValue(std::string(o.s));
      case Obj::K::Bytes:
        budget_.hold(o.s.size(), source_);
        return PyValue::bytes(std::string(o.s));
      case Obj::K::Tensor:
        if (refer_) budget_.refer(o.t, source_);
        return PyValue(o.t);
      case Obj::K::List:
      case Obj::K::Tuple: {
        PyValue::List items;
        items.reserve(o.items.size());
        for (const Obj* item : o.items) items.push_back(to_value(*item, depth + 1, count));
        return o.k == Obj::K::List ? PyValue::list(std::move(items))
                                   : PyValue::tuple(std::move(items));
      }
      case Obj::K::Dict: {
        PyValue::Dict entries;
        entries.reserve(o.items.size() / 2);
        for (size_t k = 0; k < o.items.size(); k += 2)
          entries.emplace_back(to_value(*o.items[k], depth + 1, count),
                               to_value(*o.items[k + 1], depth + 1, count));
        return PyValue::dict(std::move(entries));
      }
      case Obj::K::Storage:
      case Obj::K::Global: break;
    }
    fail(source_, std::string("pickle data holds a bare ") + kind_name(o) + " object");
  }

  std::string_view data_;
  size_t pos_ = 0;
  size_t op_pos_ = 0;
  const std::string& source_;
  const UnpickleLimits& limits_;
  Budget& budget_;
  ZipStorages* zip_;
  LegacyStorageRef* legacy_;
  bool refer_;
  const uint64_t values_limit_, memo_limit_;  // for an input of the budget's size
  std::vector<std::unique_ptr<Obj>> objs_;  // owns every object, so cycles cannot leak
  std::vector<Obj*> stack_;
  size_t stack_depth_ = 0;  // the deepest the stack has been
  std::vector<size_t> marks_;
  Obj *none_ = nullptr, *true_ = nullptr, *false_ = nullptr, *empty_tuple_ = nullptr;
  std::array<Obj*, 256> small_ints_{};
  std::vector<Obj*> memo_;  // by memo index; nullptr where none is set
  uint64_t memo_count_ = 0;  // entries set
  uint64_t dict_work_ = 0;   // what the dict index compared in the current operation
};

// The pickles of a legacy stream of one storage, each read by a reader of its own within the
// budget of the read that embeds the stream.
class BudgetedLegacyPickles final : public LegacyPickles {
 public:
  BudgetedLegacyPickles(std::string_view bytes, const std::string& source,
                        const UnpickleLimits& limits, Budget& budget)
      : bytes_(bytes), source_(source), limits_(limits), budget_(budget) {}

  PyValue value(size_t& pos) override {
    LegacyStorageRef none;
    Unpickler reader(bytes_, source_, limits_, budget_, nullptr, false, &none, pos);
    const Obj* root = reader.parse();
    pos = reader.end();
    return reader.value_of(*root);
  }
  bool storage(size_t& pos, LegacyStorageRef& ref) override {
    Unpickler reader(bytes_, source_, limits_, budget_, nullptr, false, &ref, pos);
    const Obj* root = reader.parse();
    pos = reader.end();
    return ref.seen && root->k == Obj::K::Storage;
  }
  at::Tensor filled_storage(int64_t numel, at::ScalarType dtype, const char* data) override {
    at::Tensor t = budget_.new_storage(numel, dtype, source_);
    const size_t nbytes = static_cast<size_t>(numel) * c10::elementSize(dtype);
    if (nbytes > 0) std::memcpy(t.data_ptr(), data, nbytes);
    if (dtype == at::kBool) normalize_bools(t);
    return t;
  }

 private:
  std::string_view bytes_;
  const std::string& source_;
  const UnpickleLimits& limits_;
  Budget& budget_;
};

at::Tensor load_legacy_storage(std::string_view bytes, const std::string& source,
                               const UnpickleLimits& limits, Budget& budget) {
  BudgetedLegacyPickles pickles(bytes, source, limits, budget);
  return read_legacy_storage(bytes, source, pickles);
}

std::string first_line(const char* text) {
  std::string s(text);
  return s.substr(0, s.find('\n'));
}

// Reads a torch.save zip archive: its records only as its checked zip directory gives them.
PyValue read_zip(const ByteSource& in, const std::string& source, const UnpickleLimits& limits,
                 Budget& budget, bool refer) {
  try {
    const ZipDirectory directory(in, source);
    std::string scratch;
    if (const uint64_t* size = directory.record_size("byteorder")) {
      if (*size != 6 || directory.read("byteorder", scratch) != "little")
        fail(source, "big-endian tensor data is not supported");
    }
    const uint64_t* size = directory.record_size("data.pkl");
    if (!size) fail(source, "not a torch.save zip archive (no data.pkl record)");
    budget.hold(*size, source);
    const std::string_view pickle = directory.read("data.pkl", scratch);
    ZipStorages storages(directory, budget, source, refer);
    return Unpickler(pickle, source, limits, budget, &storages, refer).load();
  } catch (const c10::Error& e) {
    fail(source, first_line(e.what_without_backtrace()));
  } catch (const std::bad_alloc&) {
    fail(source, "out of memory while reading");
  }
}

PyValue read_zip_bytes(std::string_view bytes, const std::string& source,
                       const UnpickleLimits& limits, Budget& budget, bool refer) {
  return read_zip(MemorySource(bytes), source, limits, budget, refer);
}

}  // namespace

uint64_t values_limit(const UnpickleLimits& limits, uint64_t input_bytes) {
  return input_bound(input_bytes, limits.values_per_input_byte, limits.max_values);
}

uint64_t memo_limit(const UnpickleLimits& limits, uint64_t input_bytes) {
  return input_bound(input_bytes, limits.memo_per_input_byte, limits.max_memo);
}

PyValue unpickle(std::string_view data, const std::string& source, const UnpickleLimits& limits,
                 UnpickleStats* stats) {
  try {
    Budget budget(data.size(), limits, stats);
    return Unpickler(data, source, limits, budget, nullptr, true).load();
  } catch (const c10::Error& e) {
    fail(source, first_line(e.what_without_backtrace()));
  } catch (const std::bad_alloc&) {
    fail(source, "out of memory while reading");
  }
}

PyValue read_torch_file(const std::filesystem::path& path, const UnpickleLimits& limits,
                        UnpickleStats* stats) {
  const std::string source = path.string();
  utils::check_input_file(path);
  const FileSource in(source);
  Budget budget(in.size(), limits, stats);
  return read_zip(in, source, limits, budget, true);
}

PyValue read_torch_bytes(std::string_view bytes, const std::string& source,
                         const UnpickleLimits& limits, UnpickleStats* stats) {
  Budget budget(bytes.size(), limits, stats);
  return read_zip_bytes(bytes, source, limits, budget, true);
}

}  // namespace varnak::io
