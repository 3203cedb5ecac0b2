#include "download/fetch_many.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "download/easy_transfer.hpp"

namespace dm {
namespace {

// How long one wait for network activity lasts at most: the cancel flag is looked at this often.
constexpr int kPollMilliseconds = 50;
constexpr long kReceiveBufferSize = 64 * 1024;

// One request in flight: an easy handle kept for the whole fetch and pointed at one object after
// another, and the body of the object it is fetching.
struct Slot {
  std::unique_ptr<EasyTransfer> transfer;
  std::size_t index = 0;
  std::string body;
  HttpResponseFn on_response;
  HttpBodyFn on_body;
  bool busy = false;
};

// The multi handle and the slots added to it. Their connections live in the cache the process's
// handles share (see configure_handle), so the fetch goes on on the connection an earlier request
// opened and leaves its own for the next. Going away abandons whatever is still in flight.
class Fetch {
 public:
  Fetch() : multi_((init_curl_once(), curl_multi_init())) {}
  ~Fetch() {
    for (Slot& slot : slots_) {
      if (slot.busy) curl_multi_remove_handle(multi_, slot.transfer->handle());
    }
    slots_.clear();  // easy handles go before the multi handle
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  CURLM* multi() const { return multi_; }
  std::deque<Slot>& slots() { return slots_; }

 private:
  CURLM* multi_;
  std::deque<Slot> slots_;  // a deque: the callbacks keep pointers to their slot
};

Status check_multi(CURLMcode code, std::string_view what) {
  if (code == CURLM_OK) return {};
  return fail(fmt::format("{}: {}", what, curl_multi_strerror(code)));
}

Status configure_multi(CURLM* multi, const FetchManyOptions& many) {
  DM_TRY(check_multi(curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX),
                     "Failed to set CURLMOPT_PIPELINING"));
  const long connections = static_cast<long>(std::max<std::size_t>(many.max_connections, 1));
  DM_TRY(check_multi(curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections),
                     "Failed to set CURLMOPT_MAX_HOST_CONNECTIONS"));
  return check_multi(curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections),
                     "Failed to set CURLMOPT_MAX_TOTAL_CONNECTIONS");
}

// HTTP/2 where TLS offers it; a new request waits for a connection being set up rather than
// opening another one, so that it can share the connection when the host turns out to speak h2.
// Objects are small and many handles are open at once: a smaller receive buffer each keeps the
// fixed cost of a fetch well below that of the bodies in flight.
Status configure_sharing(CURL* handle) {
  if (curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferSize) != CURLE_OK)
    return fail("Failed to set CURLOPT_HTTP_VERSION, CURLOPT_PIPEWAIT and CURLOPT_BUFFERSIZE");
  return {};
}

Status refused_body(std::uint64_t max_bytes) {
  return fail(fmt::format("The response is larger than the {} bytes expected", max_bytes));
}

class Fetcher {
 public:
  Fetcher(std::span<const ObjectRequest> requests, const HttpOptions& http, const FetchManyOptions& many,
          const ObjectBodyFn& on_body, const FetchProgressFn& on_progress)
      : requests_(requests),
        http_(http),
        many_(many),
        on_body_(on_body),
        on_progress_(on_progress),
        tries_(requests.size(), 0) {
    for (std::size_t i = 0; i < requests.size(); ++i) pending_.push_back(i);
  }

  Status run() {
    if (fetch_.multi() == nullptr) return fail("Failed to create an HTTP client");
    DM_TRY(configure_multi(fetch_.multi(), many_));
    const std::size_t slots = std::min(std::max<std::size_t>(many_.max_in_flight, 1), requests_.size());
    for (std::size_t i = 0; i < slots; ++i) DM_TRY(add_slot());
    DM_TRY(start_idle());
    while (in_flight_ > 0) {
      if (cancelled()) return fail("Transfer cancelled");
      int running = 0;
      DM_TRY(check_multi(curl_multi_perform(fetch_.multi(), &running), "HTTP transfer failed"));
      DM_TRY(collect_finished());
      report_progress();
      if (in_flight_ > 0)
        DM_TRY(check_multi(curl_multi_poll(fetch_.multi(), nullptr, 0, kPollMilliseconds, nullptr),
                           "HTTP transfer failed"));
    }
    return {};
  }

 private:
  bool cancelled() const { return http_.cancel != nullptr && http_.cancel->load(); }

