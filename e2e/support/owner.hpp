#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

/// The person a journey runs the programs as: an ordinary account with a private home folder.
namespace norvo_e2e {

/// The environment of a process, by name.
using Environment = std::map<std::string, std::string>;

/// An ordinary user with a private home folder, its XDG folders inside it, and a scratch folder
/// of the test beside it. Under root (as on CI) the user is `nobody` (uid 65534) and everything
/// under `home()` is theirs; otherwise it is the account running the test. The whole tree is
/// removed when the value goes.
class Owner {
public:
    Owner();
    ~Owner();
    Owner(Owner const&) = delete;
    Owner& operator=(Owner const&) = delete;

    uid_t uid() const { return uid_; }

    gid_t gid() const { return gid_; }

    /// Whether processes started for this owner give up root before they run.
    bool dropped() const { return dropped_; }

    /// The folder that holds the test's own files (logs, outputs of the harness), readable by
    /// the owner. Short, so socket paths under it stay under the 108-byte limit.
    std::filesystem::path const& root() const { return root_; }

    /// The owner's home folder, 0700 and theirs.
    std::filesystem::path const& home() const { return home_; }

    /// $XDG_CONFIG_HOME/norvo, where the machine keeps its files by default.
    std::filesystem::path config() const;

    /// HOME, USER, LOGNAME, the XDG folders inside the home folder, a private XDG_RUNTIME_DIR,
    /// a plain PATH, a UTF-8 locale, the terms accepted for this program's version, and the
    /// sanitizers' options of this process when it has them.
    Environment environment() const;

    /// Writes `text` to `relative` under the home folder (making its folders) as the owner's
    /// file with `perms`, and returns its path.
    std::filesystem::path write(std::filesystem::path const& relative, std::string_view text,
                                std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);

    /// Makes a folder (and its parents) under the home folder, the owner's, 0700.
    std::filesystem::path folder(std::filesystem::path const& relative);

    /// Gives `path`, and everything below it, to the owner.
    void give(std::filesystem::path const& path) const;

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool dropped_ = false;
    std::filesystem::path root_;
    std::filesystem::path home_;
};

}  // namespace norvo_e2e
