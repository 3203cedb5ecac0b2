/*
 * Forms a channel's update-host URLs and checks that a published manifest is signed by a
 * configured key and not older than the installed release. configured_key turns a channel into its
 * key setting; an empty result means development mode, in which the signature and replay checks
 * both let the manifest pass. Otherwise parse_public_keys decodes the setting,
 * manifest_signing_payload rebuilds the signed bytes and ed25519_verify tries the keys in turn.
 * The status and summary functions use the same lookup and parser, so they report what
 * verification will do. No state is kept between calls.
 */
#include "manifest/channels.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"

namespace dm {
namespace {

// The channels built_signing_keys asks the build for, in the order the summary shows them. A new
// signed channel must be added here, or it gets no setting and runs in development mode.
constexpr std::string_view kKeyedChannels[] = {"int", "gmt", "ptr", "prod"};

// The key setting of a channel; dev is never verified.
std::string_view configured_key(std::string_view channel, const SigningKeys& keys) {
  // Decided before the lookup, so a "DEV" entry in the settings has no effect.
  if (channel == "dev") return {};
  const auto found = keys.settings.find(to_upper_unicode(channel));
  // A missing setting and an empty one look the same to callers. The view points into `keys` and
  // must not outlive it.
  return found == keys.settings.end() ? std::string_view() : std::string_view(found->second);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Leaves out '=', so padding cannot stand among the 43 characters decode_key tests with it.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Only for characters is_hex_digit accepts. Digits sort before letters in ASCII, and 0x20 folds
// upper case to lower: 'F' becomes 'f', then 5 + 10 = 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Four characters give three bytes, less the padding: a signature of 88 characters ending in "=="
// decodes to 66 bytes and is cut to 64.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Exactly the two shapes the configure step accepts, so a key either works everywhere or fails
// the build: 64 hex digits, or 43 base64 characters and "=" whose unused low bits are zero.
std::optional<PublicKey> decode_key(std::string_view key) {
  PublicKey raw{};
  if (key.size() == 64 && std::all_of(key.begin(), key.end(), is_hex_digit)) {
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = static_cast<unsigned char>(hex_value(key[2 * i]) * 16 + hex_value(key[2 * i + 1]));
    return raw;
  }
  // 43 characters carry 258 bits and a key has 256, so the last one's two low bits must be zero.
  // That leaves the base64 values 0, 4, 8 and so on up to 60: "A", "E", "I" ... "8". Without this
  // test several texts would decode to the same key.
  constexpr std::string_view kLastChars = "AEIMQUYcgkosw048";
  if (key.size() != 44 || key[43] != '=' || !std::all_of(key.begin(), key.begin() + 43, is_base64_char) ||
      kLastChars.find(key[42]) == std::string_view::npos)
    return std::nullopt;
  const auto decoded = decode_base64(key);
  // 44 characters with one "=" give 33 - 1 = 32 bytes, the size the copy below relies on.
  if (!decoded || decoded->size() != raw.size()) return std::nullopt;
  std::copy(decoded->begin(), decoded->end(), raw.begin());
  return raw;
}

// Strips spaces and tabs only; a line break stays and makes the key malformed. The result is a
// view into `text`.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string> fingerprints_of(const std::vector<PublicKey>& keys) {
  std::vector<std::string> out;
  for (const PublicKey& key : keys) out.push_back(key_fingerprint(key));
  return out;
}

// False covers a key OpenSSL will not load as well as a signature that does not match, so the
// caller simply goes on to its next key.
bool ed25519_verify(const PublicKey& key, const std::vector<unsigned char>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the whole
  // message in one EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because failures may be 0 or negative, and a negative number would count as
  // true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void log_development_mode(const Manifest& manifest, std::string_view channel) {
  const auto logger = log::get(log::kManifest);
  // An unsigned manifest gets this one line; the hint about building with a key is for signed ones
  // on channels other than dev.
  if (!manifest.signature) {
    logger->warn("Manifest has no signature (ignored for {} channel in development mode)", channel);
    return;
  }
  logger->warn("Signature verification SKIPPED for {} channel - development key in use", channel);
  if (channel != "dev")
    logger->warn("Build with DM_UPDATE_PUBLIC_KEY_{} to enable verification", to_upper_unicode(channel));
}

}  // namespace

std::string channel_host_label(std::string_view channel) {
  return channel == "prod" ? std::string("asset") : fmt::format("asset{}", channel);
}

std::string asset_base_url(std::string_view channel) {
  return fmt::format("{}://{}.{}", build::update_url_scheme(), channel_host_label(channel),
                     build::update_base_domain());
}

std::string manifest_url(std::string_view channel) { return asset_base_url(channel) + "/manifest.json"; }

SigningKeys built_signing_keys() {
  SigningKeys keys;
  for (std::string_view channel : kKeyedChannels) {
    const std::string name = to_upper_unicode(channel);
    // Stored even when empty; configured_key treats that like no entry.
    keys.settings.emplace(name, std::string(build::update_public_key(name)));
  }
  return keys;
}

Status verify_manifest_signature(const Manifest& manifest, std::string_view channel, const SigningKeys& keys) {
  const std::string_view key = configured_key(channel, keys);
  if (key.empty()) {
    log_development_mode(manifest, channel);
    return {};
  }
  return verify_manifest_signature_with_key(manifest, channel, key);
}

Status verify_manifest_signature_with_key(const Manifest& manifest, std::string_view channel, std::string_view keys) {
  // A setting that is present but malformed refuses the manifest; it does not fall back to
  // development mode.
  auto raw_keys = parse_public_keys(keys);
  if (!raw_keys)
    return fail(fmt::format("Invalid manifest signing key configured for {} channel", channel),
                std::move(raw_keys.error()));
  if (!manifest.signature) return fail(fmt::format("Manifest has no signature; the {} channel requires one", channel));
  const std::string failed = fmt::format("Manifest signature verification failed for {} channel", channel);
  const auto signature = decode_base64(*manifest.signature);
  if (!signature || signature->size() != 64) return fail(failed, Error{"the signature is not 64 bytes of base64", {}});
  // Built once, since the signed bytes are the same whichever key is tried.
  const std::string payload = manifest_signing_payload(manifest);
  for (const PublicKey& key : *raw_keys) {
    // One key that does not match is no failure yet: during a key change the manifest may be
    // signed with either the old or the new one.
    if (!ed25519_verify(key, *signature, payload)) continue;
    log::get(log::kManifest)
        ->info("Manifest signature verified for {} channel (key {})", channel, key_fingerprint(key));
    return {};
  }
  return fail(failed,
              Error{fmt::format("no configured key accepts it ({})", fmt::join(fingerprints_of(*raw_keys), ", ")), {}});
}

// All or nothing: one malformed key fails the whole setting, and the error counts keys from 1.
Result<std::vector<PublicKey>> parse_public_keys(std::string_view setting) {
  if (trim_spaces(setting).empty()) return fail("no key given");
  std::vector<PublicKey> keys;
  for (std::size_t start = 0;;) {
    // With no comma left, find gives npos and min turns it into the end of the text, which ends
    // the loop. After a trailing comma one empty piece remains, so "K1," fails at key 2.
    const std::size_t comma = std::min(setting.find(',', start), setting.size());
    const auto key = decode_key(trim_spaces(setting.substr(start, comma - start)));
    if (!key) return fail(fmt::format("key {} is not 32 bytes of base64 or 64 hex digits", keys.size() + 1));
    keys.push_back(*key);
    if (comma == setting.size()) return keys;
    start = comma + 1;
  }
}

std::string public_key_text(const PublicKey& key) {
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence 45.
  unsigned char out[45];
  EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out), 44);
}

