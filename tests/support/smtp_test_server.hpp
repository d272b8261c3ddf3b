#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace damvex::testing {

// A throw-away CA and server certificates, made with openssl for this test run: `server_*` for
// "mail.test" and 127.0.0.1 signed by `ca_file`; `rogue_*` for the same names signed by a CA that
// nobody trusts.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca_file;
  std::string server_cert;
  std::string server_key;
  std::string rogue_cert;
  std::string rogue_key;

 private:
  std::string dir_;
};

struct SmtpServerOptions {
  std::string mode = "starttls";  // "starttls", "implicit" or "plain" (no TLS at all)
  std::string user = "geraet@example.test";
  std::string password = "Pa55+wort/Geheim";
  std::vector<std::string> refuse;  // recipients answered with 550
  bool rogue_certificate = false;
};

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // as received, CRLF line ends
};

// aiosmtpd (python3-aiosmtpd) on 127.0.0.1, host name "mail.test", started for one test.
class SmtpTestServer {
 public:
  SmtpTestServer(const TestCertificates& certificates, SmtpServerOptions options = {});
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int port() const { return port_; }
  const SmtpServerOptions& options() const { return options_; }
  // The messages accepted so far, in order.
  std::vector<ReceivedMail> received() const;

 private:
  SmtpServerOptions options_;
  std::string out_dir_;
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

}  // namespace damvex::testing
