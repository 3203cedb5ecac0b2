#pragma once
// Captures what the target loggers emit while it lives, as "LEVEL target: message" lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dm::test {

class LogCapture {
 public:
  LogCapture();   // routes every target to the capture at level debug
  ~LogCapture();  // discards log output again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "WARN dm_updater::manifest: text".
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dm::test
