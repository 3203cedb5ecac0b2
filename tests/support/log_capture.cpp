/*
 * Collects log messages as text lines through an spdlog sink installed for the life of a
 * LogCapture. Capture and sink share ownership of the State, so the sink never writes to freed
 * memory.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "common/log_setup.hpp"

namespace dm::test {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Indexed by spdlog's numeric level, so the order has to follow its enum; critical, the sixth,
    // is shown as ERROR too.
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
    std::string line = std::string(kNames[msg.level]) + " " +
                       std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                       std::string(msg.payload.data(), msg.payload.size());
    // The base class lock only serialises writers; this one also keeps lines() from reading during
    // a push.
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::State> state_;
};

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  log::install(std::make_shared<CaptureSink>(state_), [](const std::string&) { return spdlog::level::debug; });
}

LogCapture::~LogCapture() { log::install(nullptr, nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// Matches a whole line including level and logger name, not a part of one.
bool LogCapture::contains(const std::string& line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace dm::test
