#include "platform/fake/fake_http_client.hpp"

namespace damvex {

HttpResponse FakeHttpClient::get(const std::string& url, double timeout_s) {
  Handler handler;
  const Request request{url, timeout_s};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
      if (url.compare(0, it->first.size(), it->first) == 0) {
        handler = it->second;
        break;
      }
    }
  }
  if (!handler) {
    throw HttpError("Failed to connect: Connection refused");
  }
  return handler(request);
}

void FakeHttpClient::on(std::string url_prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(std::move(url_prefix), std::move(handler));
}

std::vector<FakeHttpClient::Request> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace damvex
