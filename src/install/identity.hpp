#pragma once
// The installation's identity: 128 random bits as 32 lower-case hex digits in
// .dm-installation-id. It only gives each installation a stable place in a release's rollout, so
// it is made once and kept: never backed up, restored or taken from a package (a reserved name).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm {

// Whether `text` is an identity as written here: exactly 32 lower-case hex digits.
bool is_installation_id(std::string_view text);

// A new identity from the system's cryptographic random source.
std::string new_installation_id();

struct InstallationId {
  std::string id;
  // How it came about: read from the file, or made now because the file was missing or malformed.
  enum class Origin { Read, Created, Replaced } origin = Origin::Read;
  // Made now but not saved: the run may not write (it does not hold the lock), or the write failed
  // (`save_error`). The next run makes another one.
  bool unsaved = false;
  std::optional<Error> save_error;
};

// The identity in `install_dir`. A missing or malformed file is replaced by a new identity,
// written atomically when `may_save` (only a run holding the install directory's lock may write it).
InstallationId load_installation_id(const std::filesystem::path& install_dir, bool may_save);

}  // namespace dm
