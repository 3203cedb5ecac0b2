#pragma once
// How a front end hears of the work of an update step: the logger its lines go to, its status
// texts and the progress of a transfer. Steps of every level of update/ take one.

#include <functional>
#include <memory>
#include <string_view>

#include "common/log.hpp"
#include "download/download.hpp"

namespace dm {

// The log target a step's lines go to (the front end's own), and, where the front end has them,
// status texts and the progress of a transfer. Each step calls only what is set.
struct StepReporter {
  std::shared_ptr<spdlog::logger> log;
  std::function<void(std::string_view text)> status;
  ProgressFn progress;
  std::function<void()> end_progress;  // once a transfer is over, however it ended

  void say(std::string_view text) const {
    if (status) status(text);
  }
  void report(double fraction) const {
    if (progress) progress(fraction);
  }
  void transfer_over() const {
    if (end_progress) end_progress();
  }
};

}  // namespace dm
