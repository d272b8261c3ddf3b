#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

// Scripted HTTP: handlers answer by URL prefix (the newest matching one wins) and may do what the
// real server would do, such as writing a graph file below the temporary root, or throw an
// `HttpError` of any kind. A request without a handler fails like a refused connection (kind
// `connect`). A HEAD gets the handler's status and headers without the body; a body over the
// request's limit fails as the real client's does (kind `other`), or is cut there and marked
// `truncated` when the request keeps a truncated body. Header fields are checked as the real
// client checks them.
class FakeHttpClient final : public HttpClient {
 public:
  struct Request {
    std::string url;          // with the encoded query
    double timeout_s = 0.0;   // the whole request's limit, 0 for none
    std::string method = "GET";
    std::string body;         // the encoded form of a POST
    double connect_timeout_s = 0.0;
    double idle_timeout_s = 0.0;  // 0 for none
    bool follow_https_redirects = false;
    bool follow_redirects = false;
    HttpFields headers;
    std::optional<std::string> accept_encoding;
    std::size_t max_body_bytes = http_default_max_body_bytes;
    bool keep_truncated_body = false;
  };
  using Handler = std::function<HttpResponse(const Request&)>;

  HttpResponse send(const HttpRequest& request) override;

  void on(std::string url_prefix, Handler handler);
  // The requests in order (the latest `kept_records` at least).
  std::vector<Request> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Request> requests_;
};

}  // namespace damvex
