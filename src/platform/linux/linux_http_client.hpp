#pragma once

#include <memory>
#include <string>

#include "platform/http_client.hpp"

namespace damvex {

// HTTP(S) over libcurl; peer and host name verified.
class LinuxHttpClient final : public HttpClient {
 public:
  // `ca_file`: the trusted authorities (PEM); empty: the system's store.
  explicit LinuxHttpClient(std::string ca_file = "");

  HttpResponse send(const HttpRequest& request) override;
  // Keeps one easy handle, and with it libcurl's connection cache, for the session's life.
  std::unique_ptr<HttpSession> open_session() override;

 private:
  std::string ca_file_;
};

}  // namespace damvex
