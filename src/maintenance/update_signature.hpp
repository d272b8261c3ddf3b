#pragma once

#include <optional>
#include <string>
#include <string_view>

// Detached Ed25519 signatures of downloads, for an installation that holds the maker's public
// key (`update_signing_key`).

namespace damvex {

// The bytes of a signature file: one line of base64 (padding required, white space at both ends
// ignored); none for anything else.
std::optional<std::string> decode_signature_line(std::string_view line);

// Whether `signature_line` (a signature file's text) is a valid Ed25519 signature of `payload`
// under the PEM public key `public_key_pem`. A key that is no Ed25519 public key throws
// std::runtime_error "Signaturschluessel ungueltig".
bool ed25519_signature_valid(std::string_view payload, std::string_view signature_line, std::string_view public_key_pem);

}  // namespace damvex
