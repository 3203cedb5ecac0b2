/*
 * Blocks access to one file with fanotify permission events, which hold the accessing thread until
 * the gate's own thread replies. The constructor sets the mark and starts that thread; the
 * destructor wakes it through a pipe and joins it before closing the descriptors.
 */
#include "support/file_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace dm::test {

FileGate::FileGate(const std::filesystem::path& file, On on, int nth, std::function<void()> action)
    : action_(std::move(action)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0) return;
  const std::uint64_t mask = on == On::Open ? FAN_OPEN_PERM : FAN_ACCESS_PERM;
  if (::fanotify_mark(fan, FAN_MARK_ADD, mask, AT_FDCWD, file.c_str()) != 0) {
    ::close(fan);
    return;
  }
  // Set only once the mark is in place, because armed() reports it, and before the thread starts,
  // because serve() polls it.
  fan_ = fan;
  thread_ = std::thread([this, nth] { serve(nth); });
}

FileGate::~FileGate() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
  }
  // Closing the group lets any access still waiting pass.
  for (int fd : {fan_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void FileGate::serve(int nth) {
  int seen = 0;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fan_, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (++seen == nth) {
        // The reply follows the action, so the nth access stays blocked meanwhile. The action must
        // not trigger the same event itself: only this thread could answer it.
        action_();
        fired_ = true;
      }
      const fanotify_response allow{event->fd, FAN_ALLOW};
      (void)!::write(fan_, &allow, sizeof allow);
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

}  // namespace dm::test
