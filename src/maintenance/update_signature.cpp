/*
 * Checks a detached Ed25519 signature over a payload with OpenSSL. The PEM key is loaded first,
 * then the signature text is decoded from base64, and only a result of exactly 64 bytes reaches
 * the verification. An unusable key or a failed setup throws, while a malformed or non-matching
 * signature yields false. The OpenSSL objects sit in unique_ptrs whose deleters free them on every
 * return and throw.
 */
#include "maintenance/update_signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace damvex {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// RFC 8032: an Ed25519 signature is 64 bytes.
constexpr std::size_t ed25519_signature_size = 64;

// Gives -1 for '=' too, so padding anywhere but at the end of the last group makes the decoder
// reject the line.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

std::string_view trim_line_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> decode_signature_line(std::string_view line) {
  line = trim_line_space(line);
  if (line.empty() || line.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < line.size(); i += 4) {
    const bool last = i + 4 == line.size();
    // Only the last group may be padded: "QUI=" has pad 1, its values 16, 20, 8 and 0 form
    // 0x414200, and the two bytes "AB" come out.
    const int pad = last ? (line[i + 3] == '=' ? (line[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int v = j >= 4 - static_cast<std::size_t>(pad) ? 0 : base64_value(line[i + j]);
      if (v < 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) {
      out += static_cast<char>((group >> 8) & 0xFF);
    }
    if (pad < 1) {
      out += static_cast<char>(group & 0xFF);
    }
  }
  return out;
}

bool ed25519_signature_valid(std::string_view payload, std::string_view signature_line, std::string_view public_key_pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Checked before the signature is decoded, so a bad key throws even when the signature is
  // malformed too.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    // Left on the thread's error queue, the failure would be reported by its next TLS call.
    ERR_clear_error();
    throw std::runtime_error("Signaturschluessel ungueltig");
  }
  const std::optional<std::string> signature = decode_signature_line(signature_line);
  if (!signature || signature->size() != ed25519_signature_size) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the payload
  // in one call, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw std::runtime_error("Signaturpruefung nicht moeglich");
  }
  // Compared with 1 because OpenSSL may also return a negative value on errors, which would
  // convert to true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

}  // namespace damvex
