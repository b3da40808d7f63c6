// varnak-matreader FILE.mat: the process in which read_mat parses an untrusted .mat file (see
// matfile.cpp). Linked statically, so that starting it costs well under a millisecond.
#include "varnak/datasets/matfile.h"

#ifdef VARNAK_SANITIZE
// In the sanitizer build: an allocation beyond the reader's address-space limit (a damaged size
// field) must fail as it does in the normal build, with a null pointer that matio reports, not
// end the reader as a sanitizer error.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:allocator_may_return_null=1:halt_on_error=1";
}
// HDF5 (not instrumented) reads past the end of a damaged object header while it decodes its
// messages, as when an attribute is looked up; in the normal build that read ends, if at all,
// in a fault that the reader reports as a damaged file, and so it does here.
extern "C" const char* __asan_default_suppressions() {
  return "interceptor_via_fun:H5O__msg_iterate_real\n";
}
#endif

int main(int argc, char** argv) { return varnak::datasets::detail::run_mat_reader(argc, argv); }
