#include "updater/extract.hpp"

#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace velmora_updater {
namespace fs = std::filesystem;
namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

std::expected<Reader, std::string> open_reader(std::string_view bytes) {
    Reader r(archive_read_new());
    if (!r) return std::unexpected(std::string("update package: out of memory"));
    archive_read_support_filter_all(r.get());
    archive_read_support_format_tar(r.get());
    archive_read_support_format_zip(r.get());
    if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected("update package: " + std::string(archive_error_string(r.get()) ?: "unreadable"));
    }
    return r;
}

// A relative path with no ".." part and something in it.
bool stays_inside(const fs::path& p) {
    if (p.empty() || p.has_root_path()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

std::expected<void, std::string> check_entry(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    const std::string shown = name ? name : "";
    auto refuse = [&](const char* why) { return std::unexpected("update package: entry \"" + shown + "\" " + why); };
    if (!name || !stays_inside(fs::path(name))) return refuse("leaves the target folder");
    if (const char* hard = archive_entry_hardlink(e)) {
        if (!stays_inside(fs::path(hard))) return refuse("links outside the target folder");
        return {};
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFREG:
        case AE_IFDIR:
            return {};
        case AE_IFLNK: {
            const char* to = archive_entry_symlink(e);
            if (!to) return refuse("is a link without a target");
            const fs::path target(to);
            if (target.has_root_path()) return refuse("links outside the target folder");
            const auto resolved = (fs::path(name).parent_path() / target).lexically_normal();
            if (!resolved.empty() && *resolved.begin() == "..") return refuse("links outside the target folder");
            return {};
        }
        default:
            return refuse("is not a file, folder or link");
    }
}

std::expected<void, std::string> check_archive(std::string_view bytes) {
    auto r = open_reader(bytes);
    if (!r) return std::unexpected(r.error());
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r->get(), &e)) == ARCHIVE_OK) {
        if (auto ok = check_entry(e); !ok) return ok;
        if (archive_read_data_skip(r->get()) != ARCHIVE_OK) break;
    }
    if (rc != ARCHIVE_EOF) {
        return std::unexpected("update package: " + std::string(archive_error_string(r->get()) ?: "unreadable"));
    }
    return {};
}

std::expected<void, std::string> copy_data(archive* in, archive* out) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
            return std::unexpected("update package: " + std::string(archive_error_string(out) ?: "write failed"));
        }
    }
    if (rc != ARCHIVE_EOF) {
        return std::unexpected("update package: " + std::string(archive_error_string(in) ?: "unreadable"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> extract_archive(std::string_view bytes, const fs::path& target) {
    if (auto ok = check_archive(bytes); !ok) return ok;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected("update package: cannot create " + target.string() + ": " + ec.message());
    // Entries are written by full path; a path free of links keeps libarchive's link guard meaningful.
    const auto root = fs::canonical(target, ec);
    if (ec) return std::unexpected("update package: cannot resolve " + target.string() + ": " + ec.message());

    auto r = open_reader(bytes);
    if (!r) return std::unexpected(r.error());
    std::unique_ptr<archive, WriteFree> w(archive_write_disk_new());
    // The checks above already refuse these; libarchive's own guards stay on as well
    // (not the one for absolute paths: the entries are rewritten under root).
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r->get(), &e)) == ARCHIVE_OK) {
        archive_entry_set_pathname(e, (root / archive_entry_pathname(e)).c_str());
        if (const char* hard = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, (root / hard).c_str());
        archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
        if (archive_write_header(w.get(), e) != ARCHIVE_OK) {
            return std::unexpected("update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
        }
        if (archive_entry_size(e) > 0) {
            if (auto ok = copy_data(r->get(), w.get()); !ok) return ok;
        }
        if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) {
            return std::unexpected("update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
        }
    }
    if (rc != ARCHIVE_EOF) {
        return std::unexpected("update package: " + std::string(archive_error_string(r->get()) ?: "unreadable"));
    }
    if (archive_write_close(w.get()) != ARCHIVE_OK) {
        return std::unexpected("update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
    }
    return {};
}

std::expected<void, std::string> install_staged(const fs::path& staging, const fs::path& install_dir) {
    std::error_code ec;
    const auto backup = staging.string() + ".replaced";
    fs::remove_all(backup, ec);
    fs::create_directories(backup, ec);
    if (ec) return std::unexpected("install: cannot create " + backup + ": " + ec.message());

    std::vector<std::string> moved_aside, placed;
    auto roll_back = [&] {
        std::error_code ignore;
        for (const auto& name : placed) fs::remove_all(install_dir / name, ignore);
        for (const auto& name : moved_aside) fs::rename(fs::path(backup) / name, install_dir / name, ignore);
    };
    for (const auto& entry : fs::directory_iterator(staging, ec)) {
        const auto name = entry.path().filename().string();
        const auto dest = install_dir / name;
        if (fs::exists(fs::symlink_status(dest))) {
            fs::rename(dest, fs::path(backup) / name, ec);
            if (ec) {
                roll_back();
                return std::unexpected("install: cannot replace " + dest.string() + ": " + ec.message());
            }
            moved_aside.push_back(name);
        }
        fs::rename(entry.path(), dest, ec);
        if (ec) {
            roll_back();
            return std::unexpected("install: cannot place " + dest.string() + ": " + ec.message());
        }
        placed.push_back(name);
    }
    if (ec) {
        roll_back();
        return std::unexpected("install: cannot read " + staging.string() + ": " + ec.message());
    }
    fs::remove_all(backup, ec);
    fs::remove_all(staging, ec);
    return {};
}

}  // namespace velmora_updater
