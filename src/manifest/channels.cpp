#include "manifest/channels.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace dm {
namespace {

constexpr std::string_view kKeyedChannels[] = {"int", "gmt", "ptr", "prod"};

// The key set at build time for a channel; dev is never verified.
std::string_view configured_key(std::string_view channel) {
  if (channel == "dev") return {};
  return build::update_public_key(to_upper_unicode(channel));
}

std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<unsigned char>(value));
  }
  return out;
}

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

std::optional<std::vector<unsigned char>> decode_key(std::string_view key) {
  auto raw = key.size() == 64 ? decode_hex(key) : decode_base64(key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

bool ed25519_verify(const std::vector<unsigned char>& key, const std::vector<unsigned char>& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void log_development_mode(const Manifest& manifest, std::string_view channel) {
  const auto logger = log::get(log::kManifest);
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

Status verify_manifest_signature(const Manifest& manifest, std::string_view channel) {
  const std::string_view key = configured_key(channel);
  if (key.empty()) {
    log_development_mode(manifest, channel);
    return {};
  }
  return verify_manifest_signature_with_key(manifest, channel, key);
}

Status verify_manifest_signature_with_key(const Manifest& manifest, std::string_view channel, std::string_view key) {
  const auto raw_key = decode_key(key);
  if (!raw_key) return fail(fmt::format("Invalid manifest signing key configured for {} channel", channel));
  if (!manifest.signature) return fail(fmt::format("Manifest has no signature; the {} channel requires one", channel));
  const auto signature = decode_base64(*manifest.signature);
  Manifest unsigned_copy = manifest;
  unsigned_copy.signature.reset();
  if (!signature || signature->size() != 64 || !ed25519_verify(*raw_key, *signature, write_manifest(unsigned_copy)))
    return fail(fmt::format("Manifest signature verification failed for {} channel", channel));
  log::get(log::kManifest)->info("Manifest signature verified for {} channel", channel);
  return {};
}

SigningKeyStatus signing_key_status(std::string_view channel) {
  if (channel == "dev") return {false, "dev: verification always skipped"};
  const std::string name = to_lower_ascii(channel);
  if (!configured_key(channel).empty())
    return {true, fmt::format("{}: Ed25519 key configured (verification enabled)", name)};
  return {false, fmt::format("{}: development placeholder (verification disabled)", name)};
}

std::string signing_key_summary() {
  std::vector<std::string> parts;
  for (std::string_view channel : kKeyedChannels) {
    const bool configured = !configured_key(channel).empty();
    parts.push_back(fmt::format("{}: {}", to_upper_unicode(channel), configured ? "configured" : "dev placeholder"));
  }
  return fmt::format("{}, DEV: always skipped", fmt::join(parts, ", "));
}

}  // namespace dm
