// Weight files: one ordered str -> tensor dict in the zip format of Python's torch.save, which
// `torch.load(path, weights_only=True)` reads with the same keys, order, dtypes, shapes and values.
#pragma once

#include "varnak/io/statedict.h"

#include <c10/core/Device.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnak::io {

// Writes `state` (tensors moved to the CPU; views copied to compact tensors; tensors sharing
// one storage keep sharing it) atomically to `path`. Supported dtypes: float32/64, float16,
// bfloat16, int64/32/16, int8, uint8 and bool; another dtype, an undefined tensor or a duplicate
// key throws std::invalid_argument naming the key; a write failure throws std::runtime_error
// naming the path, and leaves no partial file behind.
void save_weights(const StateDict& state, const std::filesystem::path& path);

// The size in bytes of the file save_weights writes for `state` (which depends only on its keys,
// dtypes and shapes).
uint64_t weights_file_bytes(const StateDict& state);

// Reads a weight file written by save_weights or by Python's torch.save of a state_dict()
// (an OrderedDict) or of a plain str -> tensor dict, keys in file order, every tensor moved to
// `device`. Anything else (a missing, unreadable or corrupt file, a forbidden global, a value
// that is not a str -> tensor dict) throws utils::InputFileError naming the path.
StateDict load_weights(const std::filesystem::path& path, const torch::Device& device);

// Reads the weight file `path` onto `device` (load_weights) and loads it strictly into `module`
// (load_state_dict, `owner` naming the network). A file whose keys or shapes do not fit is
// refused as the file's: "cannot read 'best_model.pth': Error(s) in loading state_dict for
// HyperspectralNet:\n\tMissing key(s) in state_dict: ...".
void load_weights_into(torch::nn::Module& module, const std::filesystem::path& path,
                       const torch::Device& device, const std::string& owner);

// The bytes torch.save writes for one tensor (moved to the CPU, views made compact); the form
// in which the model archive embeds tensors as torch.storage._load_from_bytes(b).
std::string tensor_to_bytes(const at::Tensor& tensor);

// The tensor held by torch.save bytes of one tensor, on the CPU; errors throw
// utils::InputFileError naming `source`.
at::Tensor tensor_from_bytes(std::string_view bytes, const std::string& source);

}  // namespace varnak::io