  Status add_slot() {
    DM_TRY_ASSIGN(std::unique_ptr<EasyTransfer> transfer, EasyTransfer::create(http_));
    DM_TRY(configure_sharing(transfer->handle()));
    DM_TRY(transfer->time_stalls_from_request());
    Slot& slot = fetch_.slots().emplace_back();
    slot.transfer = std::move(transfer);
    slot.on_response = [](const HttpResponse& response) -> Status {
      if (response.status != 200) return fail(fmt::format("Unexpected HTTP status: {}", response.status));
      return {};
    };
    slot.on_body = [this, &slot](std::span<const char> data) -> Status {
      received_ += data.size();
      if (slot.body.size() + data.size() > requests_[slot.index].max_bytes)
        return refused_body(requests_[slot.index].max_bytes);
      slot.body.append(data.data(), data.size());
      return {};
    };
    return {};
  }

  // Points idle slots at pending objects while the bytes in flight leave room for the next one.
  Status start_idle() {
    for (Slot& slot : fetch_.slots()) {
      if (slot.busy) continue;
      DM_TRY(start_next(slot));
      if (!slot.busy) break;
    }
    return {};
  }

  // Points the slot at the next pending object, if any and if it fits in the bytes in flight.
  Status start_next(Slot& slot) {
    if (pending_.empty()) return {};
    const std::uint64_t bytes = requests_[pending_.front()].max_bytes;
    if (in_flight_ > 0 && bytes_in_flight_ + bytes > many_.max_bytes_in_flight) return {};
    slot.index = pending_.front();
    pending_.pop_front();
    slot.body.clear();
    ++tries_[slot.index];
    DM_TRY(
        slot.transfer->prepare(HttpRequest{requests_[slot.index].url, std::nullopt}, slot.on_response, slot.on_body));
    DM_TRY(check_multi(curl_multi_add_handle(fetch_.multi(), slot.transfer->handle()), "Failed to start a request"));
    slot.busy = true;
    ++in_flight_;
    bytes_in_flight_ += bytes;
    return {};
  }

  Status collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(fetch_.multi(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = find_slot(message->easy_handle);
      if (slot == nullptr) continue;
      const CURLcode code = message->data.result;  // the message is gone once the handle is removed
      curl_multi_remove_handle(fetch_.multi(), slot->transfer->handle());
      slot->busy = false;
      --in_flight_;
      bytes_in_flight_ -= requests_[slot->index].max_bytes;
      DM_TRY(finished(*slot, code));
      DM_TRY(start_idle());
    }
    return {};
  }

  Slot* find_slot(CURL* handle) {
    for (Slot& slot : fetch_.slots()) {
      if (slot.transfer->handle() == handle) return &slot;
    }
    return nullptr;
  }

  // Hands the body over, queues the object again, or fails the fetch.
  Status finished(Slot& slot, CURLcode code) {
    auto done = slot.transfer->finish(code);
    if (done) {
      report_progress();
      return on_body_(slot.index, std::exchange(slot.body, {}));
    }
    if (cancelled()) return fail("Transfer cancelled");
    if (slot.transfer->worth_retrying() && tries_[slot.index] < std::max(many_.attempts, 1)) {
      pending_.push_front(slot.index);
      return {};
    }
    return fail(fmt::format("Cannot download {}", requests_[slot.index].url), std::move(done.error().error));
  }

  void report_progress() {
    if (!on_progress_ || received_ == reported_) return;
    reported_ = received_;
    on_progress_(received_);
  }

  std::span<const ObjectRequest> requests_;
  const HttpOptions& http_;
  const FetchManyOptions& many_;
  const ObjectBodyFn& on_body_;
  const FetchProgressFn& on_progress_;
  std::vector<int> tries_;  // per object
  std::deque<std::size_t> pending_;
  std::size_t in_flight_ = 0;
  std::uint64_t bytes_in_flight_ = 0;  // the max_bytes of the requests in flight
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
  Fetch fetch_;  // last: goes first, while the callbacks' captures are still there
};

}  // namespace

Status fetch_objects(std::span<const ObjectRequest> requests, const HttpOptions& http, const FetchManyOptions& many,
                     const ObjectBodyFn& on_body, const FetchProgressFn& on_progress) {
  if (requests.empty()) return {};
  return Fetcher(requests, http, many, on_body, on_progress).run();
}

}  // namespace dm
