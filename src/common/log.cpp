/*
 * Keeps one process-wide list of loggers, each created when its name is first requested, together
 * with the sink and level function they share. Both entry points take the same mutex and go
 * through configure, so a logger fetched before install ends up with the same settings as one
 * fetched after it.
 */
#include "common/log.hpp"

#include <mutex>

#include "common/log_setup.hpp"

namespace dm::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;  // empty: discard everything
  LevelFn level_of;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void configure(spdlog::logger& logger, const Registry& reg) {
  logger.sinks() = reg.sinks;
  // Calling an empty std::function would throw, so without a level function the logger is off.
  const auto level = reg.level_of ? reg.level_of(logger.name()) : spdlog::level::off;
  logger.set_level(reg.sinks.empty() ? spdlog::level::off : level);
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& logger : reg.loggers) {
    if (logger->name() == target) return logger;
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target));
  configure(*logger, reg);
  reg.loggers.push_back(logger);
  return logger;
}

void install(spdlog::sink_ptr sink, LevelFn level_of) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sinks.clear();
  if (sink) reg.sinks.push_back(std::move(sink));
  reg.level_of = std::move(level_of);
  for (const auto& logger : reg.loggers) configure(*logger, reg);
}

}  // namespace dm::log
