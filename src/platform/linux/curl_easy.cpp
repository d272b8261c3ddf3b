/*
 * Makes libcurl easy handles and string lists whose failures surface as exceptions, and turns
 * fractional seconds into the whole units that libcurl's time-out options take.
 */
#include "platform/linux/curl_easy.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace damvex {

CurlEasy make_curl_easy() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    throw std::runtime_error(std::string("curl_global_init: ") + curl_easy_strerror(global));
  }
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    throw std::runtime_error("curl_easy_init failed");
  }
  // Threads use libcurl in parallel: no SIGALRM for name look-ups.
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

void curl_slist_add(CurlSlist& list, const std::string& text) {
  curl_slist* grown = curl_slist_append(list.get(), text.c_str());
  if (grown == nullptr) {
    throw std::runtime_error("curl_slist_append failed");
  }
  (void)list.release();
  // libcurl returns the head of the same list, so the old pointer is released first; a plain reset
  // would free the list just grown.
  list.reset(grown);
}

// Rounds up, 2.1 giving 3; never 0, which libcurl takes as its default and not as "at once".
long curl_timeout_seconds(double seconds) { return seconds < 1.0 ? 1L : static_cast<long>(std::ceil(seconds)); }

long curl_timeout_milliseconds(double seconds) {
  return seconds < 0.001 ? 1L : static_cast<long>(std::ceil(seconds * 1000.0));
}

}  // namespace damvex
