// The one error of the updater: the step that failed and the text the page shows. Every text
// of a signature step names the word "signature"; a package's begins "update package: ", an
// install's "install: ".
#pragma once
#include <expected>
#include <string>

namespace velmora_updater {

struct UpdateError {
    enum class Kind {
        Settings,   // the manifest's "updater" record
        Fetch,      // a request to the update endpoint or for the package
        Manifest,   // the endpoint's answer
        Signature,  // the public key, or the package's signature
        Package,    // unpacking the package
        Install,    // the program folder, or moving the package into it
    };
    Kind kind = Kind::Fetch;
    std::string text;
};

inline std::unexpected<UpdateError> update_error(UpdateError::Kind kind, std::string text) {
    return std::unexpected(UpdateError{kind, std::move(text)});
}

}  // namespace velmora_updater
