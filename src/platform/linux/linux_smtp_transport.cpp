#include "platform/linux/linux_smtp_transport.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/curl_easy.hpp"

namespace damvex {

namespace {

// Client commands that open a step; every other client line (the base64 lines of a login)
// continues the step before it.
constexpr std::string_view smtp_verbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                           "RCPT", "DATA", "QUIT",     "RSET", "NOOP"};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A host as it may stand in the URL: a DNS name or an address, nothing that changes the URL.
bool valid_host(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

std::string bracketed_if_ipv6(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string angle_address(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address;
  }
  return "<" + address + ">";
}

// What the debug callback learns of the dialogue.
struct Dialogue {
  const SmtpReplyHandler* on_reply = nullptr;
  std::string step;
  std::string rcpt;  // the address of the last RCPT command
  std::string pending_in;
  std::vector<std::string> reply_lines;
  std::vector<std::string> refused;
  std::exception_ptr failure;

  void client_line(std::string_view line) {
    const std::size_t end = line.find_first_of(" \r\n");
    const std::string verb = upper_ascii(line.substr(0, end));
    if (std::find(std::begin(smtp_verbs), std::end(smtp_verbs), verb) == std::end(smtp_verbs)) {
      return;
    }
    step = verb == "AUTH" ? "LOGIN" : verb;
    if (verb == "RCPT") {
      const std::size_t open = line.find('<');
      const std::size_t close = line.find('>', open == std::string_view::npos ? 0 : open);
      rcpt = open != std::string_view::npos && close != std::string_view::npos
                 ? std::string(line.substr(open + 1, close - open - 1))
                 : std::string();
    }
  }

  void server_data(std::string_view data) {
    pending_in.append(data);
    std::size_t nl;
    while ((nl = pending_in.find('\n')) != std::string::npos) {
      std::string line = pending_in.substr(0, nl);
      pending_in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      server_line(line);
    }
  }

  void server_line(const std::string& line) {
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      return;
    }
    const bool more = line.size() > 3 && line[3] == '-';
    reply_lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (more) {
      return;
    }
    SmtpReply reply;
    reply.step = step;
    reply.code = std::stoi(line.substr(0, 3));
    for (std::size_t i = 0; i < reply_lines.size(); ++i) {
      reply.text += (i > 0 ? "\n" : "") + reply_lines[i];
    }
    reply_lines.clear();
    if (reply.step == "RCPT" && reply.code / 100 != 2) {
      std::string flat = reply.text;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      refused.push_back(rcpt + " (" + std::to_string(reply.code) + " " + flat + ")");
    }
    if (on_reply != nullptr && *on_reply && !failure) {
      try {
        (*on_reply)(reply);
      } catch (...) {
        // Nothing may unwind through libcurl; the failure is raised once the transfer returns.
        failure = std::current_exception();
      }
    }
  }
};

int debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* dialogue = static_cast<Dialogue*>(user);
  const std::string_view chunk(data, size);
  // Only server lines and the verbs of client lines are looked at: client lines carry the login
  // in base64, and the message itself goes as DATA_OUT, which is never read.
  if (type == CURLINFO_HEADER_IN) {
    dialogue->server_data(chunk);
  } else if (type == CURLINFO_HEADER_OUT) {
    dialogue->client_line(chunk);
  }
  return 0;
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

}  // namespace

LinuxSmtpTransport::LinuxSmtpTransport(std::string ca_file) : ca_file_(std::move(ca_file)) {}

SmtpOutcome LinuxSmtpTransport::send(const SmtpSubmission& s, const SmtpReplyHandler& on_reply) {
  if (!valid_host(s.host) || (!s.pinned_address.empty() && !valid_host(s.pinned_address))) {
    throw SmtpError("ungueltiger Mailserver-Name");
  }
  if (s.port < 1 || s.port > 65535) {
    throw SmtpError("ungueltiger Port " + std::to_string(s.port));
  }
  // A line end in an address would add a command of its own to the dialogue.
  bool bad_address = has_control_char(s.envelope_from) || s.recipients.empty();
  for (const std::string& r : s.recipients) {
    bad_address = bad_address || r.empty() || has_control_char(r);
  }
  if (bad_address) {
    throw SmtpError("ungueltige Absender- oder Empfaengeradresse");
  }

  CurlEasy curl = make_curl_easy();
  CURL* h = curl.get();
  const std::string url =
      std::string(s.implicit_tls ? "smtps://" : "smtp://") + bracketed_if_ipv6(s.host) + ":" + std::to_string(s.port);
  CurlSlist resolve;
  if (!s.pinned_address.empty()) {
    curl_slist_add(resolve, s.host + ":" + std::to_string(s.port) + ":" + bracketed_if_ipv6(s.pinned_address));
  }
  CurlSlist recipients;
  for (const std::string& r : s.recipients) {
    curl_slist_add(recipients, angle_address(r));
  }
  const std::string from = angle_address(s.envelope_from);

  Dialogue dialogue;
  dialogue.on_reply = &on_reply;
  Upload upload{s.message};
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (resolve) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_callback);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.message.size()));
  // A time-out per step, not one for the whole dialogue: a large message on a slow line is fine
  // as long as the server keeps answering and the data keeps moving.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_timeout_milliseconds(s.step_timeout_s));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, curl_timeout_seconds(s.step_timeout_s));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, curl_timeout_seconds(s.step_timeout_s));
  // The connection ends with the transfer, so QUIT and its reply belong to this call.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &debug_callback);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &dialogue);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  // Closing the handle ends the connection if the transfer left it open.
  curl.reset();
  if (dialogue.failure) {
    std::rethrow_exception(dialogue.failure);
  }
  SmtpOutcome outcome;
  if (rc != CURLE_OK) {
    if (!dialogue.refused.empty()) {
      outcome.refused = std::move(dialogue.refused);
      return outcome;
    }
    throw SmtpError(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)) + " (curl " +
                    std::to_string(static_cast<int>(rc)) + ")");
  }
  return outcome;
}

}  // namespace damvex
