#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace damvex::testing {

// One request as the server read it.
struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // after "?", still encoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The decoded fields of the query or of a form-encoded body.
  std::map<std::string, std::string> query_fields() const;
  std::map<std::string, std::string> form_fields() const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Real seconds before anything is sent.
  double delay_s = 0.0;
  // Real seconds between the body's bytes, after the headers (a slow but live answer).
  double trickle_s = 0.0;
  // Closes the connection without an answer.
  bool hang_up = false;
  // Further header fields, sent as they are (`Location`, `Content-Encoding`).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body in chunks of at most `chunk_bytes` (Transfer-Encoding: chunked, no Content-Length).
  bool chunked = false;
  std::size_t chunk_bytes = 1000;
};

// A certificate chain and its key (PEM files), such as the server or the rogue pair of
// `TestCertificates` (support/smtp_test_server.hpp).
struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

// A scripted HTTP/1.1 server on 127.0.0.1 inside the test process: one connection at a time,
// every request answered by the handler; with a `TlsIdentity` it speaks HTTPS (libssl) and a
// connection whose handshake fails is dropped unrecorded. Stopped and joined when the object
// goes; its waits end at once then.
class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit LocalHttpServer(Handler handler);
  LocalHttpServer(Handler handler, const TlsIdentity& tls);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string url() const;
  std::vector<HttpExchange> requests() const;

 private:
  class Connection;
  struct TlsContext;

  void serve();
  void answer(Connection& connection);
  // Waits up to `seconds` of real time; false when the server is stopping.
  bool wait(double seconds) const;

  Handler handler_;
  std::unique_ptr<TlsContext> tls_;
  UniqueFd listener_;
  UniqueFd stop_;  // eventfd
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpExchange> requests_;
  std::thread thread_;
};

// "%41" and "+" decoded.
std::string url_decode(const std::string& text);
// `text` as a gzip stream (zlib), for a reply with Content-Encoding: gzip.
std::string gzip(std::string_view text);

}  // namespace damvex::testing
