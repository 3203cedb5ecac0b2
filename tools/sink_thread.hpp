#pragma once
// Handing bytes to a consumer that runs on a thread of its own, a bounded number of buffers ahead:
// a stream's producer and the steps that consume it (compressing, writing, hashing) then run side
// by side rather than one after another.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace dm::tools {

class SinkThread {
 public:
  using Sink = std::function<Status(std::string_view)>;
  // Starts the thread that hands what is added to `sink`, in order, in pieces of about `piece`
  // bytes, while at most `pieces` of them wait.
  explicit SinkThread(Sink sink, std::size_t piece = 1u << 20, std::size_t pieces = 8);
  // Stops the thread, dropping what has not been consumed unless finish() was called.
  ~SinkThread();
  SinkThread(const SinkThread&) = delete;
  SinkThread& operator=(const SinkThread&) = delete;

  // Copies `bytes` for the sink; waits while the pieces ahead are full. Once the sink failed, its
  // error (and nothing is copied).
  Status add(std::string_view bytes);
  // Waits until the sink has consumed everything added; its first error otherwise.
  Status finish();

 private:
  Status push(bool last);
  void run();

  Sink sink_;
  std::size_t piece_;
  std::size_t pieces_;
  std::string filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  bool closed_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace dm::tools
