// Remote approval: the signed record a caller's device sends, and its verification against the keys
// the caller has registered (fetched by pubkey_fetch.hpp).
//
// verify_approval is pure (no clock, no I/O): the caller passes "now". It verifies the Ed25519 signature
// over the payload bytes exactly as received and reads the fields from those same bytes; it never rebuilds
// the signed text. The approval must name this invocation, its caller, its room and its adapter, carry the
// digest of its prompt, be within 60 s of now either way, say "approve", and be signed by a key the caller
// has registered. The first failing test, in the order of VerifyError::Kind's first eleven values with the
// room and adapter checks right after the caller check, is the one reported.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The record the device signs, as canonical JSON (sorted keys, no whitespace).
struct ApprovalPayload {
    std::uint32_t version = 1;
    std::string invocation_id;
    std::string caller_user_id;
    std::string room_id;
    std::string adapter_id;
    std::string prompt_sha256;  // sha256_hex of the prompt (util/sha256.hpp)
    std::string decision;       // "approve" to approve
    std::int64_t ts = 0;        // Unix milliseconds
};

// Errors of the approval code; `text` is the text shown after "verify: " or "fetch pubkeys: ".
struct VerifyError {
    enum class Kind {
        PayloadDecode,    // "payload decode failed"
        Base64,           // "signature/pubkey base64 invalid"
        PubkeyLength,     // "pubkey not 32 bytes" (also: not a curve point)
        SignatureLength,  // "signature not 64 bytes"
        Ed25519,          // "ed25519 verify failed"
        PromptSha256,     // "prompt sha256 mismatch (replay or wrong prompt)"
        InvocationId,     // "payload.invocation_id mismatch"
        TsWindow,         // "ts out of acceptable window"
        CallerUserId,     // "caller_user_id 不匹配 invocation 来源"
        Decision,         // "decision != approve"
        Issuer,           // "issuer 没有此 pubkey 或已被撤销"
        Http,             // "http: {text}"
        RoomId,           // "payload.room_id mismatch"
        AdapterId,        // "payload.adapter_id mismatch"
    };
    Kind kind = Kind::PayloadDecode;
    std::string text;

    // The error of `kind` with its text; an Http error is made by http().
    static VerifyError of(Kind kind);
    static VerifyError http(const std::string& detail) { return {Kind::Http, "http: " + detail}; }
    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

struct VerifiedApproval {
    ApprovalPayload payload;
    std::string pubkey_b64;
};

// The three base64 texts of an approval response, exactly as received.
struct SignedApproval {
    std::string_view payload_b64;
    std::string_view signature_b64;
    std::string_view pubkey_b64;
};

// What the signed payload must match: the invocation as the daemon received it.
struct ApprovalSubject {
    std::string_view invocation_id;
    std::string_view prompt;
    std::string_view caller_user_id;  // the invocation's caller_device
    std::string_view room_id;
    std::string_view adapter_id;
};

inline constexpr std::int64_t kApprovalWindowMs = 60'000;

// Order of tests: payload base64, payload JSON, invocation id, caller, room, adapter, prompt digest,
// ts window (|ts - now| <= 60 000, no overflow), decision, pubkey_b64 among registered_keys (as text),
// signature base64 and length, key base64, length and curve point, Ed25519 signature.
std::expected<VerifiedApproval, VerifyError> verify_approval(const SignedApproval& signed_approval,
                                                             const ApprovalSubject& subject,
                                                             std::span<const std::string> registered_keys,
                                                             std::int64_t now_ms);

// Reads one ApprovalPayload from JSON bytes (an object with the eight fields exactly once each, or an
// array of eight values in field order); nothing on any failure.
std::optional<ApprovalPayload> parse_approval_payload(std::string_view bytes);

// Reads the account server's answer {"pubkeys":[{"pubkey_b64":"..."}, ...]}: the texts in order.
std::optional<std::vector<std::string>> read_pubkey_entries(std::string_view body);

}  // namespace tandrel
