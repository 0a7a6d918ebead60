/*
 * Copies the bundle into a private staging folder beside the destination, puts it in place by
 * rename and then opens it. into_applications first compares versions, then has make_staging and
 * install do the work and removes the staging folder whatever install gave. Errors up to the swap
 * travel back as text and become one line on err, so the caller only sees which of three outcomes
 * it got.
 */
#include "app/move/applications.hpp"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "app/place/place.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/sys.hpp"
#include "platform/sys_random.hpp"

namespace norvo_app::move {

namespace sys = norvo_platform::sys;
namespace fs = std::filesystem;

namespace {

// lstat looks at the name itself, so a dangling link also counts as something there.
bool something_at(fs::path const& p) { return sys::lstat(p).has_value(); }

// Errors are dropped because the outcome of the move is already settled when this runs.
void remove_tree(fs::path const& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

std::string remove_error(fs::path const& p, std::error_code const& ec) {
    return fmt::format("remove {}: {}", p.string(), ec.message());
}

// Steps 2 to 4: the copy and the swap; the error text on failure.
std::expected<void, std::string> install(fs::path const& bundle, fs::path const& dest,
                                         fs::path const& temporary, ToolPaths const& tools) {
    // The slow copy goes to the temporary path, so dest is untouched until the tool has ended with
    // 0. A tool that could not be run and one that ended with another status give different error
    // texts.
    auto copied = run_tool(tools.ditto, {bundle.string(), temporary.string()});
    if (!copied) {
        return std::unexpected(copied.error());
    }
    if (copied->status != 0) {
        return std::unexpected(fmt::format("ditto ended with {}", copied->status));
    }
    if (!something_at(dest)) {
        if (auto renamed = sys::rename(temporary, dest); !renamed) {
            return std::unexpected(renamed.error().message());
        }
        return {};
    }
    fs::path backup = dest;
    // Appends to the name itself: norvo.app becomes norvo.app.prev, where the / operator would
    // give a path inside the bundle.
    backup += ".prev";
    // A rename cannot replace a folder that has contents, so an earlier backup must go before dest
    // can take its name.
    if (something_at(backup)) {
        std::error_code ec;
        fs::remove_all(backup, ec);
        if (ec) {
            return std::unexpected(remove_error(backup, ec));
        }
    }
    if (auto aside = sys::rename(dest, backup); !aside) {
        return std::unexpected(aside.error().message());
    }
    // Nothing stands at dest at this point. If the new copy cannot take the name, the old one is
    // renamed back, and the error given is that of the failed swap.
    if (auto renamed = sys::rename(temporary, dest); !renamed) {
        (void)sys::rename(backup, dest);
        return std::unexpected(renamed.error().message());
    }
    return {};
}

// A new private folder of a name nobody can guess beside the destination, to copy into: mkdir
// never follows a link, nor reuses a name.
std::expected<fs::path, std::string> make_staging(fs::path const& folder, pid_t pid) {
    if (auto made = sys::mkdir_all(folder, 0777); !made) {
        return std::unexpected(made.error().message());
    }
    // Only a name already taken is tried again, with fresh random bytes each time and at most
    // eight attempts; another error ends the loop at once.
    for (int attempt = 1;; ++attempt) {
        std::array<std::byte, 8> raw{};
        if (auto got = sys::getentropy(raw); !got) {
            return std::unexpected(got.error().message());
        }
        std::string hex;
        for (auto b : raw) {
            // Two digits a byte keep the length fixed: 0x0a gives "0a", and eight bytes give 16
            // digits.
            hex += fmt::format("{:02x}", static_cast<unsigned>(b));
        }
        auto staging = folder / fmt::format(".norvo-app-move-{}-{}", pid, hex);
        auto made = sys::mkdir(staging, 0700);
        if (made) {
            return staging;
        }
        if (made.error().code != EEXIST || attempt == 8) {
            return std::unexpected(made.error().message());
        }
    }
}

}  // namespace

fs::path destination(fs::path const& home) { return home / "Applications" / "norvo.app"; }

std::optional<std::string> bundle_version(fs::path const& bundle, ToolPaths const& tools) {
    auto ran = run_tool(tools.plist_buddy, {"-c", "Print :CFBundleShortVersionString",
                                            (bundle / "Contents" / "Info.plist").string()});
    if (!ran || ran->status != 0) {
        return std::nullopt;
    }
    // The tool ends its output with a newline, which must not reach the version comparison.
    return std::string(norvo_base::trim_space(norvo_base::utf8::lossy(ran->output)));
}

Moved into_applications(fs::path const& bundle, fs::path const& home, std::string_view own_version,
                        ToolPaths const& tools, pid_t pid, std::ostream& err) {
    auto const dest = destination(home);
    if (something_at(dest)) {
        auto installed = bundle_version(dest, tools);
        // An installed copy whose version cannot be read is left alone. The comparison also stops
        // a loop: the copy opened from Applications finds its own version there, which is not
        // older, and does not move again.
        if (!installed || !place::older(*installed, own_version)) {
            return Moved::not_moved;
        }
    }
    // The lambda gives every failure one exit, and the staging folder is removed before the result
    // is looked at, whether install succeeded or not.
    auto done = [&]() -> std::expected<void, std::string> {
        auto staging = make_staging(dest.parent_path(), pid);
        if (!staging) {
            return std::unexpected(staging.error());
        }
        auto installed = install(bundle, dest, *staging / dest.filename(), tools);
        remove_tree(*staging);
        return installed;
    }();
    if (!done) {
        err << fmt::format("norvo-app: could not move to Applications ({}); this copy goes on\n",
                           done.error())
            << std::flush;
        return Moved::not_moved;
    }
    // With -n, open starts a new instance even though this copy of the app is still running.
    auto opened = run_tool(tools.open, {"-n", dest.string()});
    if (opened && opened->status == 0) {
        return Moved::opened;
    }
    err << fmt::format("norvo-app: copied to {}, but it did not open; this copy goes on\n",
                       dest.string())
        << std::flush;
    return Moved::not_opened;
}

}  // namespace norvo_app::move
