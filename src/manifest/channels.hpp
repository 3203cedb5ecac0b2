#pragma once
// Channels, their update-host URLs and the signing configuration.

#include <string>
#include <string_view>

#include "manifest/manifest.hpp"

namespace dm {

// "asset" for exactly "prod", else "asset" + channel ("assetint", "assetProd").
std::string channel_host_label(std::string_view channel);
// "{scheme}://{label}.{domain}", no trailing slash.
std::string asset_base_url(std::string_view channel);
// asset_base_url + "/manifest.json".
std::string manifest_url(std::string_view channel);

// Runs right after every fetch in the update flows. With no configured key (development mode) it
// only logs its WARN lines and never rejects. With a key (never for dev) the manifest must carry a
// valid signature.
Status verify_manifest_signature(const Manifest& manifest, std::string_view channel);

// The check made with a configured key: `signature` is the base64 Ed25519 signature of the manifest
// as write_manifest writes it without its `signature` field; the key is the 32-byte raw public key
// as 64 hex digits or base64.
Status verify_manifest_signature_with_key(const Manifest& manifest, std::string_view channel, std::string_view key);

struct SigningKeyStatus {
  bool enabled = false;
  std::string text;
};
SigningKeyStatus signing_key_status(std::string_view channel);
// "INT: {}, GMT: {}, PTR: {}, PROD: {}, DEV: always skipped".
std::string signing_key_summary();

}  // namespace dm
