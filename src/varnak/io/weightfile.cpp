#include "varnak/io/weightfile.h"

#include "varnak/io/atomicfile.h"
#include "varnak/io/pickleops.h"
#include "varnak/io/torchlegacy.h"
#include "varnak/io/unpickle.h"
#include "varnak/utils/inputfile.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/serialization/export.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnak::io {
namespace {

// An allow-list: a dtype not named here, such as a complex or quantized one, falls to the default
// and makes prepare throw.
bool supported(at::ScalarType dtype) {
  switch (dtype) {
    case at::kFloat: case at::kDouble: case at::kHalf: case at::kBFloat16: case at::kLong:
    case at::kInt: case at::kShort: case at::kChar: case at::kByte: case at::kBool:
      return true;
    default:
      return false;
  }
}

// Keys in file order and the tensors written under them.
using PreparedState = std::vector<std::pair<std::string, at::Tensor>>;

// A CPU tensor that can be written as it is: one covering exactly its own storage, row-major.
// Such tensors are kept (so tensors sharing one storage still share it in the file); views are
// copied, so a file never carries storage that no tensor uses.
at::Tensor prepare(const at::Tensor& tensor, const std::string& what) {
  if (!tensor.defined()) throw std::invalid_argument(what + " holds no tensor");
  if (tensor.layout() != at::kStrided)
    throw std::invalid_argument(what + " is not a dense tensor");
  if (!supported(tensor.scalar_type()))
    throw std::invalid_argument(what + " has the unsupported dtype " +
                                c10::toString(tensor.scalar_type()));
  // A lazy negation is just a flag on the tensor, so its raw storage holds values of the opposite
  // sign until it is resolved. For a plain CPU tensor these calls keep the same storage, which the
  // sharing relies on.
  at::Tensor t = tensor.detach().to(at::kCPU).resolve_conj().resolve_neg();
  // A 2 x 3 float tensor needs 6 * 4 = 24 bytes. The first two rows of a 10 x 3 tensor are
  // contiguous at offset 0 too, but their storage has 120 bytes, so the size test is what sends
  // them to the clone.
  const bool compact = t.is_contiguous() && t.storage_offset() == 0 &&
                       t.storage().nbytes() == static_cast<size_t>(t.numel()) * t.element_size();
  return compact ? t : t.clone(at::MemoryFormat::Contiguous);
}

// --- the pickle of a torch.save file ----------------------------------------------------------

namespace op = pickleops::op;

// data.pkl, in protocol 2 and without type tags, so that Python's weights-only loader accepts it:
//
//   file    PROTO 2, root, STOP
//   root    of a weights file: EMPTY_DICT MARK (key tensor)... SETITEMS PUT; the dict itself is
//           the last value put into the memo. Of tensor_to_bytes: one tensor, not memoized.
//   key     a string
//   tensor  GLOBAL(torch._utils _rebuild_tensor_v2) MARK storage int(storage offset)
//           MARK int(size)... TUPLE MARK int(stride)... TUPLE NEWFALSE (requires_grad)
//           GLOBAL(collections OrderedDict) EMPTY_TUPLE REDUCE (backward hooks) TUPLE REDUCE
//   storage GET of a storage written before, else MARK string("storage")
//           GLOBAL(torch <Type>Storage) string(n) string("cpu") int(elements) TUPLE BINPERSID
//           PUT, its bytes going to the record data/<n>, n counting the storages from 0
//   string  GET of the same text written before, else BINUNICODE <u32 length> text PUT
//   GLOBAL  GET of the same global written before, else 'c' module '\n' name '\n' PUT
//   int     BININT1 (0..255), BININT2 (..65535), BININT (32-bit signed) or LONG1 8 <int64>
//   PUT     BINPUT <u8> for memo entries 0..255, then LONG_BINPUT <u32>; GET alike
//
// These are the bytes LibTorch's pickler writes for such a dict when it memoizes the dict, as in
// every weights file written so far; Python's torch.load reads them, weights_only=True too.
class TorchPickle {
 public:
  TorchPickle() {
    put(op::PROTO);
    put('\x02');
  }

