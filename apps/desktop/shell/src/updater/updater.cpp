/*
 * Finds, downloads and installs a newer release. The settings come from the application's
 * manifest; check asks the endpoints in turn and turns the first usable answer into a Release,
 * download fetches its package and returns the bytes only once their signature has verified, and
 * install unpacks them beside the installed files and moves them into place. install does no
 * signature check of its own, so it must be given the bytes that download returned.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "updater/extract.hpp"
#include "updater/minisign.hpp"

namespace velmora_updater {
namespace fs = std::filesystem;
namespace {

// Always gives at least one part: "" is one empty part, and "1." is "1" and "".
std::vector<std::string_view> split_dots(std::string_view v) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = v.find('.');
        parts.push_back(v.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        v.remove_prefix(dot + 1);
    }
}

// Reading stops at the first character that is not a digit, so "3-rc" counts as 3.
std::uint64_t leading_number(std::string_view part) {
    std::uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);  // no digits or overflow: stays 0
    return n;
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned: a negative char would be invalid for isalnum and would index outside hex.
    // A "+" (0x2B) becomes "%2B".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The search goes on behind the inserted text, so a value that contains the pattern is not
// replaced again without end. The pattern must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// A field of another type, null included, counts as missing.
std::optional<std::string> string_field(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::pair<std::string, std::string>, UpdateError> package_location(const nlohmann::json& doc,
                                                                                 const Platform& p) {
    // Once the field is there, a top-level `url` and `signature` are no longer looked at; even a
    // null `platforms` is an error.
    if (const auto platforms = doc.find("platforms"); platforms != doc.end()) {
        if (!platforms->is_object())
            return update_error(UpdateError::Kind::Manifest, "the `platforms` field is not an object");
        // The more specific key goes first, for example "linux-x86_64-tar" before "linux-x86_64".
        // The first one found decides: if its entry is incomplete, that is an error and the second
        // key is not tried.
        const std::string keys[] = {p.target + "-" + p.arch + "-" + p.bundle_type, p.target + "-" + p.arch};
        for (const auto& key : keys) {
            const auto entry = platforms->find(key);
            if (entry == platforms->end()) continue;
            if (!entry->is_object())
                return update_error(UpdateError::Kind::Manifest, "the platform `" + key + "` is not an object");
            const auto url = string_field(*entry, "url");
            const auto sig = string_field(*entry, "signature");
            if (!url)
                return update_error(UpdateError::Kind::Manifest, "the `url` field was not set on the updater response");
            if (!sig)
                return update_error(UpdateError::Kind::Manifest,
                                    "the `signature` field was not set on the updater response");
            return std::pair{*url, *sig};
        }
        return update_error(UpdateError::Kind::Manifest, "None of the fallback platforms `" + keys[0] + ", " + keys[1] +
                                                             "` were found in the response `platforms` object");
    }
    const auto url = string_field(doc, "url");
    const auto sig = string_field(doc, "signature");
    if (!url) return update_error(UpdateError::Kind::Manifest, "the `url` field was not set on the updater response");
    if (!sig)
        return update_error(UpdateError::Kind::Manifest, "the `signature` field was not set on the updater response");
    return std::pair{*url, *sig};
}

}  // namespace

Platform this_platform() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#else
    const char* arch = "unknown";
#endif
    return Platform{"linux", arch, "tar"};
}

// Compares part by part as numbers, so "1.10" is newer than "1.9". Missing parts count as 0, which
// makes "1.2" equal to "1.2.0".
int compare_versions(std::string_view a, std::string_view b) {
    const auto pa = split_dots(a), pb = split_dots(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const auto x = i < pa.size() ? leading_number(pa[i]) : 0;
        const auto y = i < pb.size() ? leading_number(pb[i]) : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

std::string expand_endpoint(std::string_view endpoint, const Platform& platform, std::string_view current_version) {
    std::string url(endpoint);
    const std::pair<std::string_view, std::string> values[] = {
        {"target", platform.target},
        {"arch", platform.arch},
        {"current_version", std::string(current_version)},
        {"bundle_type", platform.bundle_type},
    };
    // A placeholder may already be percent-encoded in the configured URL, with hex digits in
    // either case, so all three spellings are replaced. The values are encoded too, so a "/" or
    // "?" in one cannot change the structure of the URL.
    for (const auto& [name, value] : values) {
        const auto encoded = percent_encode(value);
        replace_all(url, "{{" + std::string(name) + "}}", encoded);
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", encoded);
        replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", encoded);
    }
    return url;
}

std::expected<Settings, UpdateError> settings_from_manifest(const nlohmann::json& manifest, std::string current_version,
                                                            fs::path install_dir) {
    const auto record = manifest.find("updater");
    if (record == manifest.end() || !record->is_object())
        return update_error(UpdateError::Kind::Settings, "no updater settings");
    Settings s;
    if (const auto eps = record->find("endpoints"); eps != record->end() && eps->is_array()) {
        for (const auto& e : *eps) {
            // Entries that are not strings are skipped; the rest keep their order, which is the
            // order check tries them in.
            if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
        }
    }
    if (s.endpoints.empty()) return update_error(UpdateError::Kind::Settings, "the updater has no endpoint");
    const auto key = string_field(*record, "pubkey");
    if (!key) return update_error(UpdateError::Kind::Settings, "the updater has no public key");
    // Kept as the base64 text; a malformed key is first reported by download.
    s.pubkey = *key;
    s.current_version = std::move(current_version);
    s.install_dir = std::move(install_dir);
    return s;
}

// Has three outcomes: a newer release, nullopt when the offered version is the same or older, or
// an error.
std::expected<std::optional<Release>, UpdateError> parse_update_manifest(std::string_view text,
                                                                         const Settings& settings) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
    // next.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return update_error(UpdateError::Kind::Manifest, "the update manifest is not a JSON object");
    const auto version = string_field(doc, "version");
    if (!version)
        return update_error(UpdateError::Kind::Manifest, "the `version` field was not set on the updater response");
    // Looked up before the versions are compared, so a manifest without a usable package is an
    // error even when there is nothing newer.
    auto where = package_location(doc, settings.platform);
    if (!where) return std::unexpected(where.error());
    if (compare_versions(*version, settings.current_version) <= 0) return std::nullopt;
    Release r;
    r.version = *version;
    r.current_version = settings.current_version;
    r.date = string_field(doc, "pub_date");
    r.body = string_field(doc, "notes").value_or("");
    r.url = std::move(where->first);
    r.signature = std::move(where->second);
    return r;
}

std::expected<std::optional<Release>, UpdateError> check(const Settings& settings, GCancellable* cancel) {
    // Returned as it stands when the list of endpoints is empty.
    UpdateError last_error{UpdateError::Kind::Settings, "the updater has no endpoint"};
    for (const auto& endpoint : settings.endpoints) {
        const auto url = expand_endpoint(endpoint, settings.platform, settings.current_version);
        auto reply = http_get(url, "application/json", settings.limits, {}, cancel);
        // Only a failed request or a status outside 2xx moves on to the next endpoint. A 2xx
        // answer is final, even if its manifest turns out to be faulty.
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        // 204 is the server's way to say there is no update; it has no body to parse, so it is
        // caught before the 2xx case.
        if (reply->status == 204) return std::nullopt;
        if (reply->status < 200 || reply->status >= 300) {
            last_error = {UpdateError::Kind::Fetch,
                          "the update server answered with status " + std::to_string(reply->status)};
            continue;
        }
        return parse_update_manifest(reply->body, settings);
    }
    return std::unexpected(last_error);
}

std::expected<void, UpdateError> check_install_dir(const fs::path& install_dir) {
    // As the moves into the folder will be made: with the effective user and groups.
    if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    // Saved at once, since building the message below may change errno.
    const int error = errno;
    return update_error(UpdateError::Kind::Install,
                        "install: the program folder " + install_dir.string() + " cannot be changed by this user (" +
                            std::strerror(error) +
                            "); a program installed for the whole system is updated by its package manager");
}

std::expected<std::string, UpdateError> download(const Settings& settings, const Release& release,
                                                 const FetchProgress& progress, GCancellable* cancel) {
    // A package that could not be installed is not worth its download.
    if (auto ok = check_install_dir(settings.install_dir); !ok) return std::unexpected(ok.error());
    // The key and the signature text are decoded before the request, so a bad one fails without a
    // download.
    const auto key = parse_public_key_base64(settings.pubkey);
    if (!key) return update_error(UpdateError::Kind::Signature, "signature: " + key.error().text);
    // This removes the outer base64 layer only; verify_signature decodes the lines inside.
    const auto sig_text = decode_base64(release.signature);
    if (!sig_text) return update_error(UpdateError::Kind::Signature, "signature: the signature is not valid base64");
    auto reply = http_get(release.url, "application/octet-stream", settings.limits, progress, cancel);
    if (!reply) return update_error(UpdateError::Kind::Fetch, "download failed: " + reply.error().text);
    if (reply->status < 200 || reply->status >= 300) {
        return update_error(UpdateError::Kind::Fetch,
                            "download failed: the server answered with status " + std::to_string(reply->status));
    }
    if (auto ok = verify_signature(reply->body, *sig_text, *key); !ok) return std::unexpected(ok.error());
    // The whole package is held in memory, so the bytes returned are the very ones that were
    // verified.
    return std::move(reply->body);
}

std::expected<void, UpdateError> install(const Settings& settings, std::string_view package) {
    // Checked again because the permissions may have changed since the download.
    if (auto ok = check_install_dir(settings.install_dir); !ok) return ok;
    // Beside the program's folder's files, so the final moves stay on one file system.
    const auto staging = settings.install_dir / (".velmora-update-" + std::to_string(::getpid()));
    std::error_code ec;
    // Clears what an earlier run with the same process id may have left, so that no stale file is
    // installed along with the new ones. A missing folder is not an error here.
    fs::remove_all(staging, ec);
    if (auto ok = extract_archive(package, staging); !ok) {
        fs::remove_all(staging, ec);
        return ok;
    }
    auto ok = install_staged(staging, settings.install_dir);
    // After a success install_staged has already removed the folder; after a failure this clears
    // the files not yet moved. ec is not looked at, so a failed cleanup does not change the
    // result.
    fs::remove_all(staging, ec);
    return ok;
}

}  // namespace velmora_updater
