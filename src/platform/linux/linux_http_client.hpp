#pragma once

#include "platform/http_client.hpp"

namespace damvex {

// HTTP(S) over libcurl.
class LinuxHttpClient final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override;
};

}  // namespace damvex
