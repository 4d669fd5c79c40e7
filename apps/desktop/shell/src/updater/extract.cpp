#include "updater/extract.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

std::expected<Reader, UpdateError> open_reader(std::string_view bytes) {
    Reader r(archive_read_new());
    if (!r) return update_error(UpdateError::Kind::Package, "update package: out of memory");
    archive_read_support_filter_all(r.get());
    archive_read_support_format_tar(r.get());
    archive_read_support_format_zip(r.get());
    if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return update_error(UpdateError::Kind::Package,
                            "update package: " + std::string(archive_error_string(r.get()) ?: "unreadable"));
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

std::expected<void, UpdateError> refusal(const std::string& entry, const char* why) {
    return update_error(UpdateError::Kind::Package, "update package: entry \"" + entry + "\" " + why);
}

std::expected<void, UpdateError> check_entry(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    const std::string shown = name ? name : "";
    if (!name || !stays_inside(fs::path(name))) return refusal(shown, "leaves the target folder");
    if (const char* hard = archive_entry_hardlink(e)) {
        if (!stays_inside(fs::path(hard))) return refusal(shown, "links outside the target folder");
        return {};
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFREG:
        case AE_IFDIR: return {};
        case AE_IFLNK:
            if (!archive_entry_symlink(e)) return refusal(shown, "is a link without a target");
            return {};
        default: return refusal(shown, "is not a file, folder or link");
    }
}

using Parts = std::vector<std::string>;

// The parts of a relative path, without "." and empty ones ("./a//b/" is a, b).
Parts parts_of(const fs::path& p) {
    Parts parts;
    for (const auto& part : p) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    return parts;
}

std::string joined(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The links of the tree that the archive leaves once written. A link's target is read on
// the disk, where a link in its way (one before it, or one written after it) changes what
// its ".." means: each target is followed through the links of the whole tree.
class LinkTree {
public:
    // What the entry at path becomes; a later entry at the same path replaces it.
    void place(const Parts& path, const char* link_target) {
        if (link_target) {
            links_[joined(path)] = link_target;
        } else {
            links_.erase(joined(path));
        }
    }

    // The target text of the link at path, if the entry there is a link.
    const char* link_at(const Parts& path) const {
        const auto link = links_.find(joined(path));
        return link == links_.end() ? nullptr : link->second.c_str();
    }

    // True when a folder above path is a link: writing there would go through it.
    bool passes_a_link(const Parts& path) const {
        Parts above;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            above.push_back(path[i]);
            if (links_.contains(joined(above))) return true;
        }
        return false;
    }

    // Why the link at path, followed through the others, leaves the root or comes to no
    // end; nullptr when it stays inside.
    const char* escapes(const std::string& path) const {
        const auto link = links_.find(path);
        if (link == links_.end()) return nullptr;
        Parts at = parts_of(fs::path(path));
        at.pop_back();
        int hops = 0;
        switch (follow(at, fs::path(link->second), hops)) {
            case Followed::inside: return nullptr;
            case Followed::outside: return "links outside the target folder";
            case Followed::endless: return "is a link that comes to no end";
        }
        return nullptr;
    }

    // The first link of the whole tree that escapes, with why.
    std::optional<std::pair<std::string, const char*>> escaping_link() const {
        for (const auto& [path, target] : links_) {
            if (const char* why = escapes(path)) return std::pair{path, why};
        }
        return std::nullopt;
    }

private:
    enum class Followed { inside, outside, endless };
    static constexpr int kMaxHops = 40;  // the system's own limit for one path lookup

    // Walks target from the folder at, following each link on the way; at ends where it leads.
    Followed follow(Parts& at, const fs::path& target, int& hops) const {
        if (target.has_root_path()) return Followed::outside;
        for (const auto& part : target) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at.empty()) return Followed::outside;
                at.pop_back();
                continue;
            }
            at.push_back(part.string());
            const auto link = links_.find(joined(at));
            if (link == links_.end()) continue;
            if (++hops > kMaxHops) return Followed::endless;
            at.pop_back();
            if (const auto followed = follow(at, fs::path(link->second), hops); followed != Followed::inside) {
                return followed;
            }
        }
        return Followed::inside;
    }

    std::map<std::string, std::string> links_;
};