// Hashes the decoded key, so the hex and base64 forms of one key share a fingerprint.
std::string key_fingerprint(const PublicKey& key) {
  Sha256 sha;
  sha.update(key.data(), key.size());
  return "SHA256:" + sha.final_hex().substr(0, 16);
}

// The signature cannot cover itself, so it is dropped from a copy and the rest written again.
// Signatures thus depend on the exact bytes of write_manifest: changing its layout or field order
// invalidates those already made.
std::string manifest_signing_payload(const Manifest& manifest) {
  Manifest unsigned_copy = manifest;
  unsigned_copy.signature.reset();
  return write_manifest(unsigned_copy);
}

Status check_manifest_not_replayed(const Manifest& remote, const std::optional<Manifest>& local,
                                   std::string_view channel, const SigningKeys& keys, Timestamp now) {
  // Same lookup as the signature check, so the two are switched on and off together for a channel.
  if (configured_key(channel, keys).empty()) return {};
  return check_published_not_older(remote, local, now);
}

Status check_published_not_older(const Manifest& remote, const std::optional<Manifest>& local, Timestamp now) {
  // Read before the local copy is looked at, so an unreadable time is refused on a first
  // installation too.
  auto remote_time = parse_rfc3339(remote.published_at);
  if (!remote_time)
    return fail(fmt::format("Manifest publication time `{}` cannot be read", remote.published_at),
                std::move(remote_time.error()));
  if (!local) return {};
  // An installation whose copy has no readable time (hand-made, or from an old publisher) cannot
  // be judged; it must not stop updates for good.
  const auto local_time = parse_rfc3339(local->published_at);
  if (!local_time) return {};
  // With the clock at noon on the 1st, an installed time of 11:00 on the 2nd (23 hours ahead)
  // still holds back older manifests; 13:00 on the 2nd (25 hours) does not.
  if (*local_time > now + kPublishedAtFutureMargin) {
    log::get(log::kManifest)
        ->warn(
            "Ignoring the installed release's publication time {}: it lies more than {} hours past this "
            "computer's clock ({}), so it cannot hold back newer releases",
            local->published_at, kPublishedAtFutureMargin.count(), format_rfc3339(now));
    return {};
  }
  // Strictly earlier only: the installed release's own manifest, with an equal time, must pass.
  if (*remote_time < *local_time)
    return fail(fmt::format("Refusing manifest published at {} before the installed release's {}", remote.published_at,
                            local->published_at));
  return {};
}

