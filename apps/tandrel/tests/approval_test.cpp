// Approval verification, the shared signing vector, and the public-key fetch against a local key server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <variant>

#include "approval.hpp"
#include "pubkey_fetch.hpp"
#include "support/approval_signer.hpp"
#include "support/deep_json.hpp"
#include "support/http_script_server.hpp"
#include "support/key_server.hpp"
#include "support/run_async.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"

namespace tandrel {
namespace {

using test_support::ApprovalSigner;
using test_support::canonical_payload_json;
using K = VerifyError::Kind;

// A fixed clock in Unix milliseconds, so the time window cases do not depend on when the tests
// run.
constexpr std::int64_t kNow = 1'735'689'600'000;

// One approval response as it reaches verify_approval, with the invocation it is checked against.
struct Attempt {
    // The raw bytes that were signed. verify() hands over only their base64 text, so changing this
    // field alone has no effect on the outcome.
    std::string payload_bytes;
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
    // The keys the caller is taken to have registered, as base64 text; the key sent with the
    // approval has to be among them.
    std::vector<std::string> registered;
    std::string invocation_id = "inv-1";
    std::string prompt = "读 ~/velmora-workspace/notes.md";
    std::string caller = "u_alice";
    std::string room = "room-1";
    std::string adapter = "coder";
    std::int64_t now = kNow;

