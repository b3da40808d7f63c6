// The reader of MATLAB 7.3 .mat files: HDF5 files whose top-level objects are the variables.
// It checks every object of the file, then reads each variable from what it has checked,
// through the HDF5 library alone.
//
// A variable is a dataset or a group with a MATLAB_class attribute (a fixed-length string,
// NUL-terminated, NUL-padded or space-padded, or a variable-length one as h5py writes a Python
// str). A numeric or logical variable is a dataset whose dimensions are MATLAB's in reverse
// order; its values are read in the type they are stored as and converted to the class as the
// v5 reader converts them. A value that an integer class cannot hold (NaN, out of range) is
// refused. A chunked dataset's chunks must have the dataset's rank and, unfiltered, exactly the
// bytes of a chunk; chunks never written read as the dataset's fill value. An empty array is a
// list of its dimensions marked MATLAB_empty. Cells, structs, sparse matrices, text, objects and
// objects without a MATLAB_class are listed with their shape and no data. The file's own groups
// "#refs#" (the contents of cells) and "#subsystem#" are not variables.
#pragma once

#include "varnak/datasets/mat/matfile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnak::datasets::detail {

// Reads the v7.3 file `path`. Every object is checked first, once however many links lead to
// it, in a walk whose work grows with the links and objects of the file: a dataset that declares
// more data than its storage can hold (times deflate's expansion when it is filtered; chunks
// never written count against the file's size times that expansion, and so does a dataset read
// again as another variable), whose chunks do not fit its dataspace, whose chunks or data lie
// outside the file or in bytes that other chunks or data claim too, that keeps its data outside
// the file (external raw storage, a virtual dataset) or that is marked empty without holding an
// empty array's dimensions, an attribute read as one number (MATLAB_empty, MATLAB_global,
// MATLAB_int_decode, MATLAB_sparse) that holds none or several, a link to another file (at the
// end of soft links too: they are followed one link at a time, and nothing outside the file is
// opened), a file divided into more chunks in all than are looked up, and a variable name longer
// than the reader's answer carries. Then `checked` receives what the data may need in memory, and
// `sink` each variable in alphabetical order: its name, shape, class, and for a real numeric
// variable its elements in column-major order in the class's type (the pointer is valid during
// the call). Returns why the file cannot be read, naming the variable where there is one, or
// nothing when every variable was read.
std::optional<std::string> read_v73(
    const std::string& path, const std::function<void(uint64_t budget)>& checked,
    const std::function<void(const MatArray& array, const unsigned char* data)>& sink);

// Whether HDF5 is reading a variable-length value from a global heap in this process just now.
// A damaged heap can make it copy far past its buffers there; the sanitizer build's reader,
// whose checks of such a copy stop it, then ends as the normal build's reader does when that
// copy faults.
bool reading_global_heap();

}  // namespace varnak::datasets::detail
