/*
 * Reads minisign key and signature texts and checks a package against them. Both texts are split
 * into lines, whose number and comment prefixes must fit, and the base64 lines are decoded into
 * fixed-size binary records. A package is accepted only when two Ed25519 checks pass with the same
 * key: one over the data or its digest, one over the signature joined with the trusted comment.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "util/base64.hpp"

namespace velmora_updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at '\n', dropping a '\r' before it; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 hashes the message itself, so no digest is named at init and the message goes in with a
// single call. The verify call can also return 0 or a negative value, hence the comparison with 1;
// a key that cannot be built counts as a failed check.
bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view sig) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) { return tandrel::base64_decode_strict(text); }

std::expected<PublicKey, UpdateError> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return update_error(UpdateError::Kind::Signature, "the public key is not a minisign public-key file");
    }
    const auto raw = decode_base64(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
    // below.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
        return update_error(UpdateError::Kind::Signature, "the public key line is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

// The key is base64 twice over: the outer layer gives the file text, and the second line of that
// text is decoded again.
std::expected<PublicKey, UpdateError> parse_public_key_base64(std::string_view b64) {
    const auto text = decode_base64(b64);
    if (!text) return update_error(UpdateError::Kind::Signature, "the public key is not valid base64");
    return parse_public_key(*text);
}

std::expected<void, UpdateError> verify_signature(std::string_view data, std::string_view signature_file_text,
                                                  const PublicKey& key) {
    auto fail = [](const char* why) {
        return update_error(UpdateError::Kind::Signature, std::string("signature: ") + why);
    };
    const auto lines = lines_of(signature_file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return fail("the text is not a minisign signature file");
    }
    const auto sig = decode_base64(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return fail("the signature line cannot be decoded");
    const auto algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported signature algorithm");
    // Gives a wrong key its own message; acceptance still rests on the two Ed25519 checks below.
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
        return fail("the package was signed with a different key");
    }
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature cannot be decoded");

    const std::string_view signature = std::string_view(*sig).substr(10);
    // Declared outside the branch because the view passed to ed25519_verify points into it. Left
    // empty for "Ed", where the data itself is the signed message.
    std::optional<std::string> digest;
    if (algorithm == "ED") {
        digest = blake2b512(data);
        if (!digest) return fail("the package digest could not be computed");
    }
    if (!ed25519_verify(key, digest ? std::string_view(*digest) : data, signature)) {
        return fail("the package does not match its signature");
    }
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix or line end: for "trusted comment: abc" that is 67 bytes.
    const std::string signed_comment = std::string(signature) + std::string(lines[2].substr(kTrusted.size()));
    if (!ed25519_verify(key, signed_comment, *global)) return fail("the trusted comment does not match its signature");
    return {};
}

}  // namespace velmora_updater
