#pragma once

#include <memory>
#include <string>
#include <string_view>

// Digests of downloaded and stored bytes (libcrypto).

namespace damvex {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Whether two digest texts are equal, in a time that does not depend on where they differ.
bool digests_equal(std::string_view a, std::string_view b);

// A SHA-256 over bytes that come in pieces (libcrypto's EVP), so that a file or an archive member
// of any size is digested in bounded memory. A failure of libcrypto throws `std::runtime_error`.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits; ends the stream.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace damvex