// What the entry becomes a link to, if it is one. A hard link to a link is that link again (the system
// links the link itself, not what it leads to), its target read from where the hard link stands.
const char* link_target_of(archive_entry* e, const LinkTree& tree) {
    if (const char* hard = archive_entry_hardlink(e)) return tree.link_at(parts_of(fs::path(hard)));
    return archive_entry_filetype(e) == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
}

std::expected<void, UpdateError> check_archive(std::string_view bytes) {
    auto r = open_reader(bytes);
    if (!r) return std::unexpected(r.error());
    LinkTree tree;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r->get(), &e)) == ARCHIVE_OK) {
        if (auto ok = check_entry(e); !ok) return ok;
        const std::string name = archive_entry_pathname(e);
        const auto path = parts_of(fs::path(name));
        const char* hard = archive_entry_hardlink(e);
        if (tree.passes_a_link(path) || (hard && tree.passes_a_link(parts_of(fs::path(hard))))) {
            return refusal(name, "is written through a link");
        }
        tree.place(path, link_target_of(e, tree));
        // Against what is there so far, and below against the whole tree: a link written
        // later can change where this one leads.
        if (const char* why = tree.escapes(joined(path))) return refusal(name, why);
        if (archive_read_data_skip(r->get()) != ARCHIVE_OK) break;
    }
    if (rc != ARCHIVE_EOF) {
        return update_error(UpdateError::Kind::Package,
                            "update package: " + std::string(archive_error_string(r->get()) ?: "unreadable"));
    }
    if (const auto link = tree.escaping_link()) return refusal(link->first, link->second);
    return {};
}

std::expected<void, UpdateError> copy_data(archive* in, archive* out) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
            return update_error(UpdateError::Kind::Package,
                                "update package: " + std::string(archive_error_string(out) ?: "write failed"));
        }
    }
    if (rc != ARCHIVE_EOF) {
        return update_error(UpdateError::Kind::Package,
                            "update package: " + std::string(archive_error_string(in) ?: "unreadable"));
    }
    return {};
}

}  // namespace

std::expected<void, UpdateError> extract_archive(std::string_view bytes, const fs::path& target) {
    if (auto ok = check_archive(bytes); !ok) return ok;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
        return update_error(UpdateError::Kind::Package,
                            "update package: cannot create " + target.string() + ": " + ec.message());
    // Entries are written by full path; a path free of links keeps libarchive's link guard meaningful.
    const auto root = fs::canonical(target, ec);
    if (ec)
        return update_error(UpdateError::Kind::Package,
                            "update package: cannot resolve " + target.string() + ": " + ec.message());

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
            return update_error(UpdateError::Kind::Package,
                                "update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
        }
        if (archive_entry_size(e) > 0) {
            if (auto ok = copy_data(r->get(), w.get()); !ok) return ok;
        }
        if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) {
            return update_error(UpdateError::Kind::Package,
                                "update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
        }
    }
    if (rc != ARCHIVE_EOF) {
        return update_error(UpdateError::Kind::Package,
                            "update package: " + std::string(archive_error_string(r->get()) ?: "unreadable"));
    }
    if (archive_write_close(w.get()) != ARCHIVE_OK) {
        return update_error(UpdateError::Kind::Package,
                            "update package: " + std::string(archive_error_string(w.get()) ?: "write failed"));
    }
    return {};
}

std::expected<void, UpdateError> install_staged(const fs::path& staging, const fs::path& install_dir) {
    std::error_code ec;
    const auto backup = staging.string() + ".replaced";
    fs::remove_all(backup, ec);
    fs::create_directories(backup, ec);
    if (ec) return update_error(UpdateError::Kind::Install, "install: cannot create " + backup + ": " + ec.message());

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
                return update_error(UpdateError::Kind::Install,
                                    "install: cannot replace " + dest.string() + ": " + ec.message());
            }
            moved_aside.push_back(name);
        }
        fs::rename(entry.path(), dest, ec);
        if (ec) {
            roll_back();
            return update_error(UpdateError::Kind::Install,
                                "install: cannot place " + dest.string() + ": " + ec.message());
        }
        placed.push_back(name);
    }
    if (ec) {
        roll_back();
        return update_error(UpdateError::Kind::Install,
                            "install: cannot read " + staging.string() + ": " + ec.message());
    }
    fs::remove_all(backup, ec);
    fs::remove_all(staging, ec);
    return {};
}

}  // namespace velmora_updater
