/*
 * Tells the updater's own names from a release's by folding a name and comparing it with the
 * header's lists and temporary-name prefixes, and builds the default install path under the home
 * directory.
 */
#include "install/layout.hpp"

#include <cstdlib>
#include <string>

#include "common/utf8.hpp"

namespace dm {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return "/tmp";
  return home;
}

bool is_reserved_name(std::string_view name) {
  const std::string folded = fold_file_name(name);
  // Only the input is folded, so an entry added to the list must already be in folded form or it
  // never matches.
  for (std::string_view reserved : kReservedNames) {
    if (folded == reserved) return true;
  }
  return folded.starts_with(std::string(kStateFileName) + ".tmp") ||
         folded.starts_with(std::string(kInstallationIdName) + ".tmp") ||
         folded.starts_with(std::string(kFileRecordName) + ".tmp");
}

bool is_updater_entry_name(std::string_view name) {
  const std::string folded = fold_file_name(name);
  for (std::string_view own : kUpdaterEntryNames) {
    if (folded == own) return true;
  }
  // is_reserved_name folds for itself, while is_updater_temporary compares the bytes it gets, so
  // it needs the folded name: ".DM-Delta-1" matches only as ".dm-delta-1".
  return is_reserved_name(name) || is_updater_temporary(folded);
}

bool is_updater_temporary(std::string_view name) {
  return name.starts_with(kDeltaTempPrefix) || name.starts_with(std::string(kManifestFileName) + ".tmp-") ||
         name.starts_with(std::string(kFileListCopyName) + ".tmp-") ||
         name.starts_with(std::string(kAssetBundleMetaName) + ".tmp-");
}

std::filesystem::path default_install_dir(std::string_view channel) {
  return home_dir() / "Library" / "Application Support" / "Duskmere" / std::string(channel);
}

}  // namespace dm
