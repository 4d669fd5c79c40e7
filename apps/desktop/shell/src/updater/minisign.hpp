// Signatures of update packages in the minisign format, checked with Ed25519. A
// public key is the text of a minisign public-key file (base64 of it in the
// manifest); a signature is the text of a .minisig file. Both the pure ("Ed") and
// the prehashed ("ED", BLAKE2b-512 of the data) variants verify; the trusted comment
// is covered by the global signature, the untrusted one is not.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace velmora_updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Strict base64 (padding required, no white space): nullopt when malformed.
std::optional<std::string> decode_base64(std::string_view text);

// The text of a public-key file: an untrusted comment line, then the key line.
std::expected<PublicKey, UpdateError> parse_public_key(std::string_view file_text);
// The same, given base64 of that text, as the manifest carries it.
std::expected<PublicKey, UpdateError> parse_public_key_base64(std::string_view b64);

// Every error names the word "signature".
std::expected<void, UpdateError> verify_signature(std::string_view data, std::string_view signature_file_text,
                                                  const PublicKey& key);

}  // namespace velmora_updater
