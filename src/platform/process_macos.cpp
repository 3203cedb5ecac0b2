// macOS facts about the running process, and its writes to pipes.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/process.hpp"

namespace dm::platform {

// The path as dyld recorded it at launch; not canonicalised (it may name a symbolic link).
Result<std::filesystem::path> current_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("_NSGetExecutablePath failed");
  return std::filesystem::path(buf.data());
}

std::filesystem::path temp_dir() {
  char buf[1024];
  const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  return choose_temp_dir(std::getenv("TMPDIR"), n > 0 && n <= sizeof buf ? std::string_view(buf) : "");
}

void widen_pipe(int /*fd*/) {}

// The flag belongs to the open file, so setting it on every call keeps this free of state.
ssize_t write_to_pipe(int fd, const void* data, std::size_t size) {
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
  return ::write(fd, data, size);
}

}  // namespace dm::platform
