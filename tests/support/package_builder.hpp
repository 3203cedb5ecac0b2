#pragma once
// Packages for installation tests: .tar.zst files built with the system tar and zstd, and raw tar
// members written by hand for archives no well-behaved tar would produce.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dm::test {

// Runs argv (PATH lookup, no shell) and fails the test unless it exits with 0.
void run_ok(const std::vector<std::string>& argv);

// A tar of parent/`top` (members top/...), extended attributes included.
void make_tar(const std::filesystem::path& parent, const std::string& top, const std::filesystem::path& out);
// zstd-compresses `in` into `out`.
void zstd_compress(const std::filesystem::path& in, const std::filesystem::path& out);
// make_tar + zstd_compress.
void make_package(const std::filesystem::path& parent, const std::string& top, const std::filesystem::path& out);

// One ustar member: type '0' file with `content`, '2' symbolic link to `link`, '5' directory.
struct TarMember {
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
};
// The bytes of a tar archive holding exactly these members, end blocks included.
std::string ustar_archive(const std::vector<TarMember>& members);

// Every regular file and link below `root`, as paths relative to it, sorted.
std::vector<std::string> tree_listing(const std::filesystem::path& root);

}  // namespace dm::test