SigningKeyStatus signing_key_status(std::string_view channel, const SigningKeys& keys) {
  if (channel == "dev") return {false, "dev: verification always skipped", {}};
  const std::string name = to_lower_ascii(channel);
  const std::string_view setting = configured_key(channel, keys);
  if (setting.empty()) return {false, fmt::format("{}: development placeholder (verification disabled)", name), {}};
  const auto parsed = parse_public_keys(setting);
  // Enabled with no fingerprints is how signing_key_summary recognises an invalid setting. A
  // setting that parses yields at least one key, so the two cannot be confused.
  if (!parsed) return {true, fmt::format("{}: invalid key setting (every manifest is refused)", name), {}};
  std::vector<std::string> fingerprints = fingerprints_of(*parsed);
  const std::string count = parsed->size() == 1 ? "Ed25519 key" : fmt::format("{} Ed25519 keys", parsed->size());
  return {true, fmt::format("{}: {} configured (verification enabled): {}", name, count, fmt::join(fingerprints, ", ")),
          fingerprints};
}

std::string signing_key_summary(const SigningKeys& keys) {
  std::vector<std::string> parts;
  for (std::string_view channel : kKeyedChannels) {
    const SigningKeyStatus key = signing_key_status(channel, keys);
    // `enabled` has to be tested first, because a channel in development mode has no fingerprints
    // either.
    const std::string shown = !key.enabled ? "dev placeholder"
                              : key.fingerprints.empty()
                                  ? "invalid key setting"
                                  : fmt::format("configured ({})", fmt::join(key.fingerprints, " "));
    parts.push_back(fmt::format("{}: {}", to_upper_unicode(channel), shown));
  }
  return fmt::format("{}, DEV: always skipped", fmt::join(parts, ", "));
}

}  // namespace dm
