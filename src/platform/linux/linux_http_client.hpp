#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace damvex {

// HTTP(S) over libcurl; peer and host name verified.
class LinuxHttpClient final : public HttpClient {
 public:
  // `ca_file`: the trusted authorities (PEM); empty: the system's store. `connect_to`: libcurl's
  // CURLOPT_CONNECT_TO entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT", so that a test reaches an
  // address of the LAN on a loopback port while URL and Host header stay as on the device; empty
  // on the device.
  explicit LinuxHttpClient(std::string ca_file = "", std::vector<std::string> connect_to = {});

  HttpResponse send(const HttpRequest& request) override;
  // Keeps one easy handle, and with it libcurl's connection cache, for the session's life.
  std::unique_ptr<HttpSession> open_session() override;

 private:
  std::string ca_file_;
  std::vector<std::string> connect_to_;
};

}  // namespace damvex
