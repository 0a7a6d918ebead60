#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace norvo_machine::journal {

/// The arguments of a call as a journal line stores them: for each tool a fixed list of keys
/// keeps its values in clear, every other non-null value becomes its `hidden` record, and an
/// `exec_run` environment keeps only its names. Argument text that is not one JSON object is
/// one record over the whole text; a result over 16,384 bytes is one record with `over_cap`.
/// Upload calls give {"redacted":true}, nothing of them measured.
boost::json::value redact(std::string_view tool, std::string_view args);

/// The compact text of `redact`'s record, as a journal line holds it. `parsed`, when given, is
/// what norvo_json::parse gave for `args`, which are then not read again.
std::string redact_text(std::string_view tool, std::string_view args,
                        boost::json::value const* parsed = nullptr);

/// `redact_text`'s text appended to `out`.
void append_redacted(std::string& out, std::string_view tool, std::string_view args,
                     boost::json::value const* parsed = nullptr);

/// {"len": characters, "redacted": true, "sha256": hex of the UTF-8 bytes}.
boost::json::value hidden(std::string_view text);

}  // namespace norvo_machine::journal
