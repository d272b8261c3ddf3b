#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace damvex {

// libcurl handles owned by RAII types, for the Linux facilities that use libcurl.

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A fresh easy handle; libcurl's global set-up runs once before the first. Throws
// std::runtime_error when either fails.
CurlEasy make_curl_easy();

// Appends a copy of `text` to the list.
void curl_slist_add(CurlSlist& list, const std::string& text);

// Whole seconds for libcurl's time-out options, at least 1.
long curl_timeout_seconds(double seconds);
long curl_timeout_milliseconds(double seconds);

}  // namespace damvex
