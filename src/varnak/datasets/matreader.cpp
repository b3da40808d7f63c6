// varnak-matreader FILE.mat: the process in which read_mat parses an untrusted .mat file (see
// matfile.cpp). Linked statically, so that starting it costs well under a millisecond.
#include "varnak/datasets/matfile.h"

int main(int argc, char** argv) { return varnak::datasets::detail::run_mat_reader(argc, argv); }
