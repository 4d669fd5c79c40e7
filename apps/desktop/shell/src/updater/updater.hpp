// The updater: asks the update endpoint for the release of this platform,
// architecture and running version, downloads its package, verifies the package's
// minisign signature before anything else touches it, unpacks it into a staging
// folder and moves it over the program's folder. Relaunching is the caller's.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "updater/error.hpp"
#include "updater/http_fetch.hpp"

namespace velmora_updater {

// The names that this build puts into the endpoint and looks up among "platforms".
struct Platform {
    std::string target;       // operating system
    std::string arch;         // processor architecture
    std::string bundle_type;  // package kind
};
Platform this_platform();

// Dot-separated parts, each its leading decimal number (0 without one), missing parts 0.
int compare_versions(std::string_view a, std::string_view b);

// Replaces {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}, plain and
// percent-encoded; the values are percent-encoded where they land.
std::string expand_endpoint(std::string_view endpoint, const Platform& platform, std::string_view current_version);

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string current_version;
    std::filesystem::path install_dir;  // the program folder: the running program's own folder
    Platform platform = this_platform();
    FetchLimits limits;
};

// Reads the "updater" record of the manifest.
std::expected<Settings, UpdateError> settings_from_manifest(const nlohmann::json& manifest, std::string current_version,
                                                            std::filesystem::path install_dir);

struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::string body;
    std::string url;
    std::string signature;  // base64 of the .minisig text
    bool operator==(const Release&) const = default;
};

// The release of an update manifest's JSON text; nullopt when it is not newer.
std::expected<std::optional<Release>, UpdateError> parse_update_manifest(std::string_view text,
                                                                         const Settings& settings);

// Asks each endpoint in turn; 204 means no update. A cancel ends it with an error.
std::expected<std::optional<Release>, UpdateError> check(const Settings& settings, GCancellable* cancel = nullptr);

// The program folder must be one that this user may change (a system install's belongs to its
// package manager); download and install both ask first, before they touch anything.
std::expected<void, UpdateError> check_install_dir(const std::filesystem::path& install_dir);

// Downloads and verifies; the answer is the verified package. A cancel ends it with an error.
std::expected<std::string, UpdateError> download(const Settings& settings, const Release& release,
                                                 const FetchProgress& progress = {}, GCancellable* cancel = nullptr);

// Unpacks a verified package beside the program's folder and moves it in.
std::expected<void, UpdateError> install(const Settings& settings, std::string_view package);

}  // namespace velmora_updater
