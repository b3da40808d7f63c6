// Deliberate faults that the sanitizer configuration must catch; ctest expects each run to be
// stopped with the sanitizer's report, which shows that the instrumentation is active.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "";
  std::vector<char> buffer(16, 'x');
  if (fault == "heap-overflow") {
    volatile size_t index = buffer.size();
    return buffer.data()[index];  // one past the end
  }
  if (fault == "signed-overflow") {
    volatile int big = 2147483647;
    return big + argc;  // int overflow
  }
  return 0;
}
