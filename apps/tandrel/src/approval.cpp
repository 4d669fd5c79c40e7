#include "approval.hpp"

#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tandrel {

namespace {

std::string_view text_of(VerifyError::Kind kind) {
    using Kind = VerifyError::Kind;
    switch (kind) {
        case Kind::PayloadDecode: return "payload decode failed";
        case Kind::Base64: return "signature/pubkey base64 invalid";
        case Kind::PubkeyLength: return "pubkey not 32 bytes";
        case Kind::SignatureLength: return "signature not 64 bytes";
        case Kind::Ed25519: return "ed25519 verify failed";
        case Kind::PromptSha256: return "prompt sha256 mismatch (replay or wrong prompt)";
        case Kind::InvocationId: return "payload.invocation_id mismatch";
        case Kind::TsWindow: return "ts out of acceptable window";
        case Kind::CallerUserId: return "caller_user_id 不匹配 invocation 来源";
        case Kind::Decision: return "decision != approve";
        case Kind::Issuer: return "issuer 没有此 pubkey 或已被撤销";
        case Kind::Http: return "http";
        case Kind::RoomId: return "payload.room_id mismatch";
        case Kind::AdapterId: return "payload.adapter_id mismatch";
    }
    return "unknown approval error";
}

}  // namespace

VerifyError VerifyError::of(Kind kind) { return {kind, std::string(text_of(kind))}; }

// ---- payload and key-list readers ------------------------------------------------------------------

namespace {

bool read_string(const JsonValue* v, std::string& out) {
    if (v == nullptr || v->kind != JsonValue::Kind::String) return false;
    out = v->text;
    return true;
}

// Integers only: a fraction or an exponent reads as floating point, which is refused here.
bool read_u32(const JsonValue* v, std::uint32_t& out) {
    if (v == nullptr || v->kind != JsonValue::Kind::UInt || v->uns > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(v->uns);
    return true;
}

bool read_i64(const JsonValue* v, std::int64_t& out) {
    if (v == nullptr) return false;
    if (v->kind == JsonValue::Kind::NegInt) {
        out = v->neg;
        return true;
    }
    if (v->kind != JsonValue::Kind::UInt ||
        v->uns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = static_cast<std::int64_t>(v->uns);
    return true;
}

// The fields in record order, so that the object and the array form read the same.
template <class Get>
std::optional<ApprovalPayload> read_payload_fields(Get get) {
    ApprovalPayload p;
    const bool ok = read_u32(get(0, "version"), p.version) && read_string(get(1, "invocation_id"), p.invocation_id) &&
                    read_string(get(2, "caller_user_id"), p.caller_user_id) &&
                    read_string(get(3, "room_id"), p.room_id) && read_string(get(4, "adapter_id"), p.adapter_id) &&
                    read_string(get(5, "prompt_sha256"), p.prompt_sha256) &&
                    read_string(get(6, "decision"), p.decision) && read_i64(get(7, "ts"), p.ts);
    if (!ok) return std::nullopt;
    return p;
}

// An array holding exactly one value stands for that value.
const JsonValue* single_element(const JsonValue& v) {
    return v.kind == JsonValue::Kind::Array && v.elements.size() == 1 ? &v.elements[0] : nullptr;
}

}  // namespace

std::optional<ApprovalPayload> parse_approval_payload(std::string_view bytes) {
    const auto doc = read_json(bytes);
    if (!doc) return std::nullopt;
    if (doc->kind == JsonValue::Kind::Object)
        return read_payload_fields([&](std::size_t, const char* name) { return doc->only_member(name); });
    if (doc->kind == JsonValue::Kind::Array && doc->elements.size() == 8)
        return read_payload_fields([&](std::size_t i, const char*) { return &doc->elements[i]; });
    return std::nullopt;
}

std::optional<std::vector<std::string>> read_pubkey_entries(std::string_view body) {
    const auto doc = read_json(body);
    if (!doc) return std::nullopt;
    const JsonValue* list = doc->kind == JsonValue::Kind::Object ? doc->only_member("pubkeys") : single_element(*doc);
    if (list == nullptr || list->kind != JsonValue::Kind::Array) return std::nullopt;

    std::vector<std::string> keys;
    keys.reserve(list->elements.size());
    for (const JsonValue& entry : list->elements) {
        const JsonValue* key =
            entry.kind == JsonValue::Kind::Object ? entry.only_member("pubkey_b64") : single_element(entry);
        std::string text;
        if (!read_string(key, text)) return std::nullopt;
        keys.push_back(std::move(text));
    }
    return keys;
}

// ---- Ed25519 ---------------------------------------------------------------------------------------

namespace {

// Whether the 32 bytes name a point: y (sign bit cleared, taken modulo p, as the verifier reads it) must
// have an x with -x^2 + y^2 = 1 + d x^2 y^2, that is (y^2 - 1) / (d y^2 + 1) must be a square mod p.
// The signature check itself would also fail for such a key, but the caller reports it as a key fault.
bool is_curve_point(const unsigned char (&key)[32]) {
    unsigned char y_le[32];
    std::copy(std::begin(key), std::end(key), y_le);
    y_le[31] &= 0x7f;

    using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    auto bn = [] { return BnPtr(BN_new(), &BN_free); };
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), inv = bn(), x2 = bn(), e = bn(), r = bn(),
          t = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !inv || !x2 || !e || !r || !t) return false;

    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(inv.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), t.get(), inv.get(), p.get(), ctx.get());
    BN_sub(d.get(), p.get(), d.get());

