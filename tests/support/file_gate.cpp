/*
 * Holds an open or read in the kernel by withholding the fanotify verdict until the test's action
 * has run. The constructors choose fires_, which picks the access to hold, and arm() sets the mark
 * and starts the thread. That thread runs serve(), answering events in turn until the destructor
 * writes to the stop pipe. If arming fails, no thread starts and accesses pass unhindered.
 */
#include "support/file_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace dm::test {

FileGate::FileGate(const std::filesystem::path& file, On on, int nth, std::function<void()> action)
    : fires_([nth, seen = 0](int) mutable { return ++seen == nth; }), action_(std::move(action)) {
  arm(file, on == On::Open ? FAN_OPEN_PERM : FAN_ACCESS_PERM);
}

FileGate::FileGate(const std::filesystem::path& dir, std::function<bool(std::string_view name)> when,
                   std::function<void()> action)
    : fires_([when = std::move(when), done = false](int event_fd) mutable {
        if (done || event_fd < 0) return false;
        std::error_code ec;
        // The event carries a descriptor, not a name, so the name comes from its /proc link. A
        // failed lookup counts as no match.
        const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event_fd), ec);
        done = !ec && when(opened.filename().string());
        return done;
      }),
      action_(std::move(action)) {
  arm(dir, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD);
}

void FileGate::arm(const std::filesystem::path& path, std::uint64_t mask) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0) return;
  if (::fanotify_mark(fan, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
    ::close(fan);
    return;
  }
  // Set before the thread starts, because serve() reads it.
  fan_ = fan;
  thread_ = std::thread([this] { serve(); });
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

void FileGate::serve() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fan_, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (fires_(event->fd)) {
        // The action must not make the watched access itself: this thread would wait for its own
        // verdict.
        action_();
        fired_ = true;
      }
      const fanotify_response allow{event->fd, FAN_ALLOW};
      (void)!::write(fan_, &allow, sizeof allow);
      // Each event brings its own descriptor, which would otherwise leak.
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

}  // namespace dm::test
