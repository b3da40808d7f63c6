// The data elements of a MATLAB 5 .mat file, followed from their tags: what the reader process
// checks before matio reads a file. matio trusts a numeric variable's data to be as long as its
// dimensions need and takes whatever follows a shorter element (the next variable's bytes, say)
// as values; the walk here finds such a variable first.
//
// After the 128-byte header, a file is a sequence of data elements. An element is a tag (its
// type and byte count, 4 bytes each) followed by its bytes, padded to a multiple of 8; a small
// element packs type and byte count (at most 4) into the tag's first 4 bytes and its bytes into
// the other 4. A variable is a matrix element whose bytes are elements again: the array flags
// (class, complex, logical), the dimensions, the name and, for numeric classes, the real part
// and then the imaginary part. A compressed element holds one matrix element, deflated (zlib).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnak::datasets::detail {

// A top-level matrix element, or a compressed one: where its tag is and its byte count.
struct MatElement {
  bool compressed = false;
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

struct MatElements {
  bool swapped = false;  // the file's numbers are in the other byte order
  std::vector<MatElement> list;
};

// The matrix and compressed elements of the file open as `fd` (others are passed over). The
// list ends where the layout cannot be followed; it is empty when there is no v5 header.
MatElements read_mat_elements(int fd, uint64_t file_size);

// A numeric variable's part that holds fewer bytes than its dimensions need, at the size of the
// type its elements are stored as (a double array may be stored as bytes).
struct ShortData {
  std::string name;
  bool imaginary = false;
  uint64_t held = 0;
  uint64_t needed = 0;
};

// The short part of the variable in `element`, if any. Nothing for every other element: one
// whose data are complete, one that is not a numeric array (char, cell, struct, sparse, ...),
// and one that cannot be followed to its data (truncated, an undecodable stream, an unknown
// element type), which matio reports itself. A compressed element is inflated as far as its
// data's tags, in small steps and without storing the data.
std::optional<ShortData> find_short_data(int fd, uint64_t file_size, bool swapped,
                                         const MatElement& element);

}  // namespace varnak::datasets::detail
