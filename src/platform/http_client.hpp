#pragma once

#include <stdexcept>
#include <string>

namespace damvex {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// No response arrived: the name did not resolve, the connection or TLS failed, the time ran out.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HTTP(S) requests; certificates are verified against the system's trusted authorities.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A GET that gives up after `timeout_s` in all. Any status counts as a response; throws
  // `HttpError` when none arrives.
  virtual HttpResponse get(const std::string& url, double timeout_s) = 0;
};

}  // namespace damvex
