/*
 * Logs after unpacking whether a client is in the install directory, and lists what is there
 * instead when none is.
 */
#include "gui/install_check.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"

namespace dm {

namespace fs = std::filesystem;

std::string list_literal(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_quoted(out, names[i]);
  }
  out += ']';
  return out;
}

void log_post_extraction_check(const fs::path& install_dir) {
  const auto logger = log::get(log::kGui);
  // The bundle is tried first, so a directory holding both reports only the bundle; either one
  // ends the check.
  if (entry_present(install_dir / kAppBundleName)) {
    logger->info("Post-extraction OK: {} found", kAppBundleName);
    return;
  }
  if (entry_present(install_dir / kClientBinaryName)) {
    logger->info("Post-extraction OK: {} binary found (no .app bundle)", kClientBinaryName);
    return;
  }
  logger->warn("Post-extraction WARNING: neither {} nor {} found in {}", kAppBundleName, kClientBinaryName,
               install_dir.string());
  auto entries = list_directory(install_dir, [](const fs::path&) { return true; });
  // The first warning is already logged, so a directory that cannot be listed just loses the
  // second one.
  if (!entries) return;
  std::vector<std::string> names;
  // File names may hold bytes that are not valid UTF-8, hence the lossy conversion before quoting.
  for (const fs::path& entry : *entries) names.push_back(to_utf8_lossy(entry.filename().string()));
  logger->warn("Install dir contents: {}", list_literal(names));
}

}  // namespace dm
