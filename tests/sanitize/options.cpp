// Run-time settings of the sanitizers, built into every test program of the sanitizer
// configuration (so the programs behave the same under ctest and when run by hand).
//
// LibTorch is not instrumented and keeps allocations alive until exit (thread pools, registries),
// so leak reports would be about it, not about us: leak detection is off. Everything else stops
// the program at the first error with a non-zero exit status.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_string_checks=1:"
         "detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
