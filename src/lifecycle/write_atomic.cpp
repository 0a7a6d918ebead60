#include "lifecycle/write_atomic.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/sys.hpp"

namespace norvo_lifecycle {

namespace sys = norvo_platform::sys;

std::string WriteError::display() const {
    return cause.empty() ? message : fmt::format("{}: {}", message, cause);
}

std::expected<void, WriteError> write_atomic(std::filesystem::path const& destination,
                                             std::string_view bytes) {
    auto fail = [](std::string message, sys::Error const& error) {
        return std::unexpected(
            WriteError{std::move(message), norvo_platform::os_error_text(error.code)});
    };
    auto parent = destination.parent_path();
    if (parent.empty()) {
        return std::unexpected(
            WriteError{fmt::format("generated plist has no parent: {}", destination.native())});
    }
    if (auto made = sys::mkdir_all(parent, 0777); !made) {
        return fail(fmt::format("create generated plist directory {}", parent.native()),
                    made.error());
    }
    auto name = destination.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(
            WriteError{fmt::format("generated plist has no file name: {}", destination.native())});
    }
    auto temporary =
        parent / fmt::format(".{}.tmp-{}", norvo_base::utf8::lossy(name.native()), sys::getpid());
    auto file = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) {
        return fail(fmt::format("create temporary plist {}", temporary.native()), file.error());
    }
    auto discard = [&] { (void)sys::unlink(temporary); };
    if (auto wrote = sys::write_all(file->get(), bytes); !wrote) {
        discard();
        return fail(fmt::format("write temporary plist {}", temporary.native()), wrote.error());
    }
    if (auto synced = sys::fsync(file->get()); !synced) {
        discard();
        return fail(fmt::format("sync temporary plist {}", temporary.native()), synced.error());
    }
    file->reset();
    if (auto renamed = sys::rename(temporary, destination); !renamed) {
        discard();
        return fail(fmt::format("replace generated plist {}", destination.native()),
                    renamed.error());
    }
    // The rename lasts only once the folder that records it is on stable storage.
    if (auto synced = sys::fsync_dir(parent); !synced) {
        return fail(fmt::format("sync generated plist directory {}", parent.native()),
                    synced.error());
    }
    return {};
}

}  // namespace norvo_lifecycle
