#pragma once

#include <string_view>

namespace trelvanix::platform::runtime {

// A thread's name as `ps -T`, top and debuggers show it. The kernel keeps 15
// bytes of it, so a longer name does not build rather than show cut.
class ThreadName {
 public:
  static constexpr size_t kMaxLength = 15;

  consteval ThreadName(const char* name) : name_(name) {
    if (std::string_view(name).size() > kMaxLength) throw "a thread name keeps 15 bytes";
  }
  const char* c_str() const { return name_; }

 private:
  const char* name_;
};

// Names the calling thread (threads it starts later inherit the name).
void name_current_thread(ThreadName name);

}  // namespace trelvanix::platform::runtime
