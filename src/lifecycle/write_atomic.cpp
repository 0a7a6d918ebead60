#include "lifecycle/write_atomic.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/replace_file.hpp"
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
    using norvo_platform::ReplaceStep;
    auto written = norvo_platform::replace_file(destination, bytes, {.mode = 0644});
    if (!written) {
        auto const& e = written.error();
        // The temporary name is random and gone again after a failure: the steps before the
        // rename name the file they make.
        switch (e.step) {
            case ReplaceStep::create_temp:
            case ReplaceStep::set_mode:
                return fail(fmt::format("create temporary plist for {}", destination.native()),
                            e.error);
            case ReplaceStep::write:
                return fail(fmt::format("write temporary plist for {}", destination.native()),
                            e.error);
            case ReplaceStep::flush:
                return fail(fmt::format("sync temporary plist for {}", destination.native()),
                            e.error);
            case ReplaceStep::rename:
                return fail(fmt::format("replace generated plist {}", destination.native()),
                            e.error);
            case ReplaceStep::flush_folder:
                return fail(fmt::format("sync generated plist directory {}", parent.native()),
                            e.error);
        }
    }
    return {};
}

}  // namespace norvo_lifecycle
