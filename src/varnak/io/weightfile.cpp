#include "varnak/io/weightfile.h"

#include "varnak/io/atomicfile.h"
#include "varnak/io/unpickle.h"

#include <ATen/core/Dict.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/serialization/export.h>
#include <torch/csrc/jit/serialization/pickler.h>

#include <stdexcept>
#include <unordered_set>

namespace varnak::io {
namespace {

bool supported(at::ScalarType dtype) {
  switch (dtype) {
    case at::kFloat: case at::kDouble: case at::kHalf: case at::kBFloat16: case at::kLong:
    case at::kInt: case at::kShort: case at::kChar: case at::kByte: case at::kBool:
      return true;
    default:
      return false;
  }
}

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
  at::Tensor t = tensor.detach().to(at::kCPU).resolve_conj().resolve_neg();
  const bool compact = t.is_contiguous() && t.storage_offset() == 0 &&
                       t.storage().nbytes() == static_cast<size_t>(t.numel()) * t.element_size();
  return compact ? t : t.clone(at::MemoryFormat::Contiguous);
}

// torch.save's zip format: <archive>/data.pkl (pickle protocol 2, no type tags, so Python's
// weights-only loader accepts it), <archive>/data/<n> (one record per storage) and
// <archive>/version.
void write_torch_zip(const c10::IValue& root, const ByteSink& sink) {
  std::string pickle;
  torch::jit::Pickler pickler([&](const char* data, size_t size) { pickle.append(data, size); },
                              /*tensor_table=*/nullptr, /*type_renamer=*/nullptr,
                              /*memoized_class_types=*/nullptr, /*get_tensor_id=*/nullptr,
                              /*tag_aggregates=*/false);
  pickler.protocol();
  pickler.pushIValue(root);
  pickler.stop();
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
    sink(static_cast<const char*>(data), size);
    return size;
  });
  torch::jit::writeArchiveAndTensors("data", pickle.data(), pickle.size(), pickler.tensorData(),
                                     writer);
  writer.writeEndOfFile();
}

// The state as a str -> tensor dict, its tensors ready to be written. Errors begin with
// `source`.
c10::Dict<std::string, at::Tensor> weights_dict(const StateDict& state, const std::string& source) {
  c10::Dict<std::string, at::Tensor> dict;
  std::unordered_set<std::string> seen;
  for (const auto& [key, value] : state) {
    if (!seen.insert(key).second)
      throw std::invalid_argument(source + ": duplicate key '" + key + "'");
    dict.insert(key, prepare(value, source + ": weight '" + key + "'"));
  }
  return dict;
}

}  // namespace

// The dict is held twice while it is written (here and in the root value), so the pickler
// memoizes it, as it always has: the files keep their bytes.
void save_weights(const StateDict& state, const std::filesystem::path& path) {
  const auto dict = weights_dict(state, "cannot write '" + path.string() + "'");
  const c10::IValue root(dict);
  write_file_atomically(path, [&](const ByteSink& sink) { write_torch_zip(root, sink); });
}

uint64_t weights_file_bytes(const StateDict& state) {
  const auto dict = weights_dict(state, "weights");
  const c10::IValue root(dict);
  uint64_t bytes = 0;
  write_torch_zip(root, [&](const char*, size_t size) { bytes += size; });
  return bytes;
}

StateDict load_weights(const std::filesystem::path& path, const torch::Device& device) {
  const std::string source = path.string();
  const PyValue value = read_torch_file(path);
  if (!value.is_dict())
    throw std::runtime_error(source + ": expected a dict of str to Tensor, found a " +
                             value.type_name());
  StateDict out;
  out.reserve(value.entries().size());
  for (const auto& [key, tensor] : value.entries()) {
    if (!key.is_str())
      throw std::runtime_error(source + ": expected a dict of str to Tensor, found a key of type " +
                               key.type_name());
    if (!tensor.is_tensor())
      throw std::runtime_error(source + ": expected a dict of str to Tensor, found a " +
                               tensor.type_name() + " under '" + key.as_str() + "'");
    out.emplace_back(key.as_str(), tensor.as_tensor().to(device));
  }
  return out;
}

std::string tensor_to_bytes(const at::Tensor& tensor) {
  std::string out;
  const c10::IValue root(prepare(tensor, "tensor"));
  write_torch_zip(root, [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

at::Tensor tensor_from_bytes(std::string_view bytes, const std::string& source) {
  const PyValue value = read_torch_bytes(bytes, source);
  if (!value.is_tensor())
    throw std::runtime_error(source + ": expected a Tensor, found a " +
                             std::string(value.type_name()));
  return value.as_tensor();
}

}  // namespace varnak::io