  void dict(const PreparedState& state) {
    put(op::EMPTY_DICT);
    put(op::MARK);
    for (const auto& [key, tensor] : state) {
      string(key);
      this->tensor(tensor);
    }
    put(op::SETITEMS);
    memo_put();
  }

  void tensor(const at::Tensor& t) {
    global("torch._utils", "_rebuild_tensor_v2");
    put(op::MARK);
    storage(t);
    int_(t.storage_offset());
    put(op::MARK);
    for (const int64_t size : t.sizes()) int_(size);
    put(op::TUPLE);
    put(op::MARK);
    for (const int64_t stride : t.strides()) int_(stride);
    put(op::TUPLE);
    put(op::NEWFALSE);
    global("collections", "OrderedDict");
    put(op::EMPTY_TUPLE);
    put(op::REDUCE);
    put(op::TUPLE);
    put(op::REDUCE);
  }

  // The finished pickle; the tensors whose storages it names, in record order.
  const std::string& finish() {
    put(op::STOP);
    return bytes_;
  }
  const std::vector<at::Tensor>& storages() const { return storages_; }

 private:
  void put(char c) { bytes_ += c; }
  void int_(int64_t v) { pickleops::put_int(bytes_, v, pickleops::LongForm::eight_bytes); }

  // BINPUT / BINGET for memo entries 0..255, LONG_BINPUT / LONG_BINGET beyond.
  void memo(char short_op, char long_op, uint32_t id) {
    put(id <= 0xff ? short_op : long_op);
    pickleops::put_le(bytes_, id, id <= 0xff ? 1 : 4);
  }
  // The next memo entry for the value just written.
  void memo_put() { memo(op::BINPUT, op::LONG_BINPUT, next_memo_++); }
  // The value of memo entry `id` written again.
  void memo_get(uint32_t id) { memo(op::BINGET, op::LONG_BINGET, id); }
  // Writes the value through `write` the first time `seen` meets `key`, its memo entry after
  // that.
  template <typename Key, typename Write>
  void memoized(std::unordered_map<Key, uint32_t>& seen, const Key& key, Write&& write) {
    const auto it = seen.find(key);
    if (it != seen.end()) return memo_get(it->second);
    write();
    seen.emplace(key, next_memo_);
    memo_put();
  }

  void string(const std::string& text) {
    memoized(strings_, text, [&] {
      put(op::BINUNICODE);
      pickleops::put_le(bytes_, text.size(), 4);
      bytes_ += text;
    });
  }

  void global(const std::string& module, const std::string& name) {
    memoized(globals_, module + "\n" + name, [&] {
      put(op::GLOBAL);
      bytes_ += module + "\n" + name + "\n";
    });
  }

  void storage(const at::Tensor& t) {
    const void* key = t.storage().unsafeGetStorageImpl();
    memoized(storages_seen_, key, [&] {
      put(op::MARK);
      string("storage");
      global("torch", std::string(c10::toString(t.scalar_type())) + "Storage");
      string(std::to_string(storages_.size()));
      string("cpu");
      int_(static_cast<int64_t>(t.storage().nbytes() / t.element_size()));
      put(op::TUPLE);
      put(op::BINPERSID);
      storages_.push_back(t);
    });
  }

  std::string bytes_;
  uint32_t next_memo_ = 0;
  std::unordered_map<std::string, uint32_t> strings_;
  std::unordered_map<std::string, uint32_t> globals_;
  std::unordered_map<const void*, uint32_t> storages_seen_;
  std::vector<at::Tensor> storages_;
};

// torch.save's zip format: <archive>/data.pkl, <archive>/data/<n> (one record per storage) and
// <archive>/version.
void write_torch_zip(TorchPickle& pickle, const ByteSink& sink) {
  const std::string& bytes = pickle.finish();
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
    sink(static_cast<const char*>(data), size);
    return size;
  });
  torch::jit::writeArchiveAndTensors("data", bytes.data(), bytes.size(), pickle.storages(),
                                     writer);
  writer.writeEndOfFile();
}

