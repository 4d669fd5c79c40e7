/*
 * Derives an Ed25519 key pair from a seed and signs approval payloads with it through OpenSSL. A
 * payload is first written as one JSON text, and those same bytes are both base64-encoded and
 * signed, so that whoever decodes the first text holds exactly what the signature covers. The
 * signer keeps the seed and builds the key anew for each signature. A failed OpenSSL step is
 * thrown as std::runtime_error.
 */
#include "support/approval_signer.hpp"
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace tandrel::test_support {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The caller owns the key. It is null when OpenSSL refuses the seed, as for any length but 32
// bytes, so callers must check it.
KeyPtr private_key(const std::string& seed) {
    return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
                  &EVP_PKEY_free);
}

}  // namespace

ApprovalSigner::ApprovalSigner(std::string_view seed32) : seed_(seed32) {
    auto key = private_key(seed_);
    if (!key) throw std::runtime_error("ed25519 seed refused");
    std::size_t length = 32;
    public_key_.resize(length);
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key_.data()), &length) != 1)
        throw std::runtime_error("ed25519 public key");
}

std::string ApprovalSigner::sign(std::string_view message) const {
    auto key = private_key(seed_);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes the message itself, so no digest is named here.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw std::runtime_error("ed25519 sign init");
    std::string signature(64, '\0');
    // Goes in as the room available and comes back as the bytes written; an Ed25519 signature has
    // 64.
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("ed25519 sign");
    return signature;
}

std::string canonical_payload_json(const ApprovalPayload& p) {
    // nlohmann::json keeps object keys in a std::map, so dump() writes them sorted.
    const nlohmann::json j = {
        {"version", p.version},
        {"invocation_id", p.invocation_id},
        {"caller_user_id", p.caller_user_id},
        {"room_id", p.room_id},
        {"adapter_id", p.adapter_id},
        {"prompt_sha256", p.prompt_sha256},
        {"decision", p.decision},
        {"ts", p.ts},
    };
    return j.dump();
}

SignedTexts sign_approval(const ApprovalSigner& signer, const ApprovalPayload& payload) {
    const std::string bytes = canonical_payload_json(payload);
    return {base64_encode(bytes), signer.sign_b64(bytes), signer.public_key_b64()};
}

}  // namespace tandrel::test_support
