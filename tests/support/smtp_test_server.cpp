/*
 * Makes throw-away certificates with openssl and runs a Python SMTP server with them, so that a
 * test can send mail and look at what arrived. TestCertificates comes first, as the server's
 * constructor picks one of its two certificate pairs. Options go out on the command line, the port
 * comes back as the process's ready line, and messages come back as numbered files in `out_dir_`,
 * which received() reads afresh at each call.
 */
#include "support/smtp_test_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace damvex::testing {

namespace {

constexpr const char* openssl = "/usr/bin/openssl";

std::string make_temp_dir(const char* stem) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `templ` holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return templ;
}

// A file that cannot be opened gives empty text, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_ca(const std::string& dir, const std::string& name, const std::string& subject) {
  run_program({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
               subject});
}

// Makes a key and a signing request, then has the CA named `ca` sign it; make_ca() must have
// written that CA's .pem and .key to `dir` before.
void make_server_cert(const std::string& dir, const std::string& ca, const std::string& name) {
  const std::string base = dir + "/" + name;
  run_program({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               base + ".key", "-out", base + ".csr", "-subj", "/CN=mail.test"});
  {
    // The inner block closes the file, so that its text is on disk before openssl reads it.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=DNS:mail.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run_program({openssl, "x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
               dir + "/" + ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile",
               base + ".ext"});
}

}  // namespace

TestCertificates::TestCertificates() : dir_(make_temp_dir("damvex-certs")) {
  make_ca(dir_, "ca", "/CN=damvex test CA");
  make_ca(dir_, "rogue-ca", "/CN=untrusted test CA");
  make_server_cert(dir_, "ca", "server");
  make_server_cert(dir_, "rogue-ca", "rogue");
  ca_file = dir_ + "/ca.pem";
  server_cert = dir_ + "/server.pem";
  server_key = dir_ + "/server.key";
  rogue_cert = dir_ + "/rogue.pem";
  rogue_key = dir_ + "/rogue.key";
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

SmtpTestServer::SmtpTestServer(const TestCertificates& certificates, SmtpServerOptions options)
    : options_(std::move(options)), out_dir_(make_temp_dir("damvex-smtp")) {
  std::vector<std::string> argv = {
      python3_program, std::string(DAMVEX_SOURCE_DIR) + "/tests/support/smtp_test_server.py",
      "--mode",     options_.mode,
      "--cert",     options_.rogue_certificate ? certificates.rogue_cert : certificates.server_cert,
      "--key",      options_.rogue_certificate ? certificates.rogue_key : certificates.server_key,
      "--user",     options_.user,
      "--password", options_.password};
  for (const std::string& r : options_.refuse) {
    argv.push_back("--refuse");
    argv.push_back(r);
  }
  argv.push_back("--out");
  argv.push_back(out_dir_);
  process_ = std::make_unique<ServerProcess>(argv);
  // Throws when the ready line does not begin with a number.
  port_ = std::stoi(process_->ready_line());
}

SmtpTestServer::~SmtpTestServer() {
  // The server ends first, so that it cannot write into the directory while it is removed.
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(out_dir_, ec);
}

std::vector<ReceivedMail> SmtpTestServer::received() const {
  std::vector<ReceivedMail> mails;
  // Counts up from 1 and stops at the first number without an .eml: with msg-1 and msg-2 there,
  // msg-3 ends the loop and two mails return.
  for (int n = 1;; ++n) {
    const std::filesystem::path base = std::filesystem::path(out_dir_) / ("msg-" + std::to_string(n));
    if (!std::filesystem::exists(base.string() + ".eml")) {
      return mails;
    }
    // The .json must be complete once the .eml exists; a missing one reads as empty text, on which
    // parse() throws.
    const nlohmann::json envelope = nlohmann::json::parse(read_file(base.string() + ".json"));
    ReceivedMail mail;
    mail.mail_from = envelope.at("mail_from").get<std::string>();
    mail.rcpt_tos = envelope.at("rcpt_tos").get<std::vector<std::string>>();
    mail.data = read_file(base.string() + ".eml");
    mails.push_back(std::move(mail));
  }
}

}  // namespace damvex::testing
