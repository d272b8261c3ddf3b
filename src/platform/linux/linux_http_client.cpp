#include "platform/linux/linux_http_client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/curl_easy.hpp"

namespace damvex {

namespace {

struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = http_default_max_body_bytes;
  bool keep_truncated = false;
  bool over_limit = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->over_limit = true;
    if (sink->keep_truncated) {
      sink->body->append(data, sink->limit - sink->body->size());
    }
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, size * count);
  return size * count;
}

// "HTTP/1.1 404 Not Found": what follows the code; HTTP/2 sends no reason phrase.
std::string reason_phrase(std::string_view status_line) {
  const std::size_t code = status_line.find(' ');
  const std::size_t reason = code == std::string_view::npos ? code : status_line.find(' ', code + 1);
  return reason == std::string_view::npos ? std::string() : std::string(status_line.substr(reason + 1));
}

// libcurl hands every response's header lines, a redirect's included; a status line begins the
// next response, so the fields gathered so far belong to one that is over.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  HttpFields* headers = &response->headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    headers->clear();
    response->reason = reason_phrase(line);
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
    return size * count;  // the blank end of the block, or an obsolete folded line
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

// libcurl's own low-speed limit averages over whole seconds; the idle limit here is the gap
// between bytes, counted from the moment the connection stands. libcurl calls the progress
// function at least once a second while a transfer waits.
struct IdleWatch {
  CURL* handle = nullptr;
  double limit_s = 0.0;
  bool tripped = false;
  curl_off_t seen = -1;
  std::chrono::steady_clock::time_point last{};
};

int check_idle(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* watch = static_cast<IdleWatch*>(user);
  curl_off_t connect_time = 0;
  if (curl_easy_getinfo(watch->handle, CURLINFO_CONNECT_TIME_T, &connect_time) != CURLE_OK || connect_time == 0) {
    return 0;  // still connecting: the connect time-out applies
  }
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != watch->seen) {
    watch->seen = dlnow + ulnow;
    watch->last = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - watch->last).count() > watch->limit_s) {
    watch->tripped = true;
    return 1;
  }
  return 0;
}

// libcurl's result as the kind callers go by; TLS failures of the handshake count as connection
// failures and a peer that fails verification as a certificate failure, a local TLS set-up fault
// (a CA file that cannot be read) as neither.
HttpError::Kind error_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return HttpError::Kind::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Kind::certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    default:
      return HttpError::Kind::other;
  }
}

// Redirects a request may follow before the answer counts as a failure.
constexpr long max_redirects = 5;

HttpResponse perform(CURL* h, const HttpRequest& request, const std::string& ca_file,
                     const std::vector<std::string>& connect_to) {
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  const std::string url = request_url(request);
  const std::string body = encode_fields(request.form);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    throw HttpError("unsupported method " + request.method);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_timeout_milliseconds(request.connect_timeout_s));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_timeout_milliseconds(request_deadline_s(request)));
  IdleWatch watch{h, request.idle_timeout_s.value_or(0.0)};
  if (request.idle_timeout_s) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_idle);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.follow_https_redirects || request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.follow_redirects ? "http,https" : "https");
  }
  if (request.accept_encoding) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.accept_encoding->c_str());
  }
  check_header_fields(request.headers);
  CurlSlist header_list;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a field sent with an empty value; "Name:" would drop it.
    curl_slist_add(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (header_list) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  }
  CurlSlist connect_list;
  for (const std::string& entry : connect_to) {
    curl_slist_add(connect_list, entry);
  }
  if (connect_list) {
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list.get());
  }
  BodySink sink{&response.body, request.max_body_bytes, request.keep_truncated_body};
  if (!request.keep_truncated_body) {
    // Refuses an announced length over the cap before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && sink.over_limit && sink.keep_truncated) {
    response.truncated = true;
  } else if (rc != CURLE_OK) {
    if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
      throw HttpError(HttpError::Kind::other,
                      "Antwort groesser als " + std::to_string(request.max_body_bytes) + " Bytes");
    }
    if (watch.tripped) {
      throw HttpError(HttpError::Kind::timeout,
                      "Read timed out: no data for " + std::to_string(*request.idle_timeout_s) + " s");
    }
    throw HttpError(error_kind(rc), std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

class LinuxHttpSession final : public HttpSession {
 public:
  LinuxHttpSession(const std::string& ca_file, const std::vector<std::string>& connect_to)
      : curl_(make_curl_easy()), ca_file_(ca_file), connect_to_(connect_to) {}

  HttpResponse send(const HttpRequest& request) override {
    // A reset keeps the connection cache and drops every option of the request before.
    curl_easy_reset(curl_.get());
    curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
    return perform(curl_.get(), request, ca_file_, connect_to_);
  }

 private:
  CurlEasy curl_;
  std::string ca_file_;
  std::vector<std::string> connect_to_;
};

}  // namespace

LinuxHttpClient::LinuxHttpClient(std::string ca_file, std::vector<std::string> connect_to)
    : ca_file_(std::move(ca_file)), connect_to_(std::move(connect_to)) {}

HttpResponse LinuxHttpClient::send(const HttpRequest& request) {
  CurlEasy curl = make_curl_easy();
  return perform(curl.get(), request, ca_file_, connect_to_);
}

std::unique_ptr<HttpSession> LinuxHttpClient::open_session() {
  return std::make_unique<LinuxHttpSession>(ca_file_, connect_to_);
}

}  // namespace damvex
