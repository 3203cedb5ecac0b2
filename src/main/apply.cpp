// Placeholder until this module is written.
#include "main/apply.hpp"

namespace dm {
Result<std::vector<std::filesystem::path>> find_staged_packages(const std::filesystem::path&) { return fail("not implemented: find_staged_packages"); }
Status copy_dir_recursive(const std::filesystem::path&, const std::filesystem::path&, std::span<const std::string_view>) { return fail("not implemented: copy_dir_recursive"); }
Status apply_update(const std::filesystem::path&, const std::filesystem::path&, UpdateState&, const std::filesystem::path&, const std::optional<std::filesystem::path>&) { return fail("not implemented: apply"); }
Status install_package(const std::filesystem::path&, const std::filesystem::path&) { return fail("not implemented: install"); }
}
