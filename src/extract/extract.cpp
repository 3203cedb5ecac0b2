// Placeholder until this module is written.
#include "extract/extract.hpp"

namespace dm {
std::vector<std::string> tar_arguments(const std::filesystem::path&, const std::filesystem::path&) { return {}; }
Status extract_package(const std::filesystem::path&, const std::filesystem::path&) { return fail("not implemented: extract_package"); }
}
