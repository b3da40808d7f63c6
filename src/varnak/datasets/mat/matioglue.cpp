#include "varnak/datasets/mat/matioglue.h"

#include <cstdio>
#include <mutex>

namespace varnak::datasets::detail {

// ----- matio's messages -----
//
// matio reports problems (including the warnings that reveal a truncated file) through its
// logger, whose default prints to stderr. While a write runs, its messages are collected and
// end up in the error that names the file; outside of one they go to stderr.

thread_local std::vector<std::string>* active_messages = nullptr;

namespace {

constexpr int kLogError = 1, kLogCritical = 2, kLogWarning = 4;

void matio_log(int level, char* message) {
  if ((level & (kLogError | kLogCritical | kLogWarning)) == 0) return;
  if (active_messages != nullptr) {
    active_messages->emplace_back(message != nullptr ? message : "");
  } else {
    std::fprintf(stderr, "matio: %s\n", message != nullptr ? message : "");
  }
}

}  // namespace

void install_matio_logger() {
  static std::once_flag installed;
  std::call_once(installed, [] { Mat_LogInitFunc("varnak", matio_log); });
}

}  // namespace varnak::datasets::detail
