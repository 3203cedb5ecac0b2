#pragma once
// A release's file list: fetching it from the host, and the copy of it the install directory
// keeps beside manifest.json (written, read back, trusted only when it is the list named).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "update/step_reporter.hpp"

namespace dm {

// A release's file list as the host serves it: its bytes (what the install directory keeps beside
// manifest.json) and what they decode to.
struct FetchedFileList {
  std::string encoded;
  FileList list;
};

// Downloads the file list `manifest` names into .staging (its url by the package's path rules),
// checks its size and SHA-256, decodes it and checks that it is the list of the manifest's
// version and fits the installation (check_list_against_install); the staged file is removed
// either way. nullopt when the release has no file list.
// Errors: "Cannot fetch the file list of {version}" over the reason.
Result<std::optional<FetchedFileList>> fetch_file_list(const Manifest& manifest, std::string_view channel,
                                                       const std::filesystem::path& install_dir,
                                                       const StepReporter& reporter, const HttpOptions& options);

// The file list `manifest` names, read from the host into memory (nothing is written), checked as
// fetch_file_list checks it: for a run that only looks (check). nullopt when the release has none.
// Errors: "Cannot fetch the file list of {version}" over the reason.
Result<std::optional<FileList>> read_published_file_list(const Manifest& manifest, std::string_view channel,
                                                         const std::filesystem::path& install_dir,
                                                         const HttpOptions& options);

// The list copy in the install directory becomes `list`, written whole and flushed; without one
// (a release without a file list) an old copy is removed. Both front ends call it once `pending`
// is saved and before save_local_manifest, so the local manifest never names a release whose list
// the copy is not (a run cut short between the two leaves a copy that verify does not trust).
Status save_file_list_copy(const std::optional<FetchedFileList>& list, const std::filesystem::path& install_dir);

// The list copy in the install directory when it is the list `local` names (its SHA-256, its
// version) and fits the installation (check_list_against_install); nullopt otherwise. Reads only.
std::optional<FetchedFileList> read_file_list_copy(const std::filesystem::path& install_dir, const Manifest& local);

// read_file_list_copy for the local manifest copy: the list of the release the installation
// holds, when the copy beside it is that list; nullopt when either cannot be read (a local copy
// that cannot be read now was readable when the update decided: there is nothing to compare).
// Only the decoded list: its bytes are released once decompressed.
std::optional<FileList> read_installed_list_copy(const std::filesystem::path& install_dir);

}  // namespace dm
