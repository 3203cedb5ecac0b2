#pragma once
// One libcurl easy handle set up by the rules every request of this folder follows (proxies from
// the environment, the extra CA, redirects, protocols, connect time-out, the stall rule, cancel),
// and how a transfer on it ended. http_get runs one request on it; fetch_objects keeps several in
// a multi handle and points each at one request after another. Every handle of the process shares
// one cache of connections, TLS sessions and name look-ups, so requests one after another to the
// same host go on one connection.
// Only the download folder's own sources include this header.

#include <curl/curl.h>

#include <array>
#include <memory>

#include "download/http.hpp"

namespace dm {

struct EasyState;  // what the callbacks of a transfer have seen so far
class CurlShare;   // the connections, TLS sessions and name look-ups handles share

// libcurl's global set-up, done once per process before the first handle of any kind.
void init_curl_once();

class EasyTransfer {
 public:
  // A handle with every setting that holds for all its requests (the CA bundle is read here once).
  static tl::expected<std::unique_ptr<EasyTransfer>, Error> create(const HttpOptions& options);
  ~EasyTransfer();
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;

  // Points the handle at `request`, with the proxy the environment gives for its URL, and starts
  // the stall clock. The callbacks (kept by reference until the transfer ends) are called from
  // within libcurl as the response arrives; an error from one aborts the transfer.
  Status prepare(const HttpRequest& request, const HttpResponseFn& on_response, const HttpBodyFn& on_body);
  CURL* handle() const { return handle_; }
  // From now on, the stall rule's clock starts when the request goes out on a connection, not
  // when the transfer is prepared: a transfer of a multi handle may first wait for one (which
  // the connect time-out and the stall rule of the transfers ahead of it bound).
  Status time_stalls_from_request();

  // How the transfer ended, given the code libcurl ended it with.
  tl::expected<void, HttpFailure> finish(CURLcode code);
  // After a failed finish: whether the same request may well succeed if tried again (a failed or
  // cut connection, a cut body, a stall), as opposed to an answer that would be given again (a
  // status of 400 or more, a refused redirect, a callback's error, a cancel).
  bool worth_retrying() const { return worth_retrying_; }

 private:
  explicit EasyTransfer(const HttpOptions& options);

  std::shared_ptr<CurlShare> share_;  // outlives handle_, which the destructor cleans up first
  CURL* handle_ = nullptr;
  HttpOptions options_;
  std::unique_ptr<EasyState> state_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string proxy_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  bool worth_retrying_ = false;
  bool stall_from_request_ = false;
};

}  // namespace dm
