// Placeholder until this module is written.
#include "main/update_flow.hpp"

namespace dm {
Result<int> run_check(std::string_view, const std::filesystem::path&, bool) { return fail("not implemented: check"); }
Status run_update(std::string_view, const std::filesystem::path&, UpdateState&, const std::filesystem::path&, bool, bool) { return fail("not implemented: update"); }
Status sync_asset_bundle(const Manifest&, std::string_view, const std::filesystem::path&, bool) { return fail("not implemented: assets"); }
}
