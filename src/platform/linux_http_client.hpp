#pragma once

#include "platform/http_client.hpp"

namespace damvex {

// HTTP(S) over libcurl.
class LinuxHttpClient final : public HttpClient {
 public:
  HttpResponse get(const std::string& url, double timeout_s) override;
};

}  // namespace damvex
