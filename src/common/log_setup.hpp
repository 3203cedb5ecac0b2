#pragma once
// Installing the output of the target loggers; only the entry point's logging set-up uses this.

#include <functional>
#include <string>

#include <spdlog/common.h>

namespace dm::log {

using LevelFn = std::function<spdlog::level::level_enum(const std::string& target)>;

// Routes every target logger (existing and future) to `sink` with the level `level_of` gives it.
// A null sink discards everything.
void install(spdlog::sink_ptr sink, LevelFn level_of);

}  // namespace dm::log
