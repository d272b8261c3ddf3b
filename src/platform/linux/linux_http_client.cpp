#include "platform/linux/linux_http_client.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "platform/linux/curl_easy.hpp"

namespace damvex {

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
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
// failures, a local TLS set-up fault (a CA file that cannot be read) does not.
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
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    default:
      return HttpError::Kind::other;
  }
}

}  // namespace

LinuxHttpClient::LinuxHttpClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}

HttpResponse LinuxHttpClient::send(const HttpRequest& request) {
  CurlEasy curl = make_curl_easy();
  CURL* h = curl.get();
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
  } else {
    throw HttpError("unsupported method " + request.method);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_timeout_milliseconds(request.connect_timeout_s));
  if (request.total_timeout_s) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_timeout_milliseconds(*request.total_timeout_s));
  }
  IdleWatch watch{h, request.idle_timeout_s.value_or(0.0)};
  if (request.idle_timeout_s) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_idle);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (watch.tripped) {
      throw HttpError(HttpError::Kind::timeout,
                      "Read timed out: no data for " + std::to_string(*request.idle_timeout_s) + " s");
    }
    throw HttpError(error_kind(rc), std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace damvex
