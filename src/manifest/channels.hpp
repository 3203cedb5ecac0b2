#pragma once
// Channels, their update-host URLs and the signing configuration.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rfc3339.hpp"
#include "manifest/manifest.hpp"

namespace dm {

// "asset" for exactly "prod", else "asset" + channel ("assetint", "assetProd").
std::string channel_host_label(std::string_view channel);
// "{scheme}://{label}.{domain}", no trailing slash.
std::string asset_base_url(std::string_view channel);
// asset_base_url + "/manifest.json".
std::string manifest_url(std::string_view channel);

// A raw Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;

// A key setting (DM_UPDATE_PUBLIC_KEY_{CHANNEL}): one or more public keys separated by commas,
// spaces around them ignored; each is the raw key as 64 hex digits or 44 characters of base64.
// Several keys let a channel move to a new key: manifests signed with any of them verify.
// "key {n} is not 32 bytes of base64 or 64 hex digits" for a malformed one; empty text is an error.
Result<std::vector<PublicKey>> parse_public_keys(std::string_view setting);
// The key as 44 characters of base64, the form the publisher prints.
std::string public_key_text(const PublicKey& key);
// "SHA256:" and the first 16 hex digits of SHA-256 over the raw key: names a key without showing it.
std::string key_fingerprint(const PublicKey& key);

// The bytes a signature covers: write_manifest of the manifest without its `signature`.
std::string manifest_signing_payload(const Manifest& manifest);

// The key settings (see parse_public_keys) of the channels whose manifests must be signed, by the
// channel's name in upper case ("INT", "PROD"). A channel without a setting, or with an empty one,
// is in development mode; dev always is. The entry point reads them once from the build settings
// (built_signing_keys) and hands them to the update steps, so the steps run as well with others.
struct SigningKeys {
  std::map<std::string, std::string, std::less<>> settings;
};
// The settings this binary was built with: DM_UPDATE_PUBLIC_KEY_{INT,GMT,PTR,PROD}.
SigningKeys built_signing_keys();

// Runs right after every fetch in the update flows. With no configured key (development mode) it
// only logs its WARN lines and never rejects. With a key (never for dev) the manifest must carry a
// valid signature.
Status verify_manifest_signature(const Manifest& manifest, std::string_view channel, const SigningKeys& keys);

// The check made with a configured key setting (see parse_public_keys): `signature` is the base64
// Ed25519 signature of manifest_signing_payload, and it verifies when any of the keys accepts it.
Status verify_manifest_signature_with_key(const Manifest& manifest, std::string_view channel, std::string_view keys);

// How far past this computer's clock an installed release's publication time may lie and still
// hold back older manifests. Players' clocks run wrong by hours (a wrong time zone, a clock set by
// hand), so a release published a moment ago can seem to come from the future; a time a day or more
// ahead is a publisher's mistake (a mistyped year), and holding to it would refuse every honest
// release until that date comes.
inline constexpr std::chrono::hours kPublishedAtFutureMargin{24};

// Refuses a signed channel's manifest published before the installed one, so that an older signed
// release served again cannot take the installation back: "Refusing manifest published at {remote}
// before the installed release's {local}". A no-op in development mode (no configured key).
Status check_manifest_not_replayed(const Manifest& remote, const std::optional<Manifest>& local,
                                   std::string_view channel, const SigningKeys& keys, Timestamp now);
// The comparison itself, whatever the channel: equal or later times pass, and so does a missing
// local copy or one whose published_at does not parse; a remote time that does not parse fails.
// An installed time more than kPublishedAtFutureMargin past `now` is no floor: it is skipped with
// a WARN line.
Status check_published_not_older(const Manifest& remote, const std::optional<Manifest>& local, Timestamp now);

struct SigningKeyStatus {
  bool enabled = false;
  std::string text;
  std::vector<std::string> fingerprints;  // key_fingerprint of each configured key
};
SigningKeyStatus signing_key_status(std::string_view channel, const SigningKeys& keys);
// "INT: {}, GMT: {}, PTR: {}, PROD: {}, DEV: always skipped"; a keyed channel shows
// "configured (SHA256:… SHA256:…)".
std::string signing_key_summary(const SigningKeys& keys);

}  // namespace dm
