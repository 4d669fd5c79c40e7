// The built-ins that touch the user's files: fs-read and git-status. Both test their own path against
// the gate's roots on every road and then use only the canonical path that passed.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "adapter/builtin.hpp"
#include "gate/sandbox.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "sync/blocking_pool.hpp"
#include "util/profile.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFsReadCap = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Runs blocking work in the pool when there is one; a failure of the job itself becomes its error.
template <class T, class F>
asio::awaitable<std::expected<T, std::string>> in_blocking_pool(const InvokeRequest& request, F work) {
    auto guarded = [work = std::move(work)]() mutable -> std::expected<T, std::string> {
        try {
            return work();
        } catch (const std::exception& error) {
            return std::unexpected(std::string("background task failed: ") + error.what());
        }
    };
    sync::BlockingPool* pool = request.services ? request.services->blocking_pool : nullptr;
    if (pool == nullptr) co_return guarded();
    co_return co_await sync::run_blocking(*pool, std::move(guarded));
}

// The canonical path of `full` when the gate's roots cover it; else the refusal reason. The check is
// made on the canonical form, so the path that passed is exactly the one used afterwards.
std::expected<fs::path, std::string> checked_path(const InvokeRequest& request, const std::string& full) {
    static const std::vector<fs::path> no_roots;
    const auto& roots = request.services ? request.services->allowed_roots : no_roots;
    std::error_code ec;
    const fs::path canonical = fs::canonical(full, ec);
    if (auto allowed = check_path_allowed(roots, ec ? full : canonical.string()); !allowed) {
        return std::unexpected(std::move(allowed.error().text));
    }
    if (ec) return std::unexpected("path outside sandbox: " + full);
    return canonical;
}

// Trims the prompt, answers the usage line for an empty one, expands "~" and applies the sandbox.
// Gives the canonical path, plus the text as written for notices; nothing when a notice was sent.
struct Target {
    std::string written;
    fs::path path;
};
asio::awaitable<std::optional<Target>> sandboxed_target(const InvokeRequest& request, OutputSender& output,
                                                        std::string_view usage) {
    std::string written(trim_unicode(request.prompt));
    if (written.empty()) {
        co_await emit(output, OutputItem::err(std::string(usage)));
        co_return std::nullopt;
    }
    auto path = checked_path(request, expand_tilde(written));
    if (!path) {
        co_await emit(output, OutputItem::err("[gate] denied: " + path.error() + "\n"));
        co_return std::nullopt;
    }
    co_return Target{std::move(written), std::move(*path)};
}

// Checks UTF-8 across chunk boundaries, holding back a character cut by the boundary.
class Utf8Validator {
public:
    void feed(std::string_view chunk) {
        if (!ok_) return;
        std::string joined = carry_;
        joined.append(chunk);
        const std::size_t held = incomplete_tail(joined);
        ok_ = is_valid_utf8(std::string_view(joined).substr(0, joined.size() - held));
        carry_ = joined.substr(joined.size() - held);
    }
    bool valid_at_end() const { return ok_ && carry_.empty(); }

private:
    static std::size_t incomplete_tail(std::string_view s) {
        for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
            const auto byte = static_cast<unsigned char>(s[s.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return back < length ? back : 0;
        }
        return 0;
    }
    std::string carry_;
    bool ok_ = true;
};

struct FileHead {
    std::string head;  // the first kFsReadCap + 1 bytes at most: enough to cut on a character boundary
    std::uint64_t size = 0;
};

// Opens without following any link: the canonical path has none, so a link found now was put there
// after the check.
int open_without_links(const fs::path& path) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang us
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    return ::open(path.c_str(), flags | O_NOFOLLOW);
}

// Reads the whole file in chunks, keeping only its head: memory stays bounded whatever its size.
std::expected<FileHead, std::string> read_text_head(const fs::path& path) {
    platform::UniqueFd file(open_without_links(path));
    if (!file) return std::unexpected(platform::os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(platform::os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));

    FileHead result;
    Utf8Validator validator;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        if (n == 0) break;
        const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        validator.feed(got);
        if (result.head.size() <= kFsReadCap) result.head.append(got.substr(0, kFsReadCap + 1 - result.head.size()));
        result.size += static_cast<std::uint64_t>(n);
    }
    if (!validator.valid_at_end()) return std::unexpected(std::string("file is not valid UTF-8"));
    return result;
}

}  // namespace

asio::awaitable<InvokeResult> FsReadAdapter::invoke(InvokeRequest request, OutputSender output) const {
    // Declared apart from the `if`, not as its condition (g++ 12 and coroutines, CONTRIBUTING.md).
    std::optional<Target> target = co_await sandboxed_target(request, output, "用法: @fs-read <path>\n");
    if (target) {
        auto job = [path = target->path] { return read_text_head(path); };
        auto read = co_await in_blocking_pool<FileHead>(request, std::move(job));
        if (!read) {
            co_await emit(output, OutputItem::err("[fs-read] " + read.error() + ": " + target->written + "\n"));
        } else if (read->size <= kFsReadCap) {
            co_await emit(output, OutputItem::out(std::move(read->head)));
        } else {
            read->head.resize(utf8_floor_boundary(read->head, kFsReadCap));
            co_await emit(output, OutputItem::out(std::move(read->head)));
            co_await emit(output, OutputItem::err("\n[fs-read truncated at 64KB / 全文 " + std::to_string(read->size) +
                                                  " 字节]\n"));
        }
    }
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

asio::awaitable<InvokeResult> GitStatusAdapter::invoke(InvokeRequest request, OutputSender output) const {
    std::optional<Target> target = co_await sandboxed_target(request, output, "用法: @git-status <repo path>\n");
    if (target) {
        auto job = [cwd = target->path]() -> std::expected<platform::CapturedRun, std::string> {
            auto captured = platform::run_captured("git", {"status", "--short"}, cwd);
            if (!captured) return std::unexpected(captured.error().text);
            return std::move(*captured);
        };
        auto run = co_await in_blocking_pool<platform::CapturedRun>(request, std::move(job));
        if (!run) {
            co_await emit(output, OutputItem::err("[git-status] spawn 失败: " + run.error() + "\n"));
        } else {
            if (!run->out.empty()) co_await emit(output, OutputItem::out(std::move(run->out)));
            if (!run->err.empty()) co_await emit(output, OutputItem::err(std::move(run->err)));
            if (run->status.code != 0u) {
                co_await emit(output,
                              OutputItem::err("\n[git-status] exit " + platform::exit_status_text(run->status) + "\n"));
            }
        }
    }
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace tandrel
