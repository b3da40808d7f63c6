// Raw tensor files shared with the Python oracles: the C++ side writes inputs as flat binary
// files (numpy.fromfile reads them), the oracle writes its results the same way.
#pragma once

#include <torch/torch.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace varnak::testing {

// The tensor's elements in row-major order, native byte order, nothing else.
void write_raw(const std::filesystem::path& path, const torch::Tensor& t);

// A raw file as a tensor of the given shape and type; a size that does not fit is a test
// failure (the tensor then holds what there was).
torch::Tensor read_raw(const std::filesystem::path& path, const std::vector<int64_t>& shape,
                       torch::ScalarType type);

// What reference_nets.TensorDump wrote into `dir`: the tensors named in manifest.txt, in its
// order (float32 or int64).
std::vector<std::pair<std::string, torch::Tensor>> read_tensor_dump(
    const std::filesystem::path& dir);

// A raw file as a vector of T (as many whole elements as it holds).
template <typename T>
std::vector<T> read_binary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<T> v(static_cast<size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

}  // namespace varnak::testing
