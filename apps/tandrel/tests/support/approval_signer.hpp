// Signs approvals the way a caller's page does, with OpenSSL, for tests of the approval path.
#pragma once
#include <string>
#include <string_view>

#include "approval.hpp"
#include "util/base64.hpp"

namespace tandrel::test_support {

class ApprovalSigner {
public:
    // A deterministic key from a 32-byte seed.
    explicit ApprovalSigner(std::string_view seed32);
    // A key from a seed made of one repeated byte, for tests that need a few distinct keys.
    static ApprovalSigner from_byte(unsigned char b) { return ApprovalSigner(std::string(32, char(b))); }

    const std::string& public_key() const { return public_key_; }  // 32 raw bytes
    std::string public_key_b64() const { return base64_encode(public_key_); }
    std::string sign(std::string_view message) const;  // 64 raw bytes
    std::string sign_b64(std::string_view message) const { return base64_encode(sign(message)); }

private:
    std::string seed_;
    std::string public_key_;
};

// The page's canonical JSON of a payload: sorted keys, no whitespace.
std::string canonical_payload_json(const ApprovalPayload& payload);

// The three texts of an "approval_response" for `payload`, signed by `signer`.
struct SignedTexts {
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
};
SignedTexts sign_approval(const ApprovalSigner& signer, const ApprovalPayload& payload);

}  // namespace tandrel::test_support
