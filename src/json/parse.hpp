#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/error.hpp"

/// The strict JSON parser that every record goes through.
///
/// `parse` turns text into a value and refuses what a plain parse lets pass: a key given twice
/// in one object, anything but white space after the value, nesting deeper than the limit. It
/// keeps signed, unsigned and floating numbers apart (1.0 is a float, -1 signed, 2^64 a float),
/// so the width checks of the codecs are exact.
namespace norvo_json {

/// What a key given twice in one object does: refuse the text ("duplicate field `x`"), or keep
/// the last value given, for the records that allow it.
enum class DuplicateKeys { refuse, keep_last };

struct Limits {
    std::size_t max_depth = 128;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
    /// With keep_last and a depth above 0, only the objects that deep among objects (1: an
    /// outermost object; arrays do not count) keep the last value of a repeated key; a repeat
    /// anywhere else is refused.
    std::size_t keep_last_depth = 0;
};

/// Parses one JSON text strictly. Syntax failures carry the reader's text ("expected value",
/// "EOF while parsing an object", "trailing characters", "duplicate field `x`", ...) and the
/// line and column where reading stopped. With DuplicateKeys::keep_last a repeated key replaces
/// the earlier value, in the earlier key's place.
Result<boost::json::value> parse(std::string_view text, Limits limits = {});

/// parse with the value's memory taken from `storage`, for a value that is read and dropped:
/// a monotonic arena then frees the whole tree at once. Every outcome is that of parse.
Result<boost::json::value> parse(std::string_view text, Limits limits,
                                 boost::json::storage_ptr storage);

/// The keys of an object that a record reads. A key listed with `inner` reads an object value
/// through `inner` (in an array, each element); one without reads its whole value strictly.
struct KeepKeys;

struct KeepKey {
    std::string_view name;
    KeepKeys const* inner = nullptr;
};

struct KeepKeys {
    std::span<KeepKey const> keys;
};

/// Parses one JSON text strictly, building only what a record reads: in an object read through
/// `keep`, the listed keys are kept, a listed key given twice fails with "duplicate field `x`",
/// and every other member is passed over without building its value or looking for repeated
/// keys inside it (its syntax is still checked). An array applies `keep` to its elements; a
/// value that is no object or array is kept as it is. The syntax texts are those of `parse`.
Result<boost::json::value> parse_kept(std::string_view text, KeepKeys const& keep,
                                      Limits limits = {});

/// Sets the line and column at which the value at `error.path` ends in `text` (left 0 when it
/// cannot be found), for failures raised after parsing.
void locate(std::string_view text, Error& error);

namespace detail {

/// parse as it reads every text: each key is looked up in its object as it is read. parse gives
/// the same outcome for every text (the same value, or the same refusal at the same place);
/// tests and the fuzz target hold it to that.
Result<boost::json::value> parse_key_by_key(std::string_view text, Limits limits = {});

/// Makes every key of the parses begun after it hash alike, so that only their bytes tell them
/// apart; for tests of keys whose hashes are equal.
void hash_keys_alike_for_test(bool alike);

}  // namespace detail

}  // namespace norvo_json