    BN_lebin2bn(y_le, 32, y.get());
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
    if (BN_is_zero(u.get())) return true;  // x = 0
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    if (!BN_mod_inverse(inv.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), inv.get(), p.get(), ctx.get());
    // Euler's criterion: x2^((p-1)/2) is 1 for a non-zero square.
    BN_sub(e.get(), p.get(), BN_value_one());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(r.get());
}

// RFC 8032 Ed25519 (no context, no prehash) as the library implements it: S must be below L, the key is
// decoded without refusing non-canonical encodings, and [S]B - [k]A must encode to R byte for byte.
bool ed25519_verify(const std::string& key, const std::string& signature, const std::string& message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool within_window(std::int64_t ts, std::int64_t now) {
    const __int128 distance = static_cast<__int128>(ts) - static_cast<__int128>(now);
    return distance <= kApprovalWindowMs && distance >= -kApprovalWindowMs;
}

std::unexpected<VerifyError> fail(VerifyError::Kind kind) { return std::unexpected(VerifyError::of(kind)); }

}  // namespace

std::expected<VerifiedApproval, VerifyError> verify_approval(const SignedApproval& signed_approval,
                                                             const ApprovalSubject& subject,
                                                             std::span<const std::string> registered_keys,
                                                             std::int64_t now_ms) {
    using K = VerifyError::Kind;
    const auto payload_bytes = base64_decode_strict(signed_approval.payload_b64);
    if (!payload_bytes) return fail(K::Base64);
    auto payload = parse_approval_payload(*payload_bytes);
    if (!payload) return fail(K::PayloadDecode);

    if (payload->invocation_id != subject.invocation_id) return fail(K::InvocationId);
    if (payload->caller_user_id != subject.caller_user_id) return fail(K::CallerUserId);
    // A signature for one room or adapter must not approve a run of another under the same invocation id.
    if (payload->room_id != subject.room_id) return fail(K::RoomId);
    if (payload->adapter_id != subject.adapter_id) return fail(K::AdapterId);
    if (payload->prompt_sha256 != sha256_hex(subject.prompt)) return fail(K::PromptSha256);
    if (!within_window(payload->ts, now_ms)) return fail(K::TsWindow);
    if (payload->decision != "approve") return fail(K::Decision);

    // Compared as sent: the account server's text is the identity of a registered key.
    const bool registered =
        std::find(registered_keys.begin(), registered_keys.end(), signed_approval.pubkey_b64) != registered_keys.end();
    if (!registered) return fail(K::Issuer);

    const auto signature = base64_decode_strict(signed_approval.signature_b64);
    if (!signature) return fail(K::Base64);
    if (signature->size() != 64) return fail(K::SignatureLength);
    const auto key = base64_decode_strict(signed_approval.pubkey_b64);
    if (!key) return fail(K::Base64);
    if (key->size() != 32) return fail(K::PubkeyLength);
    unsigned char key_bytes[32];
    std::copy(key->begin(), key->end(), key_bytes);
    if (!is_curve_point(key_bytes)) return fail(K::PubkeyLength);

    if (!ed25519_verify(*key, *signature, *payload_bytes)) return fail(K::Ed25519);
    return VerifiedApproval{std::move(*payload), std::string(signed_approval.pubkey_b64)};
}

}  // namespace tandrel
