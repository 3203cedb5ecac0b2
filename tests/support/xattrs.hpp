#pragma once
// Extended attributes in tests: the temporary directory may sit on a file system without them.

#include <filesystem>
#include <string>
#include <string_view>

namespace dm::test {

// Sets the attribute `name` (a "user." one) on `path`. Returns "" when set; returns why not when the
// file system takes no such attributes, for the test to skip with (GTEST_SKIP() << why). Any other
// failure fails the test and returns "".
std::string set_xattr_or_why_not(const std::filesystem::path& path, const char* name, std::string_view value);

}  // namespace dm::test
