/*
 * Builds archives for tests in two ways. make_package runs tar and then zstd through run_ok, with
 * an uncompressed file beside the output that it removes at the end. ustar_archive lays out the
 * bytes itself, a 512-byte header per member and then any padded content.
 */
#include "support/package_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"
#include "platform/process.hpp"

namespace dm::test {

namespace fs = std::filesystem;

void run_ok(const std::vector<std::string>& argv) {
  auto result = platform::run_process(argv);
  ASSERT_TRUE(result.has_value()) << argv[0] << ": " << result.error().joined();
  ASSERT_TRUE(result->exited && result->exit_code == 0) << argv[0] << " failed: " << result->stderr_text;
}

void make_tar(const fs::path& parent, const std::string& top, const fs::path& out) {
  run_ok({"tar", "--xattrs", "-cf", out.string(), "-C", parent.string(), top});
}

void zstd_compress(const fs::path& in, const fs::path& out) {
  run_ok({"zstd", "-q", "-f", in.string(), "-o", out.string()});
}

void make_package(const fs::path& parent, const std::string& top, const fs::path& out) {
  const fs::path tar = out.string() + ".tmp.tar";
  make_tar(parent, top, tar);
  zstd_compress(tar, out);
  fs::remove(tar);
}

namespace {

void put_octal(char* field, std::size_t width, unsigned long value) {
  // Gives width - 1 zero-padded digits and a NUL: 0644 in a field of 8 becomes "0000644".
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

std::string header(const TarMember& m) {
  char h[512] = {};
  std::strncpy(h, m.name.c_str(), 100);
  put_octal(h + 100, 8, m.type == '5' ? 0755 : 0644);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, m.type == '0' ? m.content.size() : 0);
  put_octal(h + 136, 12, 0);
  h[156] = m.type;
  std::strncpy(h + 157, m.link.c_str(), 100);
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so this must follow the other fields. Six
  // digits and a NUL then overwrite seven of them.
  std::memset(h + 148, ' ', 8);
  unsigned long sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06lo", sum);
  return std::string(h, sizeof h);
}

}  // namespace

std::string ustar_archive(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    out += header(m);
    if (m.type != '0') continue;
    out += m.content;
    // Fills up the last 512-byte block: 700 bytes get 324 zeros, and the outer modulo keeps 1024
    // bytes from getting 512 more.
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::vector<std::string> tree_listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory follows links, so a link to a directory is listed only through the second test.
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dm::test
