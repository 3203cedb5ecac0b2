/*
 * Runs a real nginx on a loopback port for a test and reads back what it logged. start() picks a
 * free port and hands it to start_on(), which writes the configuration, launches the process and
 * waits until it answers or exits. A port lost to another program leads to a new attempt, while
 * other failures are returned with nginx's own output. The configuration, logs and temporary paths
 * share the work directory, and access_log() relies on the log format that config_text() writes.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just found free; another program may take it before nginx binds it, which
// start() notices and answers with another port.
Result<int> free_loopback_port() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(errno_error("Cannot create a socket", "127.0.0.1", errno));
  sockaddr_in addr = loopback(0);
  // Port 0 in the bind lets the kernel choose; getsockname then overwrites addr with the port it
  // chose.
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return tl::unexpected(errno_error("Cannot bind a free port on", "127.0.0.1", errno));
  return ntohs(addr.sin_port);
}

// True means that something listens on the port, not that it is nginx, so start_on() also checks
// that its process is alive.
bool accepts_connections(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopback(port);
  return fd.get() >= 0 && connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The quotes keep a path with spaces together as one argument of its directive.
std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

// The channel's files as README's "Hosting a channel" recommends serving them: the manifest is
// revalidated on every request, packages and assets (a new release gets new file names) are
// cached for good. nginx answers Range requests on static files with 206 by itself.
// The listen parameters of every server block: plain HTTP, or TLS offering HTTP/2.
std::string listen_on(int port, bool tls) { return fmt::format("127.0.0.1:{}{}", port, tls ? " ssl http2" : ""); }

std::string server_block(const NginxSite& site, const std::string& listen, std::uint64_t whole_file_rate) {
  // nginx sees $http_range as empty when the request has no Range header. With a rate of 65536 the
  // line becomes: if ($http_range = "") { set $limit_rate 65536; }. It goes into "location /", so
  // the manifest, which has an exact-match location of its own, is not paced.
  const std::string pacing =
      whole_file_rate == 0 ? ""
                           : fmt::format("      if ($http_range = \"\") {{ set $limit_rate {}; }}\n", whole_file_rate);
  return fmt::format(
      "  server {{\n"
      "    listen {};\n"
      "    server_name {};\n"
      "    root {};\n"
      "    location = /manifest.json {{ add_header Cache-Control \"no-cache\" always; }}\n"
      "    location / {{\n"
      "      add_header Cache-Control \"public, max-age=31536000, immutable\" always;\n"
      "{}"
      "    }}\n"
      "  }}\n",
      listen, site.host_name, quoted(site.root), pacing);
}

std::string config_text(const NginxOptions& options, int port) {
  const fs::path& dir = options.work_dir;
  // Without a daemon or master, the process started by start_on() is nginx itself, so ending that
  // one process ends the server. The order of the log_format fields must stay the same as the
  // order in which access_log() extracts them.
  std::string text = fmt::format(
      "daemon off;\n"
      "master_process off;\n"
      "pid {};\n"
      "lock_file {};\n"
      "error_log {} info;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  default_type application/octet-stream;\n"
      "  log_format channel '$status $host $uri $body_bytes_sent $http_range $connection $server_protocol';\n"
      "  access_log {} channel;\n",
      quoted(dir / "nginx.pid"), quoted(dir / "nginx.lock"), quoted(dir / "error.log"), quoted(dir / "access.log"));
  // nginx creates these at start-up; their defaults under /var/lib are not writable by a player.
  for (std::string_view kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    text += fmt::format("  {}_temp_path {};\n", kind, quoted(dir / "temp" / kind));
  if (options.tls) {
    // One file holds the certificate followed by its key, so both directives name it. It must
    // exist before nginx reads the configuration.
    const fs::path pem = dir / "server.pem";
    write_file(pem, test_pki().server_pem);
    text += fmt::format("  ssl_certificate {0};\n  ssl_certificate_key {0};\n", quoted(pem));
  }
  // All server blocks share this address and port, which leaves the host name to decide between
  // them.
  const std::string listen = listen_on(port, options.tls);
  for (const NginxSite& site : options.sites) text += server_block(site, listen, options.whole_file_rate);
  // Every other host name: nothing.
  text += fmt::format("  server {{ listen {} default_server; return 404; }}\n}}\n", listen);
  return text;
}

}  // namespace

fs::path nginx_binary() {
  // Looked up by full path first, since /usr/sbin is often not on an ordinary user's PATH.
  if (access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  return platform::find_in_path("nginx").value_or(fs::path());
}

Nginx::Nginx(NginxOptions options) : options_(std::move(options)) {}

Nginx::~Nginx() { stop(); }

Result<int> Nginx::start() {
  std::error_code ec;
  fs::create_directories(options_.work_dir / "temp", ec);
  if (ec) return tl::unexpected(fs_error("Cannot create", (options_.work_dir / "temp").string(), ec));
  // Only a taken port uses up an attempt and goes round again. port_ is set on success alone, so
  // proxy_url() is of use only after start() has returned a port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    DM_TRY_ASSIGN(const int port, free_loopback_port());
    DM_TRY_ASSIGN(const bool started, start_on(port));
    if (started) return port_ = port;
  }
  return fail("nginx found no free port:\n" + error_log());
}

Result<bool> Nginx::start_on(int port) {
  const fs::path config = options_.work_dir / "nginx.conf";
  write_file(config, config_text(options_, port));
  // The search below must not find "Address already in use" left in the log by an earlier attempt.
  fs::remove(options_.work_dir / "error.log");
  const fs::path output = options_.work_dir / "nginx.out";
  // The -e option sends messages from before the configuration is read to the same log, where a
  // failed start can be explained.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{nginx_binary().string(), "-p", options_.work_dir.string() + "/", "-e",
                               (options_.work_dir / "error.log").string(), "-c", config.string()},
      EnvMap{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, output);
  // Watching for the exit as well ends the wait early when nginx gives up, for example on a bad
  // configuration.
  wait_until([&] { return process_->exited() || accepts_connections(port); });
  // Both checks are needed: if another program took the port, it may accept the connection
  // although nginx has exited.
  if (!process_->exited() && accepts_connections(port)) return true;
  const std::string log = error_log();
  process_.reset();
  // nginx logs this text when its bind fails; false tells start() to try another port.
  if (log.find("Address already in use") != std::string::npos) return false;
  return fail(fmt::format("nginx did not start on 127.0.0.1:{}:\n{}{}", port, read_file(output), log));
}

void Nginx::stop() { process_.reset(); }

std::string Nginx::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<AccessLogEntry> Nginx::access_log() const {
  std::vector<AccessLogEntry> entries;
  std::istringstream lines(read_file(options_.work_dir / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    AccessLogEntry entry;
    // A line "206 a.test /x.zst 500 bytes=100- 3 HTTP/1.1" gives status 206, 500 body bytes and
    // connection 3. An absent Range header is logged as "-", which keeps the later fields in
    // place.
    fields >> entry.status >> entry.host >> entry.path >> entry.body_bytes >> entry.range >> entry.connection >>
        entry.protocol;
    // A line too short or with a malformed number is left out. A missing log reads as empty text
    // and gives no entries.
    if (fields) entries.push_back(std::move(entry));
  }
  return entries;
}

std::string Nginx::error_log() const { return read_file(options_.work_dir / "error.log"); }

}  // namespace dm::test
