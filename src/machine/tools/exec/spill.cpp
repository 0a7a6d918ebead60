/*
 * Keeps spill files in a folder two levels below the temporary one, reached by opening each level
 * relative to the descriptor of the one above and checking owner and mode on the way. Creating a
 * file prunes the folder first, while pruning on its own uses the same checks but makes no folder.
 * File names are built and recognised by a matching pair of functions, so a change to the form of
 * one must be made in the other.
 */
#include "machine/tools/exec/spill.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/result.hpp"
#include "platform/sys_proc.hpp"
#include "platform/sys_random.hpp"

namespace norvo_machine::tools::exec {

namespace sys = norvo_platform::sys;

namespace {

/// Opens `name` in `parent` as a folder of `euid`'s own that no one else may enter, creating it
/// with 0700 when missing (unless `create` is false).
sys::Result<UniqueFd> private_folder(int parent, std::string const& name, uid_t euid,
                                     bool create = true) {
    if (create) {
        auto made = sys::mkdirat(parent, name, 0700);
        // A folder left by an earlier call is the usual case, so EEXIST goes on to the same checks
        // as a new one.
        if (!made && made.error().code != EEXIST) {
            return std::unexpected(made.error());
        }
    }
    auto fd = NORVO_TRY(sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // Owner and mode are read from the open descriptor, not by name, so they belong to the very
    // folder the caller goes on to use, even if the name is changed meanwhile.
    auto st = NORVO_TRY(sys::fstat(fd.get()));
    // The mask covers all group and other bits: 0700 passes, while 0750 leaves 050 and is refused
    // with EPERM.
    if (st.st_uid != euid || (st.st_mode & 077) != 0) {
        return std::unexpected(sys::Error::from_errno("open", EPERM, name));
    }
    return fd;
}

}  // namespace

// Members are initialised in the order the class declares them, and each path is built from the
// one before, so that order must stay.
SpillFolder::SpillFolder(std::filesystem::path temporary, uid_t euid)
    : temporary_(std::move(temporary))
    , private_(temporary_ / ("norvo-" + std::to_string(euid)))
    , exec_(private_ / "norvo-exec")
    , euid_(euid) {}

sys::Result<UniqueFd> SpillFolder::open_private() const {
    auto base = NORVO_TRY(sys::open(temporary_, O_RDONLY | O_DIRECTORY));
    return private_folder(base.get(), private_.filename(), euid_);
}

sys::Result<UniqueFd> SpillFolder::open_exec() const {
    auto mine = NORVO_TRY(open_private());
    return private_folder(mine.get(), "norvo-exec", euid_);
}

sys::Result<UniqueFd> SpillFolder::create(std::string const& name) const {
    auto dir = NORVO_TRY(open_exec());
    // A spill that cannot be pruned is still made: the output matters more than the tidying.
    (void)prune_in(dir.get(), std::chrono::system_clock::now(), spill_cap_bytes);
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    auto fd = sys::openat(dir.get(), name, flags, 0600);
    // With O_EXCL an existing entry, even a link, is refused rather than opened. It is unlinked
    // and the open tried once more; if the name is taken again in between, that second error is
    // returned.
    if (!fd && fd.error().code == EEXIST) {
        NORVO_TRY(sys::unlinkat(dir.get(), name));
        fd = sys::openat(dir.get(), name, flags, 0600);
    }
    return fd;
}

sys::Result<SpillFolder::Pruned> SpillFolder::prune(std::chrono::system_clock::time_point now,
                                                    std::uint64_t cap) const {
    auto base = NORVO_TRY(sys::open(temporary_, O_RDONLY | O_DIRECTORY));
    auto mine = private_folder(base.get(), private_.filename(), euid_, false);
    // Only a missing folder counts as nothing to prune; a folder that fails the owner or mode
    // check is reported as an error.
    if (!mine && mine.error().code == ENOENT) {
        return Pruned{};
    }
    if (!mine) {
        return std::unexpected(mine.error());
    }
    auto dir = private_folder(mine->get(), "norvo-exec", euid_, false);
    if (!dir && dir.error().code == ENOENT) {
        return Pruned{};
    }
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return prune_in(dir->get(), now, cap);
}

sys::Result<SpillFolder::Pruned> SpillFolder::prune_in(int dir,
                                                       std::chrono::system_clock::time_point now,
                                                       std::uint64_t cap) {
    struct Kept {
        std::string name;
        std::chrono::system_clock::time_point written;
        std::uint64_t bytes;
    };

    // The directory stream takes over the descriptor it is given and closes it in the end, so it
    // gets a duplicate and `dir` stays usable for the stat and unlink calls. Both share one read
    // position, so `dir` should be freshly opened, as both callers do, for the listing to start at
    // the beginning.
    int const copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(sys::Error::from_errno("fcntl", errno));
    }
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        // Saved first, because the close may overwrite errno.
        int const err = errno;
        ::close(copy);
        return std::unexpected(sys::Error::from_errno("fdopendir", err));
    }
    std::vector<Kept> kept;
    while (dirent* e = ::readdir(listing)) {
        std::string_view const name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The link itself is examined, not its target, so a link is no regular file and is passed
        // over, as is an entry that vanished since it was listed.
        auto st = sys::lstatat(dir, name);
        if (!st || !S_ISREG(st->st_mode)) {
            continue;
        }
        auto const written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds{st->st_mtim.tv_sec} +
                std::chrono::nanoseconds{st->st_mtim.tv_nsec}));
        // The name is copied because the entry's buffer may be reused by the next readdir.
        kept.push_back({std::string(name), written, static_cast<std::uint64_t>(st->st_size)});
    }
    ::closedir(listing);

    Pruned pruned;
    auto remove = [&](Kept const& k) {
        // Only files really unlinked are counted, so the result may be lower than what was chosen
        // for removal.
        if (sys::unlinkat(dir, k.name)) {
            ++pruned.files;
            pruned.bytes += k.bytes;
        }
    };
    std::uint64_t total = 0;
    std::vector<Kept> young;
    for (auto& k : kept) {
        // A write time ahead of `now` gives a negative age, which counts as young here and as in
        // use below.
        if (now - k.written >= spill_kept_for) {
            remove(k);
        } else {
            total += k.bytes;
            young.push_back(std::move(k));
        }
    }
    std::sort(young.begin(), young.end(),
              [](Kept const& a, Kept const& b) { return a.written < b.written; });
    for (auto const& k : young) {
        // With the oldest first, the first file too recent to remove ends the loop, since all
        // after it are at least as recent. Given a cap of 1,000 bytes and old files of 600, 300
        // and 300, the total of 1,200 falls to 600 after one removal and the rest stay.
        if (total <= cap || now - k.written < spill_in_use_for) {
            break;
        }
        remove(k);
        total -= k.bytes;
    }
    return pruned;
}

