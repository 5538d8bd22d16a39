/*
 * Appends timestamped lines to a log file that is opened and closed again for each line, so no
 * handle or state is kept between calls.
 */
#include "lib/runtime_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/known_folders.hpp"

namespace trelvanix::lib {

std::string format_runtime_log_line(int64_t seconds, uint32_t nanoseconds, std::string_view text) {
  unsigned __int128 ms = 0;
  // A time before 1970 is written as 0. Otherwise 1 second and 234567890 nanoseconds give 1000 +
  // 234, so the line starts with "[1234] ".
  if (seconds >= 0) {
    ms = static_cast<unsigned __int128>(seconds) * 1000 + nanoseconds / 1000000;
  }
  // 128-bit to decimal.
  std::string digits;
  // The digits come out last first, hence the insertion at the front; do-while makes zero yield
  // "0" instead of nothing.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  } while (ms != 0);
  std::string line;
  line.reserve(digits.size() + text.size() + 4);
  line += '[';
  line += digits;
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

void write_runtime_log(std::string_view text) {
  auto data = platform::user_data_folder();
  if (!data) return;
  std::filesystem::path folder = *data / "Trelvanix";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  std::filesystem::path file = folder / "trelvanix-runtime.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = format_runtime_log_line(now.tv_sec, static_cast<uint32_t>(now.tv_nsec), text);
  // One write per line: O_APPEND keeps concurrent lines whole.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace trelvanix::lib
