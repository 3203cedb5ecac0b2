#pragma once
// Release signing keys of the publisher: an Ed25519 private key in a PEM (PKCS#8) file, and the
// signature it puts into a manifest. The updater only ever holds public keys (manifest/channels.hpp).

#include <filesystem>

#include "common/error.hpp"
#include "manifest/channels.hpp"
#include "manifest/manifest.hpp"

namespace dm::tools {

// Creates `key_file` (mode 0600; never over an existing file or through a symbolic link) holding
// a new private key, and returns its public half.
Result<PublicKey> generate_signing_key(const std::filesystem::path& key_file);

// The public half of the private key in `key_file`. Refuses anything but a regular file holding
// an Ed25519 private key in PEM.
Result<PublicKey> signing_public_key(const std::filesystem::path& key_file);

// Sets manifest.signature with the private key in `key_file`, then verifies the result with the
// key's public half through the updater's own check: a key or payload mismatch never leaves here.
Status sign_manifest(Manifest& manifest, const std::filesystem::path& key_file);

}  // namespace dm::tools