std::string SpillFolder::file_name(std::uint32_t service, std::uint32_t child, bool stdout_stream) {
    std::array<std::byte, 16> random{};
    // Without randomness the name is still made, and no file tool opens it by name.
    std::string token;
    if (sys::getentropy(random)) {
        constexpr char digits[] = "0123456789abcdef";
        for (auto b : random) {
            auto const v = static_cast<unsigned>(b);
            // The high half of the byte goes first, so 0x3f gives "3f" and 16 bytes give 32
            // digits.
            token += digits[v >> 4];
            token += digits[v & 15];
        }
    } else {
        // Seven characters cannot pass the 32-digit test in `named_by_answer`.
        token = "unnamed";
    }
    return std::to_string(service) + "-" + std::to_string(child) + "-" + token +
           (stdout_stream ? ".stdout" : ".stderr");
}

bool SpillFolder::named_by_answer(std::string_view name) {
    for (std::string_view end : {".stdout", ".stderr"}) {
        if (name.ends_with(end)) {
            name.remove_suffix(end.size());
            // The token is split off at the last dash and the two numbers at the first, so a
            // further dash lands in the second number and fails its digit test.
            auto const dash = name.rfind('-');
            if (dash == std::string_view::npos) {
                return false;
            }
            std::string_view const token = name.substr(dash + 1);
            std::string_view const pids = name.substr(0, dash);
            auto const inner = pids.find('-');
            auto digits = [](std::string_view t) {
                return !t.empty() &&
                       std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
            };
            // The search for the inner dash is checked before its position is used, and uppercase
            // hex digits are refused because `file_name` writes only lowercase ones.
            return token.size() == 32 &&
                   std::all_of(
                       token.begin(), token.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
                   inner != std::string_view::npos && digits(pids.substr(0, inner)) &&
                   digits(pids.substr(inner + 1));
        }
    }
    return false;
}

}  // namespace norvo_machine::tools::exec
