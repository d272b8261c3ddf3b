/*
 * Performs one blocking HTTP GET through libcurl and returns status and body, which collect_body
 * gathers while the transfer runs.
 */
#include "platform/linux_http_client.hpp"

#include <string>

#include "platform/curl_easy.hpp"

namespace damvex {

namespace {

// Called once per piece of the body; libcurl aborts the transfer if the returned count differs
// from the bytes it handed over.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpResponse LinuxHttpClient::get(const std::string& url, double timeout_s) {
  CurlEasy curl = make_curl_easy();
  CURL* h = curl.get();
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_timeout_milliseconds(timeout_s));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_timeout_milliseconds(timeout_s));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  // Judges the transfer, not the HTTP status, which is left to the caller. libcurl does not fill
  // the error buffer for each failure, so an empty one falls back to the generic text.
  if (rc != CURLE_OK) {
    throw HttpError(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace damvex
