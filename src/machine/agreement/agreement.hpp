#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "json/error.hpp"
#include "machine/config/environment.hpp"

/// The owner's acceptance of the terms of use, kept in agreement.json in the config folder.
namespace norvo_machine::agreement {

/// An accepted terms version and when, in whole seconds since the Unix epoch.
struct Record {
    std::uint32_t version = 0;
    std::uint64_t accepted_at = 0;

    bool operator==(Record const&) const = default;
};

/// An operating-system failure: errno and its text, "No such file or directory (os error 2)".
struct IoFailure {
    int code = 0;
    std::string text{};

    static IoFailure from_errno(int code);
};

/// A failure of the record file.
struct Error {
    struct Read {
        std::filesystem::path path;
        IoFailure source;
    };

    struct Parse {
        std::filesystem::path path;
        norvo_json::Error source;
    };

    struct Write {
        std::filesystem::path path;
        IoFailure source;
    };

    std::variant<Read, Parse, Write> v;

    /// "reading {path}: {}", "{path} is not an agreement record: {}" or "writing {path}: {}".
    std::string message() const;
    /// `Read { path: "…", source: … }` and the like.
    std::string debug() const;
};

/// Why a command does not run: the terms are not accepted.
struct Refused {
    struct Declined {};

    struct NotInteractive {};

    struct WrongVersion {
        std::string given;  // the variable's value as it was set
    };

    struct Prompt {
        IoFailure error;
    };

    struct Record {
        Error error;
    };

    std::variant<Declined, NotInteractive, WrongVersion, Prompt, Record> v;

    std::string message() const;
    std::string debug() const;
};

/// The path of agreement.json in `config`.
std::filesystem::path record_path(std::filesystem::path const& config);

/// The recorded acceptance; nothing when the file does not exist.
std::expected<std::optional<Record>, Error> load(std::filesystem::path const& config);

/// Records the current terms version as accepted at `now` (0 before the epoch), replacing the
/// file whole through a private temporary file. Every failure is `Write`.
std::expected<Record, Error> accept(std::filesystem::path const& config,
                                    std::chrono::system_clock::time_point now);

/// The question, ending in "I agree [y/N] " without a newline.
std::string prompt();

/// Writes the question to `err` in one write and reads one line from `in`: true for "y" or
/// "yes" after trimming and lowering ASCII letters. End of input is no.
std::expected<bool, IoFailure> ask_agreement(std::istream& in, std::ostream& err);

/// What the gate needs of its process.
struct GateInput {
    /// Where NORVO_ACCEPT_AGREEMENT is read.
    config::Environment const& env;
    /// Standard input and standard error are both terminals.
    bool interactive = false;
    std::chrono::system_clock::time_point now{};
};

/// A failure of the gate: the variable's own reading error, or a refusal.
struct GateError {
    std::variant<std::string, Refused> v;

    std::string message() const;
};

/// Lets a command run once the current terms are accepted: by the record, by the variable
/// (which must name the current version) or by the person at the terminal (`in`, `err`).
std::expected<void, GateError> terms_gate(std::filesystem::path const& config,
                                          GateInput const& input, std::istream& in,
                                          std::ostream& err);

}  // namespace norvo_machine::agreement