    std::expected<VerifiedApproval, VerifyError> verify() const {
        // The second group is ordered invocation id, prompt, caller, room, adapter, which differs
        // from the field order of ApprovalPayload. All five are strings, so a swapped pair would
        // still compile and show up only as a wrong mismatch kind.
        return verify_approval({payload_b64, signature_b64, pubkey_b64}, {invocation_id, prompt, caller, room, adapter},
                               registered, now);
    }
};

// Built on first use and then shared, as the signers are only read. Alice's key is the default
// signer; mallory's serves as the second registered key and as the wrong signer.
const ApprovalSigner& alice_key() {
    static const ApprovalSigner k = ApprovalSigner::from_byte(0x11);
    return k;
}
const ApprovalSigner& mallory_key() {
    static const ApprovalSigner k = ApprovalSigner::from_byte(0x22);
    return k;
}

// Describes the attempt as it stands at the time of the call. A case that changes the attempt
// after signing therefore creates a mismatch, while one that changes it first and signs afterwards
// stays consistent.
ApprovalPayload payload_for(const Attempt& a) {
    return {1, a.invocation_id, a.caller, a.room, a.adapter, sha256_hex(a.prompt), "approve", a.now};
}

// Signs `bytes` as the payload, as a page would.
void sign_bytes(Attempt& a, std::string bytes, const ApprovalSigner& key = alice_key()) {
    // The bytes are moved into the attempt first, so the lines below must read the member and not
    // the emptied parameter. The signature covers the raw bytes, not their base64 text.
    a.payload_bytes = std::move(bytes);
    a.payload_b64 = base64_encode(a.payload_bytes);
    a.signature_b64 = key.sign_b64(a.payload_bytes);
    // Signing also replaces the key sent along, so a case that wants signature and key to disagree
    // has to put the key back afterwards.
    a.pubkey_b64 = key.public_key_b64();
}

void sign_payload(Attempt& a, const ApprovalPayload& p, const ApprovalSigner& key = alice_key()) {
    sign_bytes(a, canonical_payload_json(p), key);
}

Attempt valid_attempt() {
    Attempt a;
    sign_payload(a, payload_for(a));
    // The signer's key comes second, so the valid case passes only if the search goes beyond the
    // first entry. Mallory's key is registered too, which the cases about foreign keys must take
    // into account.
    a.registered = {mallory_key().public_key_b64(), alice_key().public_key_b64()};
    return a;
}

// A field of the canonical payload replaced by raw JSON text, then signed.
void sign_with_field(Attempt& a, const std::string& field, const std::string& raw_json) {
    // Parsing and dumping gives compact text with the keys in sorted order, so the value starts
    // right after the marker. The field must be a member of the payload, or the search below would
    // find nothing to replace.
    auto j = nlohmann::json::parse(canonical_payload_json(payload_for(a)));
    std::string text = j.dump();
    const std::string marker = "\"" + field + "\":";
    const auto at = text.find(marker) + marker.size();
    // For a number the value ends at the next comma or brace. For a string the search starts at
    // its closing quote, so a comma inside the text does not end it early. This relies on string
    // values without escaped quotes. For "room_id":"room-1","ts": the replaced part is "room-1"
    // with both quotes, so raw_json has to bring its own.
    const auto end = text.find_first_of(",}", j[field].is_string() ? text.find('"', at + 1) : at);
    // The raw text goes in unparsed, which lets a case sign what the library would not write for a
    // payload, such as 1.7e12, ill-formed UTF-8 or 9223372036854775808, one above the int64
    // maximum.
    text.replace(at, end - at, raw_json);
    sign_bytes(a, text);
}

// Makes a second signature that satisfies the same curve equation: the base point has order L, so
// S and S + L give the same multiple. Ed25519 verification must demand S < L to refuse it. The
// input must be the full 64 bytes, of which the first 32 (R) stay as they are.
std::string ed25519_group_order_plus(std::string signature) {
    // S + L, little-endian, over the last 32 bytes; S < L < 2^253, so the sum still fits.
    static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds byte by byte from the lowest: 0x20 + 0xed makes 0x10d, which stores 0x0d and
        // carries 1 into the next byte. The cast to unsigned char keeps bytes from 0x80 up from
        // being added as negative numbers.
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kL[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

// One departure from an attempt that would verify. `change` edits the attempt in place and must
// sign again itself when the new payload is meant to carry a valid signature.
struct VerifyCase {
    const char* name;
    std::function<void(Attempt&)> change;
    std::optional<K> expected;  // nothing: accepted
};

// A change that signs the payload again with its ts set from the attempt's clock.
std::function<void(Attempt&)> signed_at(std::int64_t (*ts)(std::int64_t now)) {
    // The clock is read when the change runs, not when the table is built, so ts is relative to
    // the attempt's own `now`. The function pointer is copied into the closure, which outlives
    // this call.
    return [ts](Attempt& a) {
        auto p = payload_for(a);
        // Both ends of the window are inclusive: with kNow, 1735689540000 is still accepted and
        // 1735689539999, one millisecond older, is refused.
        p.ts = ts(a.now);
        sign_payload(a, p);
    };
}

TEST(VerifyApproval, EachCaseGivesItsFirstFailure) {
    // The expected kind is the first failure found, so the rows also pin the order of the checks.
    // An unregistered key is reported as Issuer even when its text is not base64, and a wrong
    // invocation comes before a signature of the wrong length.
    const std::vector<VerifyCase> cases = {
        {"valid", [](Attempt&) {}, std::nullopt},
        {"ts exactly 60 s old", signed_at([](std::int64_t now) { return now - 60'000; }), std::nullopt},
        {"ts exactly 60 s ahead", signed_at([](std::int64_t now) { return now + 60'000; }), std::nullopt},
        {"stale ts", signed_at([](std::int64_t now) { return now - 60'001; }), K::TsWindow},
        {"future ts", signed_at([](std::int64_t now) { return now + 60'001; }), K::TsWindow},
        {"ts at int64 min", signed_at([](std::int64_t) { return std::numeric_limits<std::int64_t>::min(); }),
         K::TsWindow},
        {"ts at int64 max, now 0",
         [](Attempt& a) {
             // Set before payload_for, which copies the clock. The distance here is
             // 9223372036854775807, the largest that fits int64, while in the row for int64 min
             // the distance from kNow lies beyond int64. Both must come out as a window failure,
             // without the arithmetic wrapping round to a small distance.
             a.now = 0;
             auto p = payload_for(a);
             p.ts = std::numeric_limits<std::int64_t>::max();
             sign_payload(a, p);
         },
         K::TsWindow},
        {"payload base64 without padding",
         [](Attempt& a) {
             while (a.payload_b64.back() == '=') a.payload_b64.pop_back();
             // A payload whose length divides by 3 has no padding to strip, and its base64 text
             // would still be valid. Dropping one more character then leaves a length that is no
             // multiple of 4, so the case fails for any payload length.
             if (a.payload_b64.size() % 4 == 0) a.payload_b64.pop_back();
         },
         K::Base64},
        {"payload base64 with a line break", [](Attempt& a) { a.payload_b64.insert(8, "\n"); }, K::Base64},
        {"signature base64 url-safe letters", [](Attempt& a) { a.signature_b64[0] = '-'; }, K::Base64},
        {"registered key text not base64",
         [](Attempt& a) {
             a.pubkey_b64 = "not*base64";
             // Listing the same text gets the key past the issuer check, so the failure has to
             // come from decoding it.
             a.registered.push_back(a.pubkey_b64);
         },
         K::Base64},
        {"key not in the fetched list", [](Attempt& a) { a.registered = {mallory_key().public_key_b64()}; }, K::Issuer},
        {"unregistered key that is not base64", [](Attempt& a) { a.pubkey_b64 = "!!"; }, K::Issuer},
        {"key listed only with a line break", [](Attempt& a) { a.registered = {a.pubkey_b64 + "\n"}; }, K::Issuer},
        {"signed by another key, sent as the caller's",
         [](Attempt& a) {
             // Saved because sign_payload overwrites the key with mallory's. Once it is restored,
             // a registered key travels with a signature it did not make, and only the Ed25519
             // check can tell.
             const auto k = a.pubkey_b64;
             sign_payload(a, payload_for(a), mallory_key());
             a.pubkey_b64 = k;
         },
         K::Ed25519},
        {"signed by a key of someone else",
         [](Attempt& a) {
             sign_payload(a, payload_for(a), mallory_key());
             // valid_attempt registers mallory's key as well, so without this line the signature,
             // the key and the list would all agree.
             a.registered = {alice_key().public_key_b64()};
         },
         K::Issuer},
        {"other caller", [](Attempt& a) { a.caller = "u_mallory"; }, K::CallerUserId},
        {"other invocation", [](Attempt& a) { a.invocation_id = "inv-2"; }, K::InvocationId},
        {"other invocation and bad signature",
         [](Attempt& a) {
             a.invocation_id = "inv-2";
             // This text is valid base64 but decodes to three bytes. The expected kind stays
             // InvocationId, which shows that the mismatch is reported before the signature's
             // length is.
             a.signature_b64 = "AAAA";
         },
         K::InvocationId},
        {"other room", [](Attempt& a) { a.room = "room-2"; }, K::RoomId},
        {"other adapter", [](Attempt& a) { a.adapter = "shell"; }, K::AdapterId},
        {"other prompt", [](Attempt& a) { a.prompt += " && rm -rf ~"; }, K::PromptSha256},
        {"prompt digest in upper case",
         [](Attempt& a) {
             auto p = payload_for(a);
             // The digest is still the right number, only spelt with capitals, and the payload is
             // signed again. The refusal therefore shows that digests are compared as exact
             // lower-case text.
             for (auto& c : p.prompt_sha256) c = char(std::toupper(c));
             sign_payload(a, p);
         },
         K::PromptSha256},
        {"tampered payload",
         [](Attempt& a) {
             auto p = payload_for(a);
             // One millisecond keeps ts well inside the window, and the signature still belongs to
             // the earlier bytes, so nothing but the signature check can notice the change.
             p.ts += 1;
             a.payload_b64 = base64_encode(canonical_payload_json(p));
         },
         K::Ed25519},
        {"decision deny",
         [](Attempt& a) {
             auto p = payload_for(a);
             // Signed by the proper key with all else matching: a genuine refusal must not pass as
             // an approval merely because its signature holds.
             p.decision = "deny";
             sign_payload(a, p);
         },
         K::Decision},
        {"decision Approve",
         [](Attempt& a) {
             auto p = payload_for(a);
             // The decision is compared with its letter case.
             p.decision = "Approve";
             sign_payload(a, p);
         },
         K::Decision},
        {"malformed JSON", [](Attempt& a) { sign_bytes(a, "{\"version\":1,"); }, K::PayloadDecode},
        {"not JSON at all", [](Attempt& a) { sign_bytes(a, "approve"); }, K::PayloadDecode},
        {"missing field",
         [](Attempt& a) {
             auto j = nlohmann::json::parse(canonical_payload_json(payload_for(a)));
             // The round trip also sorts the keys, which does no harm by itself, as the row with
             // another key order shows. The missing member is the only reason to refuse.
             j.erase("room_id");
             sign_bytes(a, j.dump());
         },
         K::PayloadDecode},
        {"field given twice",
         [](Attempt& a) {
             auto t = canonical_payload_json(payload_for(a));
             // Position 1 is just after the opening brace, so the extra ts comes before the real
             // one. A reader that lets the last value win would see a valid ts and accept; the
             // repetition itself has to be the fault.
             t.insert(1, "\"ts\":1,");
             sign_bytes(a, t);
         },
         K::PayloadDecode},
        {"ts as fraction", [](Attempt& a) { sign_with_field(a, "ts", std::to_string(a.now) + ".0"); },
         K::PayloadDecode},
        {"ts with exponent", [](Attempt& a) { sign_with_field(a, "ts", "1.7e12"); }, K::PayloadDecode},
        {"ts as string", [](Attempt& a) { sign_with_field(a, "ts", "\"" + std::to_string(a.now) + "\""); },
         K::PayloadDecode},
        {"ts beyond int64", [](Attempt& a) { sign_with_field(a, "ts", "9223372036854775808"); }, K::PayloadDecode},
        {"version negative", [](Attempt& a) { sign_with_field(a, "version", "-1"); }, K::PayloadDecode},
        {"version beyond u32", [](Attempt& a) { sign_with_field(a, "version", "4294967296"); }, K::PayloadDecode},
        {"room id null", [](Attempt& a) { sign_with_field(a, "room_id", "null"); }, K::PayloadDecode},
        {"trailing text", [](Attempt& a) { sign_bytes(a, canonical_payload_json(payload_for(a)) + "x"); },
         K::PayloadDecode},
        {"trailing line break and spaces",
         [](Attempt& a) { sign_bytes(a, " " + canonical_payload_json(payload_for(a)) + "\r\n\t "); }, std::nullopt},
        {"byte-order mark before the JSON",
         [](Attempt& a) { sign_bytes(a, "\xEF\xBB\xBF" + canonical_payload_json(payload_for(a))); }, K::PayloadDecode},
        {"byte-order mark after the JSON",
         [](Attempt& a) { sign_bytes(a, canonical_payload_json(payload_for(a)) + "\xEF\xBB\xBF"); }, K::PayloadDecode},
        {"room id not UTF-8", [](Attempt& a) { sign_with_field(a, "room_id", "\"room-\xC3\x28\""); }, K::PayloadDecode},
        {"extra member nested to the limit",
         [](Attempt& a) {
             auto t = canonical_payload_json(payload_for(a));
             // The payload object counts as the first container, so 126 arrays inside it reach
             // exactly the limit of 127.
             t.insert(1, "\"note\":" + test_support::nested_arrays(kMaxJsonDepth - 1) + ",");
             sign_bytes(a, t);
         },
         std::nullopt},
        {"extra member nested past the limit",
         [](Attempt& a) {
             auto t = canonical_payload_json(payload_for(a));
             // One array more than in the row above makes 128 containers, and the payload is
             // refused even though the member is unknown.
             t.insert(1, "\"note\":" + test_support::nested_arrays(kMaxJsonDepth) + ",");
             sign_bytes(a, t);
         },
         K::PayloadDecode},
        {"extra member nested 200 000 deep",
         [](Attempt& a) {
             auto t = canonical_payload_json(payload_for(a));
             // Far deeper than a recursive reader's stack would bear: the text has to be refused
             // while it is read, not after a whole tree has been built.
             t.insert(1, "\"note\":" + test_support::nested_arrays(200'000) + ",");
             sign_bytes(a, t);
         },
         K::PayloadDecode},
        {"extra member",
         [](Attempt& a) {
             auto t = canonical_payload_json(payload_for(a));
             // Unknown members are skipped whatever they hold. The ts keys inside `note` are
             // repeated, but they belong to the inner object and do not count as repetitions of
             // the payload's own ts.
             t.insert(1, "\"note\":{\"ts\":[1,2],\"ts\":3},");
             sign_bytes(a, t);
         },
         std::nullopt},
        {"other key order with whitespace",
         [](Attempt& a) {
             // ordered_json keeps the order of insertion, and dump(2) adds line breaks and
             // indentation. The approval holds because the signature is checked over the bytes
             // received, not over a canonical form rebuilt from the fields.
             nlohmann::ordered_json j;
             const auto p = payload_for(a);
             j["ts"] = p.ts;
             j["decision"] = p.decision;
             j["version"] = p.version;
             j["room_id"] = p.room_id;
             j["adapter_id"] = p.adapter_id;
             j["invocation_id"] = p.invocation_id;
             j["prompt_sha256"] = p.prompt_sha256;
             j["caller_user_id"] = p.caller_user_id;
             sign_bytes(a, j.dump(2));
         },
         std::nullopt},
        {"array form",
         [](Attempt& a) {
             // A payload may also come as an array whose values stand in the field order of
             // ApprovalPayload, without names.
             const auto p = payload_for(a);
             sign_bytes(a, nlohmann::json::array({p.version, p.invocation_id, p.caller_user_id, p.room_id, p.adapter_id,
                                                  p.prompt_sha256, p.decision, p.ts})
                               .dump());
         },
         std::nullopt},
        {"63-byte signature",
         [](Attempt& a) { a.signature_b64 = base64_encode(base64_decode_strict(a.signature_b64)->substr(0, 63)); },
         K::SignatureLength},
        {"31-byte key",
         [](Attempt& a) {
             a.pubkey_b64 = base64_encode(std::string(31, 'k'));
             // The odd key is registered as it is, so the issuer check passes and its length is
             // what fails.
             a.registered = {a.pubkey_b64};
         },
         K::PubkeyLength},
        {"32 bytes that are no curve point",
         [](Attempt& a) {
             // An encoded key is the y coordinate in little-endian order with the sign of x in the
             // top bit, so setting the first byte alone gives y = 2. The length is right here, yet
             // the result is the same PubkeyLength kind.
             std::string y(32, '\0');
             y[0] = 2;  // y = 2 has no x on the curve
             a.pubkey_b64 = base64_encode(y);
             a.registered = {a.pubkey_b64};
         },
         K::PubkeyLength},
        {"S not below the group order",
         [](Attempt& a) {
             a.signature_b64 = base64_encode(ed25519_group_order_plus(*base64_decode_strict(a.signature_b64)));
         },
         K::Ed25519},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh attempt, so no change leaks into the next one.
        Attempt a = valid_attempt();
        c.change(a);
        const auto result = a.verify();
        if (!c.expected) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
            continue;
        }
        // An ASSERT, because the next line reads error(), which is undefined for a result that
        // holds a value.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, *c.expected) << c.name << ": got " << result.error().text;
    }
}

TEST(VerifyApproval, SuccessCarriesThePayloadReadFromTheSignedBytes) {
    const Attempt a = valid_attempt();
    const auto result = a.verify();
    ASSERT_TRUE(result.has_value()) << result.error().text;
    // The result names the key that signed, here the second of the two registered ones.
    EXPECT_EQ(result->pubkey_b64, alice_key().public_key_b64());
    EXPECT_EQ(result->payload.invocation_id, "inv-1");
    EXPECT_EQ(result->payload.room_id, "room-1");
    EXPECT_EQ(result->payload.ts, kNow);
    EXPECT_EQ(result->payload.version, 1u);
}

TEST(VerifyError, DisplayTexts) {
    // Compared as exact text, including the messages that mix two languages, so a change of
    // wording must be made here as well. http() puts "http: " before the detail it is given.
    const std::vector<std::pair<VerifyError, std::string>> texts = {
        {VerifyError::of(K::PayloadDecode), "payload decode failed"},
        {VerifyError::of(K::Base64), "signature/pubkey base64 invalid"},
        {VerifyError::of(K::PubkeyLength), "pubkey not 32 bytes"},
        {VerifyError::of(K::SignatureLength), "signature not 64 bytes"},
        {VerifyError::of(K::Ed25519), "ed25519 verify failed"},
        {VerifyError::of(K::PromptSha256), "prompt sha256 mismatch (replay or wrong prompt)"},
        {VerifyError::of(K::InvocationId), "payload.invocation_id mismatch"},
        {VerifyError::of(K::TsWindow), "ts out of acceptable window"},
        {VerifyError::of(K::CallerUserId), "caller_user_id 不匹配 invocation 来源"},
        {VerifyError::of(K::Decision), "decision != approve"},
        {VerifyError::of(K::Issuer), "issuer 没有此 pubkey 或已被撤销"},
        {VerifyError::http("status 404 Not Found"), "http: status 404 Not Found"},
        {VerifyError::of(K::RoomId), "payload.room_id mismatch"},
        {VerifyError::of(K::AdapterId), "payload.adapter_id mismatch"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(error.text, text);
}

TEST(Base64Strict, AcceptsOnlyPaddedStandardText) {
    // Each byte string has just one accepted spelling. "Zg==" and "Zh==" would both yield "f", but
    // h is 33, binary 100001, and its last four bits belong to no byte, so they must be zero. In
    // the same way "Zm8=" passes and "Zm9=" does not, as 9 is 61 and leaves its lowest bit set.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},  // padding missing
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},  // unused bits set
        {"Zm9=", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"-_-_", std::nullopt},      // URL-safe alphabet
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm=v", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode_strict(text), bytes) << text;
    for (const std::string bytes : {"", "a", "ab", "abc", "\x00\xff\x10\x80"}) {
        EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
    }
}

TEST(Sha256Hex, LowerCaseOverUtf8Bytes) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two characters, but six bytes are hashed, as each takes three bytes in UTF-8.
    EXPECT_EQ(sha256_hex("审批"), "64d021080a5fbcb39fc6a36393785f02e51aa510c6cd11ecf0037f5cbab6bcc4");
}

// The vector file is shared with the page's signing tests: both sides must produce these bytes.
TEST(ApprovalVector, PageAndDaemonAgreeOnTheSharedVector) {
    std::ifstream in(std::string(TANDREL_SOURCE_DIR) + "/tests/vectors/approval.json");
    ASSERT_TRUE(in) << "tests/vectors/approval.json missing";
    const auto v = nlohmann::json::parse(in);

    std::string seed;
    const std::string seed_hex = v.at("seed_hex");
    // Takes two hex digits per byte. An odd last digit is dropped, and the length check below then
    // reports it: 63 digits would give 31 bytes.
    for (std::size_t i = 0; i + 1 < seed_hex.size(); i += 2)
        seed += char(std::stoi(seed_hex.substr(i, 2), nullptr, 16));
    ASSERT_EQ(seed.size(), 32u);
    const ApprovalSigner signer(seed);
    EXPECT_EQ(signer.public_key_b64(), v.at("public_key_b64"));

    const auto& p = v.at("payload");
    // Each JSON value converts to the type of the field it initialises, and at() throws when a
    // member is missing, so a damaged vector file fails here and not in a later comparison.
    const ApprovalPayload payload{p.at("version"),    p.at("invocation_id"), p.at("caller_user_id"), p.at("room_id"),
                                  p.at("adapter_id"), p.at("prompt_sha256"), p.at("decision"),       p.at("ts")};
    const std::string canonical = v.at("canonical");
    // Writing the fields must give the vector's text byte for byte; otherwise the signature
    // compared below would cover different bytes.
    EXPECT_EQ(canonical_payload_json(payload), canonical);
    EXPECT_EQ(base64_encode(canonical), v.at("payload_b64"));
    EXPECT_EQ(signer.sign_b64(canonical), v.at("signature_b64"));  // Ed25519 is deterministic

    // The prompt whose digest the vector carries.
    const std::string prompt = "列出 ~/velmora-workspace 里的文件";
    // Checked on its own, since a prompt that no longer fits the vector would otherwise surface
    // below as a verification failure.
    ASSERT_EQ(sha256_hex(prompt), payload.prompt_sha256);
    const std::vector<std::string> keys = {v.at("public_key_b64")};
    // The clock is derived from the vector's own ts, 59 s later and so one second inside the
    // window. The fixed vector therefore does not grow stale. get_ref refers to strings held by
    // `v`, which outlives the call.
    const auto verified = verify_approval(
        {v.at("payload_b64").get_ref<const std::string&>(), v.at("signature_b64").get_ref<const std::string&>(),
         v.at("public_key_b64").get_ref<const std::string&>()},
        {payload.invocation_id, prompt, payload.caller_user_id, payload.room_id, payload.adapter_id}, keys,
        payload.ts + 59'000);
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    EXPECT_EQ(verified->payload.decision, "approve");
}

TEST(PubkeyEntries, ReaderAcceptsOnlyTheAnswerShape) {
    using Keys = std::vector<std::string>;
    // One bad entry spoils the whole list, and the body must be valid JSON to its end even after
    // `pubkeys` has been read. Empty and repeated keys are kept as they come. Arrays may stand for
    // objects, so ["y"] is an entry with the key y. In the depth rows the object, the list and the
    // entry make three containers: 124 arrays more reach the limit of 127, and 125 pass it.
    const std::vector<std::pair<std::string, std::optional<Keys>>> cases = {
        {R"({"pubkeys":[]})", Keys{}},
        {R"({"pubkeys":[{"pubkey_b64":"QQ=="},{"pubkey_b64":"QQ=="},{"pubkey_b64":""}]})", Keys{"QQ==", "QQ==", ""}},
        {" \n{\"user\":{\"id\":7},\"pubkeys\":[{\"pubkey_b64\":\"a\\/b\",\"added\":[1,{}]}]}\r\n", Keys{"a/b"}},
        {R"([[{"pubkey_b64":"x"},["y"]]])", Keys{"x", "y"}},
        {R"({"pubkeys":[{"pubkey_b64":null}]})", std::nullopt},
        {R"({"pubkeys":[{"pubkey_b64":"x","pubkey_b64":"y"}]})", std::nullopt},
        {R"({"pubkeys":[],"pubkeys":[]})", std::nullopt},
        {R"({"pubkeys":null})", std::nullopt},
        {R"({"pubkeys":{"pubkey_b64":"x"}})", std::nullopt},
        {R"({"keys":[]})", std::nullopt},
        {R"({"pubkeys":[{"key":"x"}]})", std::nullopt},
        {R"({"pubkeys":[7]})", std::nullopt},
        {R"({"pubkeys":[]} x)", std::nullopt},
        {R"({"pubkeys":[],"other":[1,}]})", std::nullopt},
        {"<html><body>Not here</body></html>", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBB\xBF{\"pubkeys\":[]}", std::nullopt},
        {"{\"pubkeys\":[{\"pubkey_b64\":\"x\",\"n\":" + test_support::nested_arrays(kMaxJsonDepth - 3) + "}]}",
         Keys{"x"}},
        {"{\"pubkeys\":[{\"pubkey_b64\":\"x\",\"n\":" + test_support::nested_arrays(kMaxJsonDepth - 2) + "}]}",
         std::nullopt},
        {"{\"pubkeys\":[],\"n\":" + test_support::nested_arrays(200'000) + "}", std::nullopt},
    };
    for (const auto& [body, keys] : cases) EXPECT_EQ(read_pubkey_entries(body), keys) << body;
}

TEST(PubkeysPath, UserIdIsOnePercentEncodedSegment) {
    EXPECT_EQ(pubkeys_path("u_alice-1.x~"), "/auth/users/u_alice-1.x~/pubkeys");
    // The percent sign is escaped too: "%25e" is an escaped % followed by the plain letter e. An
    // id that already looks encoded thus arrives at the server unchanged once decoded.
    EXPECT_EQ(pubkeys_path("a/b?c#d%e f"), "/auth/users/a%2Fb%3Fc%23d%25e%20f/pubkeys");
    // Bytes are encoded, not characters: this one character has three UTF-8 bytes and so gives
    // three escapes.
    EXPECT_EQ(pubkeys_path("张"), "/auth/users/%E5%BC%A0/pubkeys");
    // A segment of one or two dots is resolved away in a URL, so /auth/users/../pubkeys would mean
    // /auth/pubkeys. Escaping the dots would not help, as %2E counts as a dot, so there is no path
    // for such ids. Three dots are an ordinary name.
    EXPECT_EQ(pubkeys_path(".."), std::nullopt);
    EXPECT_EQ(pubkeys_path("."), std::nullopt);
    EXPECT_EQ(pubkeys_path("..."), "/auth/users/.../pubkeys");
}

using test_support::KeyServer;
using test_support::KeyServerReply;
using namespace std::chrono_literals;

// Both durations have the same type, so swapping them would compile: the connect limit comes
// first, then the limit for the whole fetch.
PubkeyFetchLimits limits_of(std::chrono::milliseconds connect, std::chrono::milliseconds total, std::size_t max_body) {
    PubkeyFetchLimits limits;
    limits.connect = connect;
    limits.total = total;
    limits.max_body = max_body;
    return limits;
}

std::expected<std::vector<std::string>, VerifyError> fetch(const std::string& base, const std::string& user,
                                                           PubkeyFetchLimits limits = {}) {
    // The closure refers to this function's parameters, which is sound because run_async returns
    // the coroutine's result and so does not come back before it is done.
    return test_support::run_async([&] { return fetch_pubkeys(base, user, limits); }, 2);
}

// Key-server behaviours: each answer or fault of the server and what the fetch makes of it.
TEST(FetchPubkeys, ServerAnswersAndFaults) {
    using Keys = std::vector<std::string>;
    // An absent body, one of the wrong shape and one that is too large all give this same text.
    const std::string undecodable = "http: response body could not be decoded";
    struct Case {
        const char* name;
        KeyServerReply reply;
        std::variant<Keys, std::string> expected;  // keys, or the exact display text
    };
    // Any 2xx status goes on to the body, which is why 204 fails only for having none. For other
    // statuses the phrase follows the code and not the server's wording: "500 Oops" is reported as
    // Internal Server Error.
    const std::vector<Case> cases = {
        {"keys in order, duplicates kept", KeyServerReply::ok(KeyServer::keys_body({"QQ==", "Qg==", "QQ=="})),
         Keys{"QQ==", "Qg==", "QQ=="}},
        {"no keys", KeyServerReply::ok(R"({"pubkeys":[]})"), Keys{}},
        {"201 counts as success", KeyServerReply::answer("201 Created", KeyServer::keys_body({"QQ=="})), Keys{"QQ=="}},
        {"body ends at close", KeyServerReply::ok(KeyServer::keys_body({"QQ=="})).without_length(), Keys{"QQ=="}},
        {"404", KeyServerReply::answer("404 Not Found", "no such user"), std::string("http: status 404 Not Found")},
        {"500 with odd reason", KeyServerReply::answer("500 Oops", "{}"),
         std::string("http: status 500 Internal Server Error")},
        {"204 without body", KeyServerReply::answer("204 No Content").without_length(), undecodable},
        {"HTML page", KeyServerReply::ok("<html><body>sign in</body></html>"), undecodable},
        {"null key", KeyServerReply::ok(R"({"pubkeys":[{"pubkey_b64":null}]})"), undecodable},
        {"huge body", KeyServerReply::ok("{\"pubkeys\":[" + std::string(3u << 20, ' ') + "]}"), undecodable},
        {"huge body without length", KeyServerReply::ok(std::string(3u << 20, '[')).without_length(), undecodable},
        {"interim answers first",
         KeyServerReply::garbage(std::string(test_support::kInterimHeads) +
                                 test_support::http_response(200, "OK", KeyServer::keys_body({"QQ=="}))),
         Keys{"QQ=="}},
        {"425", KeyServerReply::answer("425 Too Early", "{}"), std::string("http: status 425 Too Early")},
    };
    for (const auto& c : cases) {
        KeyServer server([&](const std::string&) { return c.reply; });
        // The body limit is 1 MiB and the huge bodies hold 3 MiB. One of them is valid JSON padded
        // with spaces up to its list's end, and the other declares no length, so the limit must
        // also hold while the body is being read.
        const auto result = fetch(server.base(), "u_alice", limits_of(5s, 20s, 1u << 20));
        if (const Keys* keys = std::get_if<Keys>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
            EXPECT_EQ(*result, *keys) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().text, std::get<std::string>(c.expected)) << c.name;
        }
        // Checked for failures too: each answer is taken from a single request, without a retry.
        EXPECT_EQ(server.targets(), std::vector<std::string>{"/auth/users/u_alice/pubkeys"}) << c.name;
    }
}

TEST(FetchPubkeys, EndlessRedirectsEndAtTheEleventhNamingTheAddress) {
    KeyServer server(
        [](const std::string&) { return KeyServerReply::answer("302 Found").with_header("Location: /again?t=1"); });
    const auto result = fetch(server.base(), "u_alice");
    ASSERT_FALSE(result.has_value());
    // The address in the text is the redirect's target without its query, so "?t=1" does not
    // appear.
    EXPECT_EQ(result.error().text, "http: redirect " + server.base() + "/again: too many redirects (more than 10)");
    // The first request and ten followed redirects make eleven; the eleventh answer is one
    // redirect too many.
    EXPECT_EQ(server.targets().size(), 11u);
}

TEST(FetchPubkeys, GarbageInsteadOfHttpIsAnHttpError) {
    KeyServer server([](const std::string&) { return KeyServerReply::garbage("SSH-2.0-nonsense\r\n\r\n"); });
    const auto result = fetch(server.base(), "u_alice");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, K::Http);
    // The test asks only for the server's address in the text and leaves the rest of the wording
    // open.
    EXPECT_TRUE(result.error().text.find("127.0.0.1") != std::string::npos) << result.error().text;
}

TEST(FetchPubkeys, SlowServerHitsTheTotalLimit) {
    KeyServer server([](const std::string&) { return KeyServerReply::ok(KeyServer::keys_body({"QQ=="})).after(60s); });
    const auto started = std::chrono::steady_clock::now();
    // The answer would be good but comes after 60 s, and the connect limit is 5 s, so the 300 ms
    // total is the limit meant to end the fetch.
    const auto result = fetch(server.base(), "u_alice", limits_of(5s, 300ms, 1u << 20));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, K::Http);
    // Wide enough for a slow machine, yet well below the 60 s after which the answer itself would
    // arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the total limit did not end the wait";
}

TEST(FetchPubkeys, CancellingTheFetchEndsItsWait) {
    using namespace boost::asio::experimental::awaitable_operators;
    KeyServer server([](const std::string&) { return KeyServerReply::ok(KeyServer::keys_body({"QQ=="})).after(60s); });
    const auto started = std::chrono::steady_clock::now();
    const bool cancelled_first = test_support::run_async([&]() -> boost::asio::awaitable<bool> {
        boost::asio::steady_timer cancel(co_await boost::asio::this_coro::executor, 200ms);
        // Operator || cancels the slower side and waits until it has really ended before it
        // returns. A fetch that ignored cancellation would hold this line until its own limit or
        // the answer, both at 60 s, and the time check below would fail. Index 0 is the fetch,
        // index 1 the timer.
        auto winner = co_await (fetch_pubkeys(server.base(), "u_alice", limits_of(5s, 60s, 1u << 20)) ||
                                cancel.async_wait(boost::asio::use_awaitable));
        co_return winner.index() == 1;
    });
    EXPECT_TRUE(cancelled_first);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(FetchPubkeys, ServerDownIsAConnectError) {
    const auto result = fetch("http://127.0.0.1:" + std::to_string(test_support::unused_port()), "u_alice");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, K::Http);
    EXPECT_TRUE(result.error().text.find("127.0.0.1") != std::string::npos) << result.error().text;
}

TEST(FetchPubkeys, UserIdStaysOneSegmentAndEachFetchIsANewConnection) {
    KeyServer server([](const std::string&) { return KeyServerReply::ok(KeyServer::keys_body({"QQ=="})); });
    // Slash, question mark, equals sign, hash, percent sign and space would each change or break
    // the request target if sent raw.
    ASSERT_TRUE(fetch(server.base(), "a/b?c=1#x% y").has_value());
    ASSERT_TRUE(fetch(server.base(), "a/b?c=1#x% y").has_value());
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/auth/users/a%2Fb%3Fc%3D1%23x%25%20y/pubkeys",
                                                          "/auth/users/a%2Fb%3Fc%3D1%23x%25%20y/pubkeys"}));
    // Two fetches, two connections: none is kept open and used again.
    EXPECT_EQ(server.connections(), 2);

    // pubkeys_path gives nothing for this id, so the fetch fails with an Http error before it
    // connects, and the count stays at 2.
    const auto dots = fetch(server.base(), "..");
    ASSERT_FALSE(dots.has_value());
    EXPECT_EQ(dots.error().kind, K::Http);
    EXPECT_EQ(server.connections(), 2) << "a dot segment must not be requested";
}

TEST(FetchPubkeys, FollowsARedirect) {
    KeyServer server([](const std::string& target) {
        // Only the original path redirects. The Location is a bare path, so it has to be resolved
        // against the server's own address, and the keys come from the second answer.
        if (target == "/auth/users/u_alice/pubkeys")
            return KeyServerReply::answer("302 Found").with_header("Location: /moved");
        return KeyServerReply::ok(KeyServer::keys_body({"QQ=="}));
    });
    const auto result = fetch(server.base(), "u_alice");
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, std::vector<std::string>{"QQ=="});
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/auth/users/u_alice/pubkeys", "/moved"}));
}

}  // namespace
}  // namespace tandrel
