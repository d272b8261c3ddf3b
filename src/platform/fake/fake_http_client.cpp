/*
 * Turns a request into a record with the form encoded and unset limits stored as 0, picks a
 * handler by URL prefix and fits its answer to the method and the body limit. One mutex guards the
 * records and the handler list, while the handler itself runs after the lock is given up. Handlers
 * have to be added before the request that needs them is sent.
 */
#include "platform/fake/fake_http_client.hpp"
#include "platform/fake/fake_records.hpp"

#include <string>

namespace damvex {

HttpResponse FakeHttpClient::send(const HttpRequest& http_request) {
  Handler handler;
  const std::string url = request_url(http_request);
  // If this throws, the request is neither recorded nor answered.
  check_header_fields(http_request.headers);
  const Request request{.url = url,
                        .timeout_s = http_request.total_timeout_s.value_or(0.0),
                        .method = http_request.method,
                        .body = encode_fields(http_request.form),
                        .connect_timeout_s = http_request.connect_timeout_s,
                        .idle_timeout_s = http_request.idle_timeout_s.value_or(0.0),
                        .follow_https_redirects = http_request.follow_https_redirects,
                        .follow_redirects = http_request.follow_redirects,
                        .headers = http_request.headers,
                        .accept_encoding = http_request.accept_encoding,
                        .max_body_bytes = http_request.max_body_bytes,
                        .keep_truncated_body = http_request.keep_truncated_body};
  {
    std::lock_guard lock(mutex_);
    keep_recent(requests_);
    requests_.push_back(request);
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
      if (url.starts_with(it->first)) {
        // Copied so that it can run without the lock: a handler may then call `on` or `requests`
        // without deadlock, even if `on` makes the vector reallocate.
        handler = it->second;
        break;
      }
    }
  }
  if (!handler) {
    throw HttpError(HttpError::Kind::connect, "Failed to connect: Connection refused");
  }
  HttpResponse response = handler(request);
  // Emptied before the size is looked at, so a HEAD cannot fail on the limit.
  if (request.method == "HEAD") {
    response.body.clear();
  } else if (response.body.size() > http_request.max_body_bytes) {
    // A body of exactly the limit passes. With a limit of 4, a body of 5 bytes is cut to 4 or
    // refused.
    if (http_request.keep_truncated_body) {
      response.body.resize(http_request.max_body_bytes);
      response.truncated = true;
      return response;
    }
    throw HttpError(HttpError::Kind::other,
                    "Antwort groesser als " + std::to_string(http_request.max_body_bytes) + " Bytes");
  }
  return response;
}

void FakeHttpClient::on(std::string url_prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(std::move(url_prefix), std::move(handler));
}

std::vector<FakeHttpClient::Request> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace damvex
