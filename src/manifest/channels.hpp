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
// only logs its WARN lines and never rejects.
Status verify_manifest_signature(const Manifest& manifest, std::string_view channel);

struct SigningKeyStatus {
  bool enabled = false;
  std::string text;
};
SigningKeyStatus signing_key_status(std::string_view channel);
// "INT: {}, GMT: {}, PTR: {}, PROD: {}, DEV: always skipped".
std::string signing_key_summary();

}  // namespace dm
