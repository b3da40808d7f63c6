// The HDF5 side of MATLAB 7.3 .mat files: what the reader process checks before matio reads such
// a file, and how it reads the variables through matio. matio believes what a file's HDF5
// objects declare: a dataset's storage (in the file, in an external file, or in the datasets
// of a virtual one), an empty-array marker (it takes the dataset's values as the dimensions of
// an array without data) and the single numbers it reads from attributes. The checks here
// refuse what would make it load values that are not there.
#pragma once

#include <matio.h>

#include <cstdint>
#include <map>
#include <string>

namespace varnak::datasets::detail {

// The MATLAB_class text of the file's top-level variables, as HDF5 stores it (a fixed-length
// string NUL-terminated, NUL-padded or space-padded).
using Hdf5ClassNames = std::map<std::string, std::string>;

// Checks every object of the v7.3 file `path`: a dataset that declares more data than its
// storage can hold (times deflate's expansion when it is filtered), that keeps its data
// outside the file (external raw storage, a virtual dataset) or that is marked empty
// (MATLAB_empty) without holding an empty array's dimensions, and an attribute that matio
// reads as one number (MATLAB_empty, MATLAB_global, MATLAB_int_decode, MATLAB_sparse) and that
// holds none or several. Returns what is wrong, naming the variable, or ""; adds what the data
// may need in memory to `budget` and the variables' class names to `classes`. What HDF5
// cannot open here is left to matio to report.
std::string check_v73(const std::string& path, uint64_t& budget, Hdf5ClassNames& classes);

// The next variable of a v7.3 file with its data, as Mat_VarReadNext reads it, except that its
// class is taken from the whole of the text in `classes`: matio reads a class name that fills
// its string to the last byte without that byte ("doubl" for a NUL-padded "double", which
// h5py writes), and would load the variable without data or a logical one as uint8.
matvar_t* read_next_v73(mat_t* mat, const Hdf5ClassNames& classes);

}  // namespace varnak::datasets::detail
