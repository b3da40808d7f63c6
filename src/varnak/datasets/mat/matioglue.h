// matio's glue, for the writer: matio's messages and its handles.
#pragma once

#include <matio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace varnak::datasets::detail {

// The messages of the write that runs on this thread; none outside of one.
extern thread_local std::vector<std::string>* active_messages;

// Collects matio's messages on this thread while it lives.
class MessageCapture {
 public:
  MessageCapture() {
    previous_ = active_messages;
    active_messages = &messages_;
  }
  ~MessageCapture() { active_messages = previous_; }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  bool empty() const { return messages_.empty(); }
  // " (first message; second message)" or "". Of the HDF5 layer's multi-line error stacks
  // only the last "minor:" line is kept (e.g. "File has been truncated").
  std::string detail() const {
    std::vector<std::string> parts;
    for (const std::string& message : messages_) {
      std::string part = message.substr(0, message.find('\n'));
      const auto minor = message.rfind("minor:");
      if (minor != std::string::npos) {
        part = message.substr(minor + 6);
        part = part.substr(0, part.find('\n'));
        part.erase(0, part.find_first_not_of(' '));
      }
      if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    }
    std::string text;
    for (size_t i = 0; i < parts.size() && i < 3; ++i) text += (i > 0 ? "; " : "") + parts[i];
    return text.empty() ? "" : " (" + text + ")";
  }

 private:
  std::vector<std::string> messages_;
  std::vector<std::string>* previous_ = nullptr;
};

struct MatCloser {
  void operator()(mat_t* mat) const { Mat_Close(mat); }
};
struct VarFreer {
  void operator()(matvar_t* var) const { Mat_VarFree(var); }
};
using MatHandle = std::unique_ptr<mat_t, MatCloser>;
using VarHandle = std::unique_ptr<matvar_t, VarFreer>;

// Sends matio's messages to the running write's MessageCapture (once per process).
void install_matio_logger();

}  // namespace varnak::datasets::detail
