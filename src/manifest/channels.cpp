// Placeholder until this module is written.
#include "manifest/channels.hpp"

namespace dm {
std::string channel_host_label(std::string_view) { return {}; }
std::string asset_base_url(std::string_view) { return {}; }
std::string manifest_url(std::string_view) { return {}; }
Status verify_manifest_signature(const Manifest&, std::string_view) { return {}; }
SigningKeyStatus signing_key_status(std::string_view) { return {}; }
std::string signing_key_summary() { return {}; }
}
