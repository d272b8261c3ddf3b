#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace damvex {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;  // empty for HEAD
  // The final response's header fields in arrival order; those of a redirect response are
  // dropped when the next response begins.
  HttpFields headers;
  // The body was longer than the request's cap and is cut there (only with `keep_truncated_body`).
  bool truncated = false;
  // The final status line's reason phrase ("Not Found"), empty when the server sent none.
  std::string reason;

  // The value of the first field of that name, compared case-insensitively; none without one.
  std::optional<std::string> header(std::string_view name) const;
};

// No response arrived: the name did not resolve, the connection or TLS failed, the time ran out.
class HttpError : public std::runtime_error {
 public:
  // What failed, for callers that treat an unreachable peer more mildly than other failures:
  // the name (`resolve`); the connection, sending, receiving, an empty reply or TLS (`connect`);
  // the peer's certificate or host name not verified (`certificate`); the time (`timeout`, also
  // the idle watch); anything else (`other`: a malformed URL, an unsupported scheme or method, a
  // local set-up fault).
  enum class Kind { resolve, connect, certificate, timeout, other };

  explicit HttpError(const std::string& what, Kind kind = Kind::other) : std::runtime_error(what), kind_(kind) {}
  HttpError(Kind kind, const std::string& what) : HttpError(what, kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// "resolve", "connect", "certificate", "timeout" or "other".
std::string_view http_error_kind_name(HttpError::Kind kind);

// What a response may carry unless its request states more: every answer the controller reads
// of its own accord is a short document.
inline constexpr std::size_t http_default_max_body_bytes = std::size_t{64} << 10;

// One request. Query and form values are URL-encoded here, never by the caller, so that a value
// from outside cannot add fields or change the path.
struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "HEAD" (no body)
  std::string url;             // scheme, host and path
  HttpFields query;            // appended as "?k=v&..."
  HttpFields form;             // POST body, application/x-www-form-urlencoded
  // Sent as they are, after the client's own; a name or value holding CR or LF fails the request
  // (kind `other`), so that no value can add a header of its own.
  HttpFields headers;
  double connect_timeout_s = 10.0;
  // Once connected, the longest wait for the next byte in either direction; none: no idle watch.
  std::optional<double> idle_timeout_s;
  // The whole request; none: the connect time-out plus the idle time-out (or twice the connect
  // time-out without one), so that a peer that sends a byte now and then cannot hold a request,
  // and the thread waiting for it, without end (`request_deadline_s`).
  std::optional<double> total_timeout_s;
  // Redirects are followed, and only to https:// addresses; otherwise a redirect is the answer.
  bool follow_https_redirects = false;
  // Redirects are followed to http:// and https:// addresses alike (a plain-HTTP peer of the LAN
  // that moves to TLS); the certificate of an https:// target is verified all the same.
  bool follow_redirects = false;
  // Sent as Accept-Encoding and the body decoded; "" offers every encoding the client can
  // decode. None: no such header, the body as it came.
  std::optional<std::string> accept_encoding;
  // The most body bytes (after decoding) a response may carry; a caller that needs more states
  // it. A longer body fails the request (kind `other`), or with `keep_truncated_body` ends the
  // transfer and comes back cut at the cap with `truncated` set.
  std::size_t max_body_bytes = http_default_max_body_bytes;
  bool keep_truncated_body = false;
};

// The seconds the whole request may take (see `total_timeout_s`).
double request_deadline_s(const HttpRequest& request);

// RFC 3986 percent-encoding: everything but letters, digits and "-._~" as %XX.
std::string url_encode(std::string_view text);
// "k=v&k2=v2", both sides encoded.
std::string encode_fields(const HttpFields& fields);
// The request's URL with its query.
std::string request_url(const HttpRequest& request);
// Throws `HttpError` (kind `other`) for a header field with an empty name, a name holding ':' or
// blank, or CR, LF or NUL anywhere.
void check_header_fields(const HttpFields& fields);

// Requests of one thread that share their connections (one libcurl handle for its life, so that
// a run of requests to one server does not pay a connection and a TLS handshake each).
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // As `HttpClient::send`.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// HTTP(S) requests; certificates and host names are verified (on the device against the system's
// trusted authorities).
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Any status counts as a response; throws `HttpError` when none arrives.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // A session for the calling thread; by default every request goes through `send`.
  virtual std::unique_ptr<HttpSession> open_session();

  // A GET that gives up after `timeout_s` in all, connecting included.
  HttpResponse get(const std::string& url, double timeout_s);
};

}  // namespace damvex
