// The reader of MATLAB 5 .mat files (compressed or not): one pass over the file's data elements
// that checks each one and takes the values from the bytes it has checked.
//
// After the 128-byte header, a file is a sequence of data elements. An element is a tag (its
// type and byte count, 4 bytes each) followed by its bytes, padded to a multiple of 8; a small
// element packs type and byte count (at most 4) into the tag's first 4 bytes and its bytes into
// the other 4. A variable is a matrix element whose bytes are elements again: the array flags
// (8 bytes: class, complex, logical), the dimensions (int32, or uint32), the name (int8 text, or
// UTF-8 that is ASCII) and, for numeric classes, the real part and then the imaginary part. A
// compressed element holds one matrix element, deflated (zlib); it is inflated to the end of its
// stream, whose checksum must hold. The next element follows 8 + byte count bytes after one.
//
// The layout is read as SciPy's loadmat reads it. A numeric part must hold exactly the bytes
// its dimensions need at the size of its stored type (a double array may be stored as int8,
// say, and is converted as NumPy converts), and nothing may follow the last part in its matrix
// element. Variables of other classes (char, cell, struct, sparse, objects, function handles)
// are listed with their name and dimensions and skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varnak/datasets/mat/matfile.h"

namespace varnak::datasets::detail {

// MATLAB's class numbers, as the array flags give them.
enum MxClass : uint32_t {
  kMxCell = 1,
  kMxStruct = 2,
  kMxObject = 3,
  kMxChar = 4,
  kMxSparse = 5,
  kMxDouble = 6,
  kMxSingle = 7,
  kMxInt8 = 8,
  kMxUInt8 = 9,
  kMxInt16 = 10,
  kMxUInt16 = 11,
  kMxInt32 = 12,
  kMxUInt32 = 13,
  kMxInt64 = 14,
  kMxUInt64 = 15,
  kMxFunction = 16,
  kMxOpaque = 17,  // an object of a class defined with classdef
};

// One variable of a v5 file.
struct V5Variable {
  // A variable without a name (MATLAB's function workspace) is named as SciPy names it,
  // "__function_workspace__".
  std::string name;
  uint32_t mx_class = 0;
  bool complex = false;
  bool logical = false;  // only with class uint8
  // As stored (MATLAB's order); an object of a classdef class is listed with one dimension, 1,
  // as SciPy lists it.
  std::vector<int64_t> dims;
  bool compressed = false;
  // The byte count of the top-level element that holds the variable.
  uint64_t stored = 0;
  // Real numeric (and logical) arrays only, once read: the elements in column-major order, in
  // the class's own type and this machine's byte order (logical: 0 or 1).
  std::vector<unsigned char> data;
};

// The class of a v5 variable: its MATLAB class, logical for a uint8 array marked logical, and
// Object for objects and function handles.
MatClass class_of_v5(const V5Variable& var);

// Whether the file open as `fd` is a v5 file in the other byte order ("MI" in its header).
bool v5_swapped(int fd);

// The variables of the v5 file open as `fd`, without their data, for the size checks before
// anything is read: in file order, up to the first whose header cannot be read (read_v5 says
// why). A compressed variable's stream is inflated only as far as its name.
std::vector<V5Variable> read_v5_headers(int fd, uint64_t file_size);

// Reads every variable of the v5 file open as `fd` in file order, handing each to `sink` as
// soon as it is read (its data may be moved out). Returns why the file cannot be read, in
// words that name the variable ("variable 'cube' holds 64 bytes of data where its dimensions
// need 128 (its compressed stream ends there)", "variable 'gt' has a damaged compressed stream
// (incorrect data check)"), or nothing when every variable was read.
std::optional<std::string> read_v5(int fd, uint64_t file_size,
                                   const std::function<void(V5Variable&)>& sink);

// The `count` values stored as the v5 data type `type` (1 int8 ... 9 double, 12 int64, 13
// uint64), in this machine's byte order, at `src` in the type of the numeric class `mx_class` at
// `dst` (logical: 0 or 1), converted as read_v5 converts them. False when a floating-point value
// has no counterpart in an integer class (NaN, out of range).
bool convert_stored_values(const unsigned char* src, uint64_t count, uint32_t type,
                           uint32_t mx_class, bool logical, unsigned char* dst);

}  // namespace varnak::datasets::detail
