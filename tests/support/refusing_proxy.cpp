/*
 * Answers connections on a loopback port with a fixed 407 reply, one after another on a single
 * background thread. For each one the thread reads the request head, stores it under the mutex and
 * only then replies, so a client that has seen the refusal finds its head in heads(). The
 * destructor shuts the listener down and joins the thread before Impl is released.
 */
#include "support/refusing_proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace dm::test {
namespace {

constexpr std::string_view kRefusal =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"duskmere test proxy\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// The request head: everything up to the blank line (or what came before the peer stopped).
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  // The whole text is searched again after each read, because the blank line may be split between
  // two of them.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Without a blank line find gives npos, and substr then returns all that was read.
  return head.substr(0, head.find("\r\n\r\n"));
}

}  // namespace

struct RefusingProxy::Impl {
  UniqueFd listener;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> heads;

  void serve() {
    for (;;) {
      UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
      if (!peer.is_open()) return;  // shut down
      std::string head = read_head(peer.get());
      {
        std::lock_guard lock(mutex);
        heads.push_back(std::move(head));
      }
      (void)write_all(peer.get(), kRefusal.data(), kRefusal.size());
      ::shutdown(peer.get(), SHUT_WR);
    }
  }
};

RefusingProxy::RefusingProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  const int fd = impl_->listener.get();
  // The port in addr is still 0, so bind lets the kernel choose a free one and getsockname reads
  // it back for url().
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ADD_FAILURE() << "the refusing proxy cannot listen on 127.0.0.1";
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins
  // first.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RefusingProxy::~RefusingProxy() {
  // Wakes the blocked accept, which then fails and ends the thread.
  ::shutdown(impl_->listener.get(), SHUT_RDWR);
  // There is no thread to join when the constructor returned early.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RefusingProxy::url(std::string_view userinfo) const {
  if (userinfo.empty()) return fmt::format("http://127.0.0.1:{}", impl_->port);
  return fmt::format("http://{}@127.0.0.1:{}", userinfo, impl_->port);
}

std::vector<std::string> RefusingProxy::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace dm::test
