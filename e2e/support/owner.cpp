/*
 * Builds a temporary home tree for the account that the test's programs run as, and removes it at
 * the end. The constructor settles the uid and gid first, because every folder and file made
 * afterwards is handed to them. The environment is derived from the same tree, so programs that
 * follow HOME and the XDG variables stay inside it.
 */
#include "e2e/support/owner.hpp"

#include <fstream>
#include <stdlib.h>
#include <system_error>
#include <unistd.h>

#include "product/product.hpp"

namespace norvo_e2e {

namespace fs = std::filesystem;

namespace {

// The account of `nobody`, which owns nothing on the machine.
constexpr uid_t unprivileged_uid = 65534;
constexpr gid_t unprivileged_gid = 65534;

void own(fs::path const& path, uid_t uid, gid_t gid) {
    // lchown changes a symbolic link itself, not the file it points to, so a link inside the tree
    // cannot pass on a file outside it.
    if (::lchown(path.c_str(), uid, gid) != 0) {
        throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
    }
}

}  // namespace

Owner::Owner() {
    std::string pattern = "/tmp/norvo-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    dropped_ = ::geteuid() == 0;
    uid_ = dropped_ ? unprivileged_uid : ::geteuid();
    gid_ = dropped_ ? unprivileged_gid : ::getegid();
    // The owner walks through the test's folder to reach their home and the test's files.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    home_ = root_ / "home";
    fs::create_directory(home_);
    fs::permissions(home_, fs::perms::owner_all);
    own(home_, uid_, gid_);
    folder(".config");
    folder(".local/share");
    folder(".local/state");
    folder(".cache");
    folder("run");
}

Owner::~Owner() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // escape a destructor.
    fs::remove_all(root_, ignored);
}

fs::path Owner::config() const { return home_ / ".config" / "norvo"; }

Environment Owner::environment() const {
    // Starts from a fixed list instead of this process's environment, so settings of the account
    // running the test do not leak in.
    Environment env{
        {"HOME", home_.string()},
        {"USER", dropped_ ? "nobody" : (::getenv("USER") ? ::getenv("USER") : "owner")},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_STATE_HOME", (home_ / ".local/state").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"NORVO_ACCEPT_AGREEMENT", std::to_string(norvo_product::PRODUCT->agreement.version)},
    };
    env["LOGNAME"] = env["USER"];
    for (char const* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (char const* value = ::getenv(name)) {
            env[name] = value;
        }
    }
    return env;
}

fs::path Owner::write(fs::path const& relative, std::string_view text, fs::perms perms) {
    auto const file = home_ / relative;
    folder(relative.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw std::system_error(errno, std::generic_category(), "writing " + file.string());
        }
    }
    fs::permissions(file, perms);
    own(file, uid_, gid_);
    return file;
}

fs::path Owner::folder(fs::path const& relative) {
    fs::path at = home_;
    // Goes down one part at a time so that each new parent also gets its mode and owner, which
    // create_directories would not do.
    for (auto const& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        at /= part;
        // True only for a folder made just now; one that exists keeps its mode and owner. After
        // ".local/share", a call for ".local/state" finds ".local" and sets up only "state".
        if (fs::create_directory(at)) {
            fs::permissions(at, fs::perms::owner_all);
            own(at, uid_, gid_);
        }
    }
    return at;
}

void Owner::give(fs::path const& path) const {
    own(path, uid_, gid_);
    // symlink_status does not follow links, so for a link to a folder only the link changes hands.
    // The iterator does not descend into linked folders either.
    if (fs::is_directory(fs::symlink_status(path))) {
        for (auto const& entry : fs::recursive_directory_iterator(path)) {
            own(entry.path(), uid_, gid_);
        }
    }
}

}  // namespace norvo_e2e