// The state with its tensors ready to be written, keys in order. Errors begin with `source`.
PreparedState prepared_state(const StateDict& state, const std::string& source) {
  PreparedState prepared;
  prepared.reserve(state.size());
  std::unordered_set<std::string> seen;
  for (const auto& [key, value] : state) {
    if (!seen.insert(key).second)
      throw std::invalid_argument(source + ": duplicate key '" + key + "'");
    prepared.emplace_back(key, prepare(value, source + ": weight '" + key + "'"));
  }
  return prepared;
}

// The weights file of `state` into `sink`: the one writer of save_weights and weights_file_bytes.
void write_weights(const PreparedState& state, const ByteSink& sink) {
  TorchPickle pickle;
  pickle.dict(state);
  write_torch_zip(pickle, sink);
}

}  // namespace

void save_weights(const StateDict& state, const std::filesystem::path& path) {
  const PreparedState prepared = prepared_state(state, "cannot write '" + path.string() + "'");
  write_file_atomically(path, [&](const ByteSink& sink) { write_weights(prepared, sink); });
}

uint64_t weights_file_bytes(const StateDict& state) {
  uint64_t bytes = 0;
  write_weights(prepared_state(state, "weights"), [&](const char*, size_t size) { bytes += size; });
  return bytes;
}

namespace {

// Refuses a file of torch.save's legacy format (_use_new_zipfile_serialization=False) for what
// it is, before the zip reader would call it no zip archive.
void check_not_legacy(const std::filesystem::path& path) {
  utils::check_input_file(path);
  std::ifstream in(path, std::ios::binary);
  char head[32];
  in.read(head, sizeof head);
  if (is_legacy_torch_save(std::string_view(head, static_cast<size_t>(in.gcount()))))
    throw utils::InputFileError(path.string(),
                                "it is a torch.save file of the legacy format "
                                "(_use_new_zipfile_serialization=False), not a zip archive: "
                                "weights are read in torch.save's zip format, its default; in "
                                "Python, save them again without that option");
}

}  // namespace

StateDict load_weights(const std::filesystem::path& path, const torch::Device& device) {
  const std::string source = path.string();
  check_not_legacy(path);
  const PyValue value = read_torch_file(path);
  if (!value.is_dict())
    throw utils::InputFileError(source, std::string("expected a dict of str to Tensor, found a ") +
                                            value.type_name());
  StateDict out;
  out.reserve(value.entries().size());
  for (const auto& [key, tensor] : value.entries()) {
    if (!key.is_str())
      throw utils::InputFileError(
          source, std::string("expected a dict of str to Tensor, found a key of type ") +
                      key.type_name());
    if (!tensor.is_tensor())
      throw utils::InputFileError(source, std::string("expected a dict of str to Tensor, found a ") +
                                              tensor.type_name() + " under '" + key.as_str() +
                                              "'");
    out.emplace_back(key.as_str(), tensor.as_tensor().to(device));
  }
  return out;
}

void load_weights_into(torch::nn::Module& module, const std::filesystem::path& path,
                       const torch::Device& device, const std::string& owner) {
  const StateDict state = load_weights(path, device);
  try {
    load_state_dict(module, state, owner);
  } catch (const std::runtime_error& e) {  // the keys or shapes that do not fit
    throw utils::InputFileError(path.string(), e.what());
  }
}

std::string tensor_to_bytes(const at::Tensor& tensor) {
  std::string out;
  TorchPickle pickle;
  pickle.tensor(prepare(tensor, "tensor"));
  write_torch_zip(pickle, [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

at::Tensor tensor_from_bytes(std::string_view bytes, const std::string& source) {
  const PyValue value = read_torch_bytes(bytes, source);
  if (!value.is_tensor())
    throw utils::InputFileError(source, std::string("expected a Tensor, found a ") +
                                            value.type_name());
  return value.as_tensor();
}

}  // namespace varnak::io
