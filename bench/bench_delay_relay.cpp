// The propagation delay of a benchmark's shaped link where the kernel has no delaying qdisc: a TCP
// relay that hands every byte on DELAY_MS after it arrived, each way, to UPSTREAM. The rate is the
// kernel's (tbf on the link); the relay holds at most a bounded amount per direction, so a sender
// feels back-pressure as over a real path.
//   bench_delay_relay LISTEN_IP LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT DELAY_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kMaxHeld = 4 * 1024 * 1024;  // per direction, well above the link's delay-bandwidth product

struct Piece {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed
};

// One direction of one connection: a reader queues what arrives, a writer sends it when due.
struct Direction {
  int from = -1;
  int to = -1;
  Clock::duration delay{};
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;
  std::size_t held = 0;
  bool dead = false;  // the writer gave up: nothing more is taken

  void read_loop() {
    std::vector<char> buf(kPiece);
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return held < kMaxHeld || dead; });
      queue.push_back({Clock::now() + delay, n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : ""});
      held += n > 0 ? static_cast<std::size_t>(n) : 0;
      changed.notify_all();
      if (n <= 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty(); });
        piece = std::move(queue.front());
        queue.pop_front();
        held -= piece.bytes.size();
        changed.notify_all();
      }
      std::this_thread::sleep_until(piece.due);
      if (piece.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (std::size_t sent = 0; sent < piece.bytes.size();) {
        const ssize_t n = ::write(to, piece.bytes.data() + sent, piece.bytes.size() - sent);
        if (n <= 0) {
          std::lock_guard lock(mutex);
          dead = true;
          changed.notify_all();
          ::shutdown(from, SHUT_RD);
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
  }
};

sockaddr_in address(const char* ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return addr;
}

void relay(int client, sockaddr_in upstream, Clock::duration delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
    ::close(client);
    ::close(server);
    return;
  }
  const int one = 1;
  for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto up = std::make_unique<Direction>();
  auto down = std::make_unique<Direction>();
  up->from = down->to = client;
  up->to = down->from = server;
  up->delay = down->delay = delay;
  std::thread threads[] = {std::thread([&] { up->read_loop(); }), std::thread([&] { up->write_loop(); }),
                           std::thread([&] { down->read_loop(); }), std::thread([&] { down->write_loop(); })};
  for (auto& thread : threads) thread.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LISTEN_IP LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  const sockaddr_in listen_on = address(argv[1], std::atoi(argv[2]));
  const sockaddr_in upstream = address(argv[3], std::atoi(argv[4]));
  const auto delay = std::chrono::milliseconds(std::atoi(argv[5]));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&listen_on), sizeof listen_on) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(relay, client, upstream, delay).detach();
  }
}
