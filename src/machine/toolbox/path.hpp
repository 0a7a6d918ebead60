#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "tools/tool_error.hpp"

/// Path helpers of the file tools and their policy. No function here looks at the disk except
/// `canonical` and `resolve_dir`.
namespace norvo_machine::tools {

/// `path` as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);

/// The components of `path`: "/" first for an absolute path, then the names; repeated and
/// trailing separators are ignored and a "." is dropped unless it is the very first component.
std::vector<std::string_view> components(std::string_view path);

/// The components of a path one at a time, as `components` lists them, without building the
/// list: the checks made on every call's path walk it this way. The text must outlive it.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : path_(path) {}

    /// The names of `path` from byte `at` on, which is a separator or a name's first byte after
    /// the path's first component: what a cursor gives once it has walked the text before `at`.
    ComponentCursor(std::string_view path, std::size_t at) : path_(path), at_(at), started_(true) {}

    /// The next component, none after the last.
    std::optional<std::string_view> next();

private:
    std::string_view path_;
    std::size_t at_ = 0;
    bool started_ = false;
};

/// Whether the components of `prefix` are the first components of `path`.
bool starts_with(std::filesystem::path const& path, std::filesystem::path const& prefix);

/// Joins a caller's text to the home folder: trimmed; "", "~" give home; "/" the root; "~/x"
/// home joined with x (an absolute x replaces home); "/x" itself; anything else home joined.
std::filesystem::path join_home(std::filesystem::path const& home, std::string_view given);

/// `bad_args` "`{key}` cannot hold a NUL character" when `given` holds U+0000: a system call
/// would stop at it and act on a shorter path than the one judged.
std::expected<void, norvo_tools::ToolError> refuse_nul(std::string_view given,
                                                       std::string_view key);

/// The tool error of a failed system call on `path`: "{path}: {strerror} (os error N)";
/// `not_found` for ENOENT, `denied` for EACCES and EPERM, `failed` otherwise.
norvo_tools::ToolError io_err(std::filesystem::path const& path, int error_number);

using norvo_platform::os_error_text;

/// The working folder of a command: the joined path when it is an existing folder (links
/// followed), else `not_found` "{}: no such folder"; a NUL in `given` is `bad_args`.
std::expected<std::filesystem::path, norvo_tools::ToolError> resolve_dir(
    std::filesystem::path const& home, std::string_view given);

/// `path` opened by one openat2(2) lookup that refuses a symbolic link anywhere on it, with
/// `flags` and O_CLOEXEC, or the error number; ENOSYS, remembered from then on, where the kernel
/// has no openat2.
std::expected<norvo_platform::UniqueFd, int> open_refusing_links(std::string const& path,
                                                                 int flags);

/// Whether `path` is written as realpath writes its answer: absolute, every name plain (none
/// empty, "." or ".."), no trailing slash, and short enough for one lookup.
bool canonical_form(std::string_view path);

/// realpath(3) of `path`: the canonical path, or the error number. A path already written in
/// canonical form is answered by one lookup that refuses links instead of a readlink per name;
/// when that lookup answered and `opened` is given, it receives the item opened O_PATH (else
/// it is left empty).
std::expected<std::filesystem::path, int> canonical(std::filesystem::path const& path,
                                                    norvo_platform::UniqueFd* opened = nullptr);

/// `canonical` in place: `path` becomes its canonical path and the answer tells whether it
/// changed (false where it was its own, as `canonical` finds by one lookup). On failure `path`
/// is left as it was.
std::expected<bool, int> make_canonical(std::filesystem::path& path,
                                        norvo_platform::UniqueFd* opened = nullptr);

}  // namespace norvo_machine::tools

/// The guard of the upload receiver's staging names.
namespace norvo_machine::upload_call {

/// Whether `name` begins, ignoring ASCII case, with ".norvo-upload-".
bool private_upload_name(std::string_view name);

/// `denied` "upload temporary data is private; use the upload operations" when a plain
/// component of `path` is a staging name.
std::expected<void, norvo_tools::ToolError> protect_upload_path(std::filesystem::path const& path);

}  // namespace norvo_machine::upload_call
