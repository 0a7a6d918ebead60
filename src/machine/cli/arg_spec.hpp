#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "help/page.hpp"

/// The command line of `norvo` as data: every command, option, help text and rule. The parser
/// is built from it and the checks that the parser leaves to us read it.
namespace norvo_machine::cli {

enum class ArgKind {
    flag,             // a switch: no value, at most once
    text,             // one UTF-8 value, possibly empty
    path,             // one non-empty value, any bytes
    texts,            // a UTF-8 value per occurrence, kept in order
    integer,          // plain decimal, from 0 to `max`
    install_profile,  // exactly "cli"
};

struct ArgSpec {
    std::string_view id;          // the field it fills
    std::string_view long_name;   // "--unit"; empty for a positional
    std::string_view value_name;  // "UNIT"; empty for a switch
    ArgKind kind = ArgKind::flag;
    std::string help{};
    bool required = false;
    bool hidden = false;
    std::optional<std::string_view> default_value{};
    std::uint64_t min = 0;                      // for ArgKind::integer
    std::uint64_t max = 0;                      // for ArgKind::integer
    std::vector<std::string_view> conflicts{};  // ids; refused in either order
    std::vector<std::string_view> needs{};      // ids; carried through transitively
    // Defined here only so that the parser does not hand it on to the parent command, where
    // it means something else; any occurrence here is refused.
    bool misplaced = false;

    bool positional() const { return long_name.empty(); }

    bool shown() const { return !hidden && !misplaced; }

    /// How help and messages write it: "--unit <UNIT>", "--apply" or "<KEY>".
    std::string display() const;
};

struct CommandSpec {
    std::string_view name;
    std::string about;
    bool hidden = false;
    bool subcommand_required = false;  // its help shows when given nothing at all
    bool help_word = false;            // has a `help [COMMAND]` subcommand
    std::vector<ArgSpec> args{};
    std::vector<CommandSpec> subcommands{};
    norvo_help::Example example{};  // shown last in its help and in the manual

    /// Whether help and the manual show it: neither hidden nor an internal `__` word.
    bool shown() const { return !hidden && !name.starts_with("__"); }

    CommandSpec const* find(std::string_view word) const;
    ArgSpec const* arg(std::string_view id) const;
};

/// The whole definition, built once.
CommandSpec const& definition();

}  // namespace norvo_machine::cli
