#pragma once

#include <string>
#include <string_view>

#include "help/page.hpp"
#include "machine/cli/arg_spec.hpp"

/// The help pages of `norvo`, made from the definition.
namespace norvo_machine::cli {

/// "norvo config set [OPTIONS] <KEY> <VALUE>": how the command at `path` is written.
std::string usage_line(CommandSpec const& spec, std::string_view path);

/// The first sentence of a command's about text, as its row in its parent's list.
std::string_view summary(CommandSpec const& spec);

/// The help of the command at `path` ("norvo config set"): what it does, its usage, its
/// shown arguments, options and commands, and its example. `top` adds the version option.
norvo_help::Page help_page(CommandSpec const& spec, std::string_view path, bool top = false);

/// The help of the `help` word of the command at `path`.
norvo_help::Page help_word_page(CommandSpec const& spec, std::string_view path);

}  // namespace norvo_machine::cli
