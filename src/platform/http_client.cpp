/*
 * Prepares the text of a request (escaped fields, URL, overall deadline), vets header fields and
 * looks fields up in a response, without touching the network itself. Query values pass from
 * `request_url` through `encode_fields` to `url_encode`, so they are escaped once, on the way out.
 * Both `get` and the default session end in the virtual `send`, which a concrete client supplies.
 */
#include "platform/http_client.hpp"

#include <cctype>

namespace damvex {

std::string_view http_error_kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::resolve:
      return "resolve";
    case HttpError::Kind::connect:
      return "connect";
    case HttpError::Kind::certificate:
      return "certificate";
    case HttpError::Kind::timeout:
      return "timeout";
    case HttpError::Kind::other:
      break;
  }
  return "other";
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      // The byte 0xE4 becomes "%E4": the high half, 14, picks 'E' and the low half picks '4'. The
      // unsigned cast above keeps bytes from 0x80 up from giving a negative index.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string encode_fields(const HttpFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    out += url_encode(key) + "=" + url_encode(value);
  }
  return out;
}

double request_deadline_s(const HttpRequest& request) {
  if (request.total_timeout_s) {
    return *request.total_timeout_s;
  }
  // A connect time-out of 10 s gives 20 s without an idle time-out, and 40 s with one of 30 s.
  return request.connect_timeout_s + request.idle_timeout_s.value_or(request.connect_timeout_s);
}

std::string request_url(const HttpRequest& request) {
  if (request.query.empty()) {
    return request.url;
  }
  // A URL that already has a query is extended: "/a?x=1" with k=v gives "/a?x=1&k=v".
  return request.url + (request.url.find('?') == std::string::npos ? "?" : "&") + encode_fields(request.query);
}

void check_header_fields(const HttpFields& fields) {
  for (const auto& [name, value] : fields) {
    // The explicit length keeps the NUL in the set; a plain literal would end before it.
    const bool bad_name = name.empty() || name.find_first_of(std::string_view(":\r\n \t\0", 6)) != std::string::npos;
    if (bad_name || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw HttpError(HttpError::Kind::other, "a header field with a forbidden character");
    }
  }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto same = [name](const std::string& field) {
    if (field.size() != name.size()) {
      return false;
    }
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(field[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& [field, value] : headers) {
    if (same(field)) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

class ForwardingSession final : public HttpSession {
 public:
  // Keeps only a reference, so the client must outlive the session.
  explicit ForwardingSession(HttpClient& client) : client_(client) {}
  HttpResponse send(const HttpRequest& request) override { return client_.send(request); }

 private:
  HttpClient& client_;
};

}  // namespace

std::unique_ptr<HttpSession> HttpClient::open_session() { return std::make_unique<ForwardingSession>(*this); }

HttpResponse HttpClient::get(const std::string& url, double timeout_s) {
  HttpRequest request;
  request.url = url;
  request.connect_timeout_s = timeout_s;
  request.total_timeout_s = timeout_s;
  return send(request);
}

}  // namespace damvex
