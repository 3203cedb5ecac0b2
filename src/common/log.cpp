// Placeholder until this module is written.
#include "common/log.hpp"

namespace dm::log {
std::shared_ptr<spdlog::logger> get(std::string_view target) { return std::make_shared<spdlog::logger>(std::string(target)); }
}
