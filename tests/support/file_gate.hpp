#pragma once
// Holds another thread's or process's access to one file in the kernel (fanotify permission
// events) while the test changes the file system, so code without hooks can be interleaved with a
// change at an exact point: "the base shrinks once the apply has opened it".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

namespace dm::test {

class FileGate {
 public:
  enum class On { Open, Read };
  // The `nth` open or read of `file` (1 = the first) waits until `action` has run on the gate's
  // own thread; every other access passes. armed() is false when the system refuses (fanotify
  // permission events need root).
  FileGate(const std::filesystem::path& file, On on, int nth, std::function<void()> action);
  // The first open of an entry directly in `dir` whose name `when` accepts (a file being created
  // included: it exists by then) waits until `action` has run; every other open passes.
  FileGate(const std::filesystem::path& dir, std::function<bool(std::string_view name)> when,
           std::function<void()> action);
  ~FileGate();
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;
  bool armed() const { return fan_ >= 0; }
  bool fired() const { return fired_; }

 private:
  void arm(const std::filesystem::path& path, std::uint64_t mask);
  void serve();

  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::function<bool(int event_fd)> fires_;  // whether this access is the one held; true once at most
  std::function<void()> action_;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

}  // namespace dm::test
