// The path sandbox: which paths the configured roots allow, for the prompts the gate examines and for
// the path a file-reading built-in opens.
//
// A path "covers" another when its components are the other's leading components (/a/b covers /a/b and
// /a/b/c, not /a/bc). Existing paths are compared in canonical form (links resolved); a path that does not
// exist is compared after lexical normalisation, so "/root/../../etc/x" never passes as under "/root".
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// One root per configured text, in order: "~" expanded, then canonical when it exists, else the expanded
// text (lexically normalised). Never fails.
std::vector<std::filesystem::path> normalize_allowed_paths(const std::vector<std::string>& configured);

// Examines the prompt's white-space separated tokens that begin with "/" (a token wrapped in double quotes
// is unwrapped first). Gives the first token no root covers (canonical form when it exists, else as
// written), or nothing when all pass.
std::optional<std::string> check_prompt_paths(const std::vector<std::filesystem::path>& allowed_roots,
                                              std::string_view prompt);

// Examines each word that begins with "/" as it stands (quotes already removed): the arguments a program
// is given. Gives the first no root covers, in the same form as check_prompt_paths, or nothing.
std::optional<std::string> check_argument_paths(const std::vector<std::filesystem::path>& allowed_roots,
                                                const std::vector<std::string>& words);

// A path no root covers; `text` is "path outside sandbox: {path}".
struct SandboxError {
    std::string text;

    static SandboxError outside(std::string_view path) { return {"path outside sandbox: " + std::string(path)}; }
};

// The whole text is one path ("~" expanded, relative to the current folder). It must exist and its
// canonical form must be covered by a root; else SandboxError::outside with the canonical form, or with
// the expanded text when nothing exists there.
std::expected<void, SandboxError> check_path_allowed(const std::vector<std::filesystem::path>& allowed_roots,
                                                     std::string_view path);

}  // namespace tandrel
