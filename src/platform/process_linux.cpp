// Linux facts about the running process.

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "platform/process.hpp"

namespace dm::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// /proc/self/exe names the running image. Once that file has been replaced (a new build renamed
// over it, or unpacked by tar) the kernel appends " (deleted)"; the path the process was started
// from is then the link text without the suffix, as long as a file exists there. A file whose
// real name ends in the suffix is recognised because it is still the running image.
Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(fs_error("Cannot read", "/proc/self/exe", ec));
  std::string text = link.string();
  struct stat running {};
  if (::stat("/proc/self/exe", &running) == 0 && same_file(running, text)) return link;
  if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix)) {
    std::string stripped = text.substr(0, text.size() - kDeletedSuffix.size());
    if (std::filesystem::exists(stripped, ec)) return std::filesystem::path(stripped);
  }
  return link;
}

std::filesystem::path temp_dir() { return choose_temp_dir(std::getenv("TMPDIR"), {}); }

}  // namespace dm::platform
