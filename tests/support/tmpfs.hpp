#pragma once
// A small file system of its own, to run into a full disk for real.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dm::test {

// A tmpfs of `size` (as mount takes it: "1m", "512k") mounted over `dir` for the lifetime of this
// object; mounted() is false when the system refuses (not root, no mount rights in a container).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::filesystem::path& dir, std::string_view size);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Takes the free space of the file system holding `dir` down to `left` bytes, as another program
// writing there would (a file "filler" in `dir`).
void fill_leaving(const std::filesystem::path& dir, std::uint64_t left);

}  // namespace dm::test
