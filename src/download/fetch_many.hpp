#pragma once
// Fetching many small objects of one host at once (the content store's chunks): several requests
// in flight over connections that are kept and reused, streams multiplexed over one connection
// where the host speaks HTTP/2, a bounded number of connections otherwise. Each body is held in
// memory until it is handed over, so memory is bounded by what is in flight, however many objects
// there are (see max_bytes_in_flight).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "download/http.hpp"

namespace dm {

struct ObjectRequest {
  std::string url;
  // A body longer than this is refused (a store object is never larger than its list says).
  std::uint64_t max_bytes = 0;
};

// Called on the calling thread with the whole body of `index` (status 200: objects are fetched
// whole, never by range), in the order transfers end. An error stops the fetch: transfers in flight
// are abandoned and the error comes back unchanged.
using ObjectBodyFn = std::function<Status(std::size_t index, std::string body)>;
// Called on the calling thread as bodies arrive: the bytes received so far over all objects,
// those of objects that failed and were tried again included.
using FetchProgressFn = std::function<void(std::uint64_t received)>;

// A link is only kept busy when what is asked for at once covers its bandwidth times its round
// trip (some 400 KB at 20 Mbit/s and 160 ms): many requests when objects are small, as many as
// the host takes on one HTTP/2 connection, and a bound on their bytes for memory.
struct FetchManyOptions {
  std::size_t max_in_flight = 128;  // requests at once
  std::size_t max_connections = 8;  // connections to the host at once
  // Tries per object in all (at least one), when the connection fails, the body is cut short or
  // the transfer stalls.
  int attempts = 3;
  // The max_bytes of the requests in flight at most; one request larger than that goes alone.
  std::uint64_t max_bytes_in_flight = 16 << 20;
};

// Fetches every request. Each transfer follows `http`'s rules as http_get does (proxies, CA, stall
// rule, redirects, cancel). A status of 400 or more fails the object at once; a failed
// connection, a cut body or a stall is tried again, `attempts` tries in all; a body longer than
// max_bytes fails it at once. The other objects in flight are abandoned when one fails. Errors:
// "Cannot download {url}" over the cause, "Transfer cancelled", and on_body's.
Status fetch_objects(std::span<const ObjectRequest> requests, const HttpOptions& http, const FetchManyOptions& many,
                     const ObjectBodyFn& on_body, const FetchProgressFn& on_progress = {});

}  // namespace dm
