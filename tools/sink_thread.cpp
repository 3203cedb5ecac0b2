/*
 * Bytes collect in filling_, which only the producer's side touches; push moves it to waiting_,
 * and run takes pieces from there for the sink. One condition variable announces room, new pieces
 * and the end alike. finish closes the queue and waits for done_, so add must not follow it.
 */
#include "sink_thread.hpp"

#include <utility>

namespace dm::tools {

SinkThread::SinkThread(Sink sink, std::size_t piece, std::size_t pieces)
    : sink_(std::move(sink)), piece_(piece), pieces_(pieces), thread_([this] { run(); }) {
  filling_.reserve(piece_);
}

SinkThread::~SinkThread() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    // An error makes run leave its loop with pieces still waiting; after a successful finish it
    // has no effect.
    if (!error_) error_ = Error{"stopped", {}};
  }
  changed_.notify_all();
  thread_.join();
}

void SinkThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
    if (waiting_.empty() || error_) break;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    // The sink runs unlocked so that the producer can queue more pieces meanwhile.
    lock.unlock();
    Status taken = sink_(piece);
    lock.lock();
    if (!taken && !error_) error_ = std::move(taken.error());
  }
  done_ = true;
  changed_.notify_all();
}

Status SinkThread::push(bool last) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < pieces_ || error_; });
  if (error_) return tl::unexpected(*error_);
  if (!filling_.empty()) waiting_.push_back(std::exchange(filling_, {}));
  closed_ = last;
  changed_.notify_all();
  if (!last) {
    lock.unlock();
    filling_.reserve(piece_);
  }
  return {};
}

Status SinkThread::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), piece_ - filling_.size());
    filling_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.size() == piece_) DM_TRY(push(false));
  }
  return {};
}

Status SinkThread::finish() {
  DM_TRY(push(true));
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
  if (error_) return tl::unexpected(*error_);
  return {};
}

}  // namespace dm::tools
