// Fetches every URL of a list with fetch_objects (bodies kept in memory and dropped, as a caller
// that stages them would after writing), timing the whole fetch and reporting the bytes, the
// objects and the peak resident set size.
//   bench_fetch URL_LIST CA_FILE [MAX_IN_FLIGHT [MAX_CONNECTIONS]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "download/fetch_many.hpp"

using dm::bench::peak_rss_kib;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s URL_LIST CA_FILE [MAX_IN_FLIGHT [MAX_CONNECTIONS]]\n", argv[0]);
    return 2;
  }
  std::vector<dm::ObjectRequest> requests;
  std::ifstream list(argv[1]);
  for (std::string url; std::getline(list, url);) {
    if (!url.empty()) requests.push_back({url, 1 << 20});
  }
  dm::HttpOptions http;
  http.extra_ca_file = argv[2];
  dm::FetchManyOptions many;
  if (argc > 3) many.max_in_flight = std::strtoul(argv[3], nullptr, 10);
  if (argc > 4) many.max_connections = std::strtoul(argv[4], nullptr, 10);

  std::uint64_t bytes = 0;
  std::size_t objects = 0;
  const auto start = std::chrono::steady_clock::now();
  auto done = dm::fetch_objects(requests, http, many, [&](std::size_t, std::string body) -> dm::Status {
    bytes += body.size();
    ++objects;
    return {};
  });
  const double seconds = dm::bench::seconds_since(start);
  if (!done) {
    std::fprintf(stderr, "fetch failed: %s\n", done.error().joined().c_str());
    return 1;
  }
  std::printf("fetch_seconds %.3f\nbytes %llu\nobjects %zu\npeak_rss_kib %ld\n", seconds,
              static_cast<unsigned long long>(bytes), objects, peak_rss_kib());
  return objects == requests.size() ? 0 : 1;
}
