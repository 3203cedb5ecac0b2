#pragma once
// The check the worker makes after unpacking: is the client where the launch will look for it?

#include <filesystem>
#include <string>
#include <vector>

namespace dm {

// The names as a list literal: ["a", "b \"c\""], each quoted as a JSON string ('"', '\' and
// control characters escaped by a backslash).
std::string list_literal(const std::vector<std::string>& names);

// Logs that the client was found, or two warnings (the second one lists the install directory).
// Never fails: a missing client shows up as the launch's error.
void log_post_extraction_check(const std::filesystem::path& install_dir);

}  // namespace dm
