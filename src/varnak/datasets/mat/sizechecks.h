// The size checks of the reader process: the sizes that a v4 or v5 file's variables declare,
// against the bytes the file can hold, before anything is allocated for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varnak/datasets/mat/matfile.h"

namespace varnak::datasets::detail {

// What the size checks need of one variable of a v4 or v5 file.
struct SizeInfo {
  std::string name;
  MatClass cls = MatClass::Double;
  bool complex = false;
  bool compressed = false;
  uint64_t stored = 0;  // a compressed variable's bytes in the file
  uint64_t count = 1;   // the product of its dimensions
};

// What the size checks need of every variable of a v4 or v5 file, as far as the headers can be
// read.
std::vector<SizeInfo> v4_sizes(int fd, uint64_t file_size);
std::vector<SizeInfo> v5_sizes(int fd, uint64_t file_size);

// The declared sizes against the bytes the file can hold: what is wrong, or "" (the memory the
// data may need added to `budget`).
std::string check_sizes(const std::vector<SizeInfo>& infos, uint64_t file_size, uint64_t& budget);

}  // namespace varnak::datasets::detail
