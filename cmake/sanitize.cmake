# The sanitizer configuration: AddressSanitizer and UndefinedBehaviorSanitizer over our own code
# (LibTorch itself is not instrumented), for the readers of untrusted files and their tests.
#
#   cmake -S . -B build-asan -G Ninja -DVARNAK_SANITIZE=ON -DVARNAK_BUILD_BENCH=OFF
#   cmake --build build-asan --target sanitize_tests && (cd build-asan && ctest --output-on-failure)
#
# In this configuration every varnak library is compiled with the sanitizers, and only the test
# programs listed below are defined (with two canaries that prove the sanitizers are active), so
# ctest runs exactly these. To put another test program under the sanitizers, add its target
# name (test_<name> of its varnak_test line) to VARNAK_SANITIZE_TESTS: one line.
option(VARNAK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(VARNAK_SANITIZE_TESTS
  test_io        # restricted unpickler, weight files
  test_archive   # model archive: broken and hostile files, mutation fuzz test
  test_matfile          # .mat reader: valid files
  test_matfile_hostile  # .mat reader: oversized, damaged and mutated files
  test_blockcache       # the CPU allocator's buffer cache
  test_models           # networks, with the hand-written convolution kernels
)

if(VARNAK_SANITIZE)
  set(VARNAK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${VARNAK_SANITIZE_FLAGS} -g)
  add_link_options(${VARNAK_SANITIZE_FLAGS})
endif()
