#pragma once

#include <filesystem>
#include <string>

namespace norvo_machine::ceiling {

enum class ApplyErrorKind {
    rejected,  // a request the machine turns down; the file is not touched
    bad_file,  // ceiling.json does not read as a ceiling; the owner has to mend it
    access,    // the lock, a read or the write failed
};

/// Why a change of ceiling.json failed.
struct ApplyError {
    ApplyErrorKind kind = ApplyErrorKind::rejected;
    std::filesystem::path path{};  // bad_file and access
    std::string reason{};

    static ApplyError rejected(std::string message);
    static ApplyError bad_file(std::filesystem::path path, std::string message);
    static ApplyError access(std::filesystem::path path, std::string error);

    /// rejected: the message alone; bad_file: "{path}: {message}; fix the file by hand, then
    /// apply again"; access: "{path}: {error}".
    std::string message() const;

    bool operator==(ApplyError const&) const = default;
};

}  // namespace norvo_machine::ceiling
