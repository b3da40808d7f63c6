/*
 * Moves tensors to and from headerless binary files, so shape and type have to come from
 * elsewhere: from the caller, or from the manifest that read_tensor_dump parses before handing
 * each file to read_raw.
 */
#include "support/tensorfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "support/testsupport.h"

namespace varnak::testing {

void write_raw(const fs::path& path, const torch::Tensor& t) {
  // A transposed or sliced tensor has strides; this lays its elements out in row-major order
  // before the bytes are copied.
  const torch::Tensor c = t.contiguous();
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(c.data_ptr()), static_cast<std::streamsize>(c.nbytes()));
}

torch::Tensor read_raw(const fs::path& path, const std::vector<int64_t>& shape,
                       torch::ScalarType type) {
  const std::string bytes = read_text(path);
  torch::Tensor t = torch::empty(shape, type);
  EXPECT_EQ(bytes.size(), t.nbytes()) << path;
  // EXPECT_EQ does not return, so the smaller size bounds the copy.
  std::memcpy(t.data_ptr(), bytes.data(), std::min(bytes.size(), t.nbytes()));
  return t;
}

std::vector<std::pair<std::string, torch::Tensor>> read_tensor_dump(const fs::path& dir) {
  std::vector<std::pair<std::string, torch::Tensor>> entries;
  std::istringstream manifest(read_text(dir / "manifest.txt"));
  std::string line;
  // The line index names the file: the first line describes 0.bin.
  for (size_t i = 0; std::getline(manifest, line); ++i) {
    std::istringstream fields(line);
    std::string name, dtype, dims;
    std::getline(fields, name, '\t');
    std::getline(fields, dtype, '\t');
    std::getline(fields, dims, '\t');
    std::vector<int64_t> shape;
    std::istringstream dim_list(dims);
    // "2,3" gives {2, 3}; an empty field gives a scalar's shape.
    for (std::string d; std::getline(dim_list, d, ',');) shape.push_back(std::stoll(d));
    SCOPED_TRACE(name + " " + dtype);
    entries.emplace_back(name, read_raw(dir / (std::to_string(i) + ".bin"), shape,
                                        dtype == "int64" ? torch::kLong : torch::kFloat));
  }
  return entries;
}

}  // namespace varnak::testing
