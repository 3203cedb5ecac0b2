// Placeholder until this module is written.
#include "self_update/self_update.hpp"

namespace dm {
Status self_update(const std::filesystem::path&) { return fail("not implemented: self_update"); }
Result<std::string> hash_file(const std::filesystem::path&) { return fail("not implemented: hash_file"); }
Status replace_running_executable(const std::filesystem::path&) { return fail("not implemented: replace_running_executable"); }
}
