// dm-update-host: serves a release directory on 127.0.0.1 until interrupted.
//   dm-update-host --root DIR [--port N] [--domain duskmere.test] [--rate BYTES_PER_SECOND]
//                  [--access-log FILE]
// Prints the port it listens on as the first line of standard output. With --access-log, writes
// one line per request when it stops: "{status} {body bytes sent} {path}".

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/build_info.hpp"
#include "update_host.hpp"

namespace {

int write_access_log(const std::string& path, const std::vector<dm::tools::HostRequest>& requests) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return 1;
  for (const auto& r : requests) fmt::print(out, "{} {} {}\n", r.status, r.bytes_sent, r.path);
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local update host for development and tests (loopback only)", "dm-update-host"};
  dm::tools::HostOptions options;
  options.domain = std::string(dm::build::update_base_domain());
  int port = 0;
  app.add_option("--root", options.root, "Directory to serve (channel subdirectories optional)")->required();
  app.add_option("--port", port, "Port on 127.0.0.1; 0 picks a free one");
  app.add_option("--domain", options.domain, "Base domain of the asset<channel> host names");
  app.add_option("--rate", options.bytes_per_second, "Pace bodies to this many bytes per second (0: unlimited)");
  std::string access_log;
  app.add_option("--access-log", access_log, "Write the requests served to this file when stopped");
  CLI11_PARSE(app, argc, argv);

  // Block the stop signals before the server threads start so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dm::tools::UpdateHost host(options);
  dm::Result<int> bound = host.start(port);
  if (!bound) {
    fmt::print(stderr, "{}", dm::format_error_report(bound.error()));
    return 1;
  }
  fmt::print("{}\n", *bound);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  host.stop();
  return access_log.empty() ? 0 : write_access_log(access_log, host.requests());
}
