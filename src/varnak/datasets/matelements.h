// The data elements of a MATLAB 5 .mat file, followed from their tags: what the reader process
// checks before matio reads a file. matio trusts a numeric variable's data to be where and as
// long as its tags say: it takes whatever follows a shorter element (the next variable's bytes,
// say) as values, leaves zeros where a compressed stream ends early and reads nothing (leaving
// zeros or stale memory) for data stored as a type that is not numeric. The walk here finds such
// a variable first.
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

// The top-level elements of the file open as `fd`, stepped over as matio steps over them: the
// next tag follows 8 + byte count bytes after one (MATLAB and SciPy pad a matrix element's
// bytes to a multiple of 8, and leave a compressed one unpadded). Like matio, the list ends at
// the first element that is neither a matrix nor a compressed one; it is empty when there is
// no v5 header.
MatElements read_mat_elements(int fd, uint64_t file_size);

// Why the numeric variable in `element` cannot be read as its dimensions need, in words that
// name it ("variable 'cube' holds 64 bytes of data where its dimensions need 128", "variable
// 'cube' stores its data as type 8, which is not a numeric type"); nothing when each part is
// there in full, and for a variable that is not a numeric array (char, cell, struct, sparse,
// ...) or whose array flags cannot be read. A part is measured at the size of the type its
// elements are stored as (a double array may be stored as bytes).
//
// A compressed element is inflated in small steps, without storing the data. With
// `inflate_data` false, its data are taken to be as long as their tags say (the imaginary part
// is still reached through the real one); with it true, they are inflated to their end, which
// takes as long as matio's own read and finds a stream that ends before them.
std::optional<std::string> find_unreadable_data(int fd, uint64_t file_size, bool swapped,
                                                const MatElement& element, bool inflate_data);

}  // namespace varnak::datasets::detail
