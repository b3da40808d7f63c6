// varnak-matreader FILE.mat: the process in which read_mat parses an untrusted .mat file (see
// readerprocess.cpp). Linked statically, so that starting it costs well under a millisecond.
#include "varnak/datasets/mat/matfile.h"

#ifdef VARNAK_SANITIZE
#include <sanitizer/common_interface_defs.h>

#include <csignal>

#include "varnak/datasets/mat/v73reader.h"

// In the sanitizer build: an allocation beyond the reader's address-space limit (a damaged size
// field) must fail as it does in the normal build, with a null pointer that the readers report, not
// end the reader as a sanitizer error.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:allocator_may_return_null=1:halt_on_error=1";
}
// HDF5 (not instrumented) reads past the end of a damaged object header while it decodes its
// messages, as when an attribute is looked up; in the normal build that read ends, if at all,
// in a fault that the reader reports as a damaged file, and so it does here. Likewise HDF5
// copies between overlapping ranges when a damaged global heap gives a variable-length string
// (a class name) a length or offset that reaches into the next object: in the normal build the
// name read is garbage, which is no class name, or the copy faults.
extern "C" const char* __asan_default_suppressions() {
  return "interceptor_via_fun:H5O__msg_iterate_real\n"
         "interceptor_via_fun:H5HG_read\n";
}
// A copy of terabytes (a damaged size there) stops the sanitizer's own range check rather than
// faulting: end with the fault, as the normal build does, so that the file is reported as
// damaged. A stop anywhere else stays the sanitizer's.
void end_as_a_fault_in_hdf5() {
  if (!varnak::datasets::detail::reading_global_heap()) return;
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
}
#endif

int main(int argc, char** argv) {
#ifdef VARNAK_SANITIZE
  __sanitizer_set_death_callback(end_as_a_fault_in_hdf5);
#endif
  return varnak::datasets::detail::run_mat_reader(argc, argv);
}
