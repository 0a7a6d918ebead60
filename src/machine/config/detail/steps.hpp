#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "machine/config/faults.hpp"
#include "machine/config/transaction.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::config::detail {

/// Runs one disk step, unless `faults` fails it first with the error the system would give.
template <class F>
auto step(Faults& faults, Step s, std::filesystem::path const& path, F&& fn) -> decltype(fn()) {
    if (int code = faults.inject(s); code != 0) {
        return std::unexpected(
            norvo_platform::sys::Error::from_errno(to_string(s), code, path.string()));
    }
    return fn();
}

/// Creates the new file `path` exclusively, without following a link, writes `bytes`, gives it
/// mode 0600 and flushes it. On failure the file is removed again.
norvo_platform::sys::Result<void> write_new_file(std::filesystem::path const& path,
                                                 std::string_view bytes, Faults& faults);

}  // namespace norvo_machine::config::detail
