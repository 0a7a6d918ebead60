/*
 * Keeps the updater's small JSON records in the updates folder and words update statuses as
 * sentences and exit codes. Each record has an encoder and a decoder that work on text alone, with
 * thin functions around them that read or replace the file. The status and the next check time
 * only inform, so a failed write is logged and goes no further. The trial and the skipped versions
 * steer later updates, so they are written with the durable flag and a failed write is returned to
 * the caller. `status()` builds the objects that are saved here and that the `now` functions put
 * into words.
 */
#include "machine/selfupdate/state.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "buildinfo/build_values.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"
#include "machine/selfupdate/files.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"

namespace norvo_machine::selfupdate {

namespace json = boost::json;

namespace {

constexpr std::string_view target = "norvo::selfupdate";

std::uint64_t now_seconds() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<json::value, std::string> parse_text(std::string_view text) {
    auto parsed = norvo_json::parse(text);
    if (!parsed) {
        return std::unexpected(parsed.error().text);
    }
    return std::move(*parsed);
}

// A value that is not an object, a missing key and a field that is not a string all end in
// `otherwise`, so sentences can be made from any JSON.
std::string text_of(json::value const& v, std::string_view key, std::string_view otherwise) {
    if (auto const* object = v.if_object()) {
        if (auto const* found = object->if_contains(key)) {
            if (auto const* s = found->if_string()) {
                return std::string(*s);
            }
        }
    }
    return std::string(otherwise);
}

std::optional<std::string> state_of(json::value const& v) {
    if (auto const* object = v.if_object()) {
        if (auto const* found = object->if_contains("state")) {
            if (auto const* s = found->if_string()) {
                return std::string(*s);
            }
        }
    }
    return std::nullopt;
}

// Words a value for the "invalid type" errors, with the content for booleans, numbers and strings:
// 7 gives "integer `7`". Strings go through `serialize`, so they appear quoted and escaped.
std::string type_name(json::value const& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64:
        case json::kind::uint64:
            return fmt::format("integer `{}`", json::serialize(v));
        case json::kind::double_:
            return fmt::format("floating point `{}`", json::serialize(v));
        case json::kind::string:
            return fmt::format("string {}", json::serialize(v));
        case json::kind::array:
            return "a sequence";
        case json::kind::object:
            return "a map";
    }
    return "a value";
}

std::expected<std::string, std::string> text_field(json::value const& v, std::string_view name) {
    if (auto const* s = v.if_string()) {
        return std::string(*s);
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), name));
}

}  // namespace

// `checked_at` is always set here, and the loop relies on it: it saves and publishes only outcomes
// that have it. A missing version or error leaves its key out instead of writing null.
json::value status(std::string_view state,
                   std::optional<norvo_update::release::Version> const& version,
                   std::optional<std::string> const& error) {
    json::object out;
    out["state"] = state;
    out["checked_at"] = now_seconds();
    if (version) {
        out["version"] = version->to_string();
    }
    if (error) {
        out["error"] = *error;
    }
    return out;
}

std::string installed_text() { return std::string(norvo_buildinfo::BUILD.version); }

// A build version that does not parse gives a default-made `Version` and no error. Code that must
// notice the failure has to parse `installed_text()` itself, as `record::load_status` does.
norvo_update::release::Version installed() {
    auto parsed = norvo_update::release::Version::from_str(installed_text());
    return parsed ? *parsed : norvo_update::release::Version{};
}

namespace record {

std::filesystem::path updates_dir(std::filesystem::path const& config) {
    return config / "updates";
}

std::string encode_sorted(json::value const& value) {
    std::string out;
    norvo_json::Writer writer(out);
    norvo_json::write_sorted(writer, value);
    return out;
}

// Always works on the real file system. `write_trial` calls `files::replace` directly because its
// file system comes from the caller.
std::expected<void, std::string> write_file(std::filesystem::path const& path,
                                            std::string_view bytes, bool durable) {
    return files::replace(path, bytes, durable, files::real());
}

// Has three outcomes: the text, an empty optional that callers take as "no record yet", and an
// error. Callers must test both layers before using the text.
std::expected<std::optional<std::string>, std::string> read_file(
    std::filesystem::path const& path) {
    // Read without waiting on what is there: a FIFO or a folder in its place is named.
    auto read = norvo_platform::read_regular_file(path);
    if (!read) {
        return std::unexpected("read " + read.error().message());
    }
    return std::move(*read);
}

// Accepts an object with the keys `program` and `status`, or an array of exactly those two values
// in that order; `encode_kept` writes the object form. The status may be any JSON value, null
// included, and further keys in the object are ignored.
std::expected<Kept, std::string> decode_kept(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (auto const* array = parsed->if_array()) {
        if (array->size() != 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct Kept with 2 elements", array->size()));
        }
        auto program = text_field((*array)[0], "program");
        if (!program) {
            return std::unexpected(program.error());
        }
        return Kept{std::move(*program), (*array)[1]};
    }
    auto const* object = parsed->if_object();
    if (object == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct Kept", type_name(*parsed)));
    }
    auto const* program = object->if_contains("program");
    if (program == nullptr) {
        return std::unexpected("missing field `program`");
    }
    // Both keys are looked for before any type is tested, so {"program":7} is reported as a
    // missing `status` and not as a wrong type.
    auto const* kept_status = object->if_contains("status");
    if (kept_status == nullptr) {
        return std::unexpected("missing field `status`");
    }
    auto program_text = text_field(*program, "program");
    if (!program_text) {
        return std::unexpected(program_text.error());
    }
    return Kept{std::move(*program_text), *kept_status};
}

// `program` comes first and `status` second, while the keys inside the status are ordered by
// `write_sorted`.
std::string encode_kept(Kept const& kept) {
    std::string out;
    norvo_json::Writer writer(out);
    writer.begin_object();
    writer.field("program", std::string_view(kept.program));
    writer.key("status");
    norvo_json::write_sorted(writer, kept.status);
    writer.end_object();
    return out;
}

std::expected<Trial, std::string> decode_trial(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // The array and the object form both end in these three pointers, so the type checks below are
    // written once. They point into `parsed`, which must stay alive and unchanged until the end of
    // the function.
    json::value const* version = nullptr;
    json::value const* starts = nullptr;
    json::value const* bundle = nullptr;
    if (auto const* array = parsed->if_array()) {
        if (array->size() < 2 || array->size() > 3) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct Trial with 3 elements", array->size()));
        }
        version = &(*array)[0];
        starts = &(*array)[1];
        // The bundle may be absent in three ways: an array of two elements, an object without the
        // key, or an explicit null. All of them leave `trial.bundle` empty.
        bundle = array->size() == 3 ? &(*array)[2] : nullptr;
    } else if (auto const* object = parsed->if_object()) {
        version = object->if_contains("version");
        if (version == nullptr) {
            return std::unexpected("missing field `version`");
        }
        starts = object->if_contains("starts");
        if (starts == nullptr) {
            return std::unexpected("missing field `starts`");
        }
        bundle = object->if_contains("bundle");
    } else {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct Trial", type_name(*parsed)));
    }
    Trial trial;
    auto version_text = text_field(*version, "version");
    if (!version_text) {
        return std::unexpected(version_text.error());
    }
    trial.version = std::move(*version_text);
    // The signed 64-bit type holds the whole 32-bit range and leaves -1 free to mean "not valid".
    // 4294967295 is accepted; 4294967296, -1, 1.5 and "2" leave the marker in place and end in the
    // error below.
    std::int64_t count = -1;
    if (starts->is_uint64() && starts->get_uint64() <= UINT32_MAX) {
        count = static_cast<std::int64_t>(starts->get_uint64());
    } else if (starts->is_int64() && starts->get_int64() >= 0 &&
               starts->get_int64() <= UINT32_MAX) {
        count = starts->get_int64();
    }
    if (count < 0) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected u32 for `starts`", type_name(*starts)));
    }
    trial.starts = static_cast<std::uint32_t>(count);
    if (bundle != nullptr && !bundle->is_null()) {
        auto bundle_text = text_field(*bundle, "bundle");
        if (!bundle_text) {
            return std::unexpected(bundle_text.error());
        }
        trial.bundle = std::move(*bundle_text);
    }
    return trial;
}

std::string encode_trial(Trial const& trial) {
    std::string out;
    norvo_json::Writer writer(out);
    writer.begin_object();
    writer.field("version", std::string_view(trial.version));
    writer.key("starts");
    writer.number(static_cast<std::uint64_t>(trial.starts));
    // The key is left out when there is no bundle, which `decode_trial` reads back as none, so a
    // trial survives being written and read.
    if (trial.bundle) {
        writer.field("bundle", std::string_view(*trial.bundle));
    }
    writer.end_object();
    return out;
}

// Gives no reason for a failure, unlike the decoders above: bad JSON, a value that is not an
// object, a missing `at` and a negative or fractional number all mean that no time is known.
std::optional<std::uint64_t> decode_next_check(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) {
        return std::nullopt;
    }
    auto const* object = parsed->if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    auto const* at = object->if_contains("at");
    if (at == nullptr) {
        return std::nullopt;
    }
    if (at->is_uint64()) {
        return at->get_uint64();
    }
    // The value may be stored as a signed integer too; the sign is tested first because a cast of
    // -1 would give the largest unsigned number.
    if (at->is_int64() && at->get_int64() >= 0) {
        return static_cast<std::uint64_t>(at->get_int64());
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> decode_skipped(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto const* array = parsed->if_array();
    if (array == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", type_name(*parsed)));
    }
    std::vector<std::string> out;
    for (auto const& item : *array) {
        auto const* s = item.if_string();
        // One item that is not a string rejects the whole list: ["1.2.0", 7] gives an error and
        // not a list of one.
        if (s == nullptr) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", type_name(item)));
        }
        out.emplace_back(*s);
    }
    return out;
}

std::string encode_skipped(std::vector<std::string> const& versions) {
    std::string out;
    norvo_json::Writer writer(out);
    writer.begin_array();
    for (auto const& v : versions) {
        writer.string(v);
    }
    writer.end_array();
    return out;
}

// Doubled braces are how fmt writes literal ones: 1700000000 gives {"at":1700000000}, the shape
// `decode_next_check` reads.
std::string encode_next_check(std::uint64_t at) { return fmt::format("{{\"at\":{}}}", at); }

// The record carries the version of the program that wrote it, and one written by an older version
// is dropped: once 1.5.0 runs, a note from 1.4.0 that 1.5.0 is available no longer holds. A record
// from the same or a newer version is kept. A missing or damaged file, or a version that does not
// parse, gives nothing.
std::optional<json::value> load_status(std::filesystem::path const& config) {
    auto read = read_file(updates_dir(config) / "update-status.json");
    if (!read || !*read) {
        return std::nullopt;
    }
    auto kept = decode_kept(**read);
    if (!kept) {
        return std::nullopt;
    }
    auto writer = norvo_update::release::Version::from_str(kept->program);
    auto running = norvo_update::release::Version::from_str(installed_text());
    if (!writer || !running || *writer < *running) {
        return std::nullopt;
    }
    return std::move(kept->status);
}

// The writer's version is a parameter, so a record can be stamped with a version other than the
// running one; `load_status` judges the record's age by that stamp.
void save_status_as(std::filesystem::path const& config, json::value const& value,
                    std::string_view program) {
    auto const path = updates_dir(config) / "update-status.json";
    auto written = write_file(path, encode_kept(Kept{std::string(program), value}), false);
    if (!written) {
        NORVO_WARN(target, "update status not kept", {"error", written.error()});
    }
}

void save_status(std::filesystem::path const& config, json::value const& value) {
    save_status_as(config, value, installed_text());
}

std::optional<std::uint64_t> next_check(std::filesystem::path const& config) {
    auto read = read_file(updates_dir(config) / "next-check.json");
    if (!read || !*read) {
        return std::nullopt;
    }
    return decode_next_check(**read);
}

// Returns nothing on failure, so a full disk or a read-only folder costs the displayed time and
// does not stop the loop that calls it.
void save_next_check(std::filesystem::path const& config, std::uint64_t at) {
    auto written =
        write_file(updates_dir(config) / "next-check.json", encode_next_check(at), false);
    if (!written) {
        NORVO_WARN(target, "next update check time not kept", {"error", written.error()});
    }
}

// A missing, unreadable or malformed file gives an empty list, and the caller is not told which it
// was.
std::vector<std::string> skipped(std::filesystem::path const& config) {
    auto read = read_file(updates_dir(config) / "skipped.json");
    if (!read || !*read) {
        return {};
    }
    auto decoded = decode_skipped(**read);
    return decoded ? std::move(*decoded) : std::vector<std::string>{};
}

// Reads the list, adds the version and writes the whole file back. A version already listed is not
// added twice, though the file is still rewritten. The write is durable because the loop relies on
// this list to keep from installing a version again after it was put back.
std::expected<void, std::string> skip(std::filesystem::path const& config,
                                      std::string const& version) {
    auto list = skipped(config);
    if (std::find(list.begin(), list.end(), version) == list.end()) {
        list.push_back(version);
    }
    return write_file(updates_dir(config) / "skipped.json", encode_skipped(list), true);
}

// No file is the ordinary "no trial" result, while a file that cannot be read or decoded is an
// error, so the caller can tell a damaged trial from none. A decoding error names the path, since
// the decoder sees only text.
std::expected<std::optional<Trial>, std::string> read_trial(std::filesystem::path const& config) {
    auto const path = updates_dir(config) / "trial.json";
    auto read = read_file(path);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return std::optional<Trial>{};
    }
    auto decoded = decode_trial(**read);
    if (!decoded) {
        return std::unexpected(fmt::format("read {}: {}", path.string(), decoded.error()));
    }
    return std::optional<Trial>(std::move(*decoded));
}

std::expected<void, std::string> write_trial(std::filesystem::path const& config,
                                             Trial const& trial,
                                             norvo_update::FileSystem const& fs) {
    return files::replace(updates_dir(config) / "trial.json", encode_trial(trial), true, fs);
}

// A new trial begins with a count of 0 starts and takes the place of whatever trial.json held
// before.
std::expected<void, std::string> begin_trial(std::filesystem::path const& config,
                                             std::string const& version,
                                             std::optional<std::string> bundle,
                                             norvo_update::FileSystem const& fs) {
    return write_trial(config, Trial{version, 0, std::move(bundle)}, fs);
}

std::expected<void, std::string> end_trial(std::filesystem::path const& config) {
    auto const path = updates_dir(config) / "trial.json";
    // ENOENT counts as success, so ending a trial that is already over, or was never begun, does
    // no harm. The folder is then synced so that the removal lasts through a power cut; the result
    // of that sync is ignored, as the file is already gone for later readers.
    if (auto removed = norvo_platform::sys::unlink(path);
        !removed && removed.error().code != ENOENT) {
        return std::unexpected(
            fmt::format("remove the update trial: {}", removed.error().message()));
    }
    (void)norvo_platform::sys::fsync_dir(updates_dir(config));
    return {};
}

}  // namespace record

namespace now {

// Always gives a sentence: defaults stand in for missing fields, and an unknown or missing state
// falls through to the last line. {"state":"available","version":"1.5.0"} gives "norvo 1.5.0 is
// published and not installed: no reason given".
std::string sentence(json::value const& value) {
    auto const v = text_of(value, "version", "?");
    auto const e = text_of(value, "error", "no reason given");
    auto const state = state_of(value).value_or("");
    if (state == "off") {
        return "Updates are off on this machine (machine.json update.mode = off)";
    }
    if (state == "busy") {
        return "A check is already running; its answer is in `norvo update --status`";
    }
    if (state == "failed") {
        return fmt::format("The update check failed: {}", e);
    }
    // The error text is used as it stands, because `round` already writes a full sentence for a
    // skipped version.
    if (state == "skipped") {
        return e;
    }
    if (state == "installed") {
        return fmt::format("Installed norvo {}; the program restarts on it now", v);
    }
    if (state == "available") {
        return fmt::format("norvo {} is published and not installed: {}", v, e);
    }
    if (state == "dev_build") {
        return "dev build: updates come from make machine-install";
    }
    if (state == "up_to_date") {
        return fmt::format("norvo {} is the newest release", v);
    }
    return "The update check gave no answer";
}

// A code of 4 sets apart the answers that are neither a success nor a failure, such as a release
// left uninstalled or updates turned off. "failed", an unknown state and a value without a state
// all give 1, so a new state has to be added here as well as in `sentence`.
int exit_code(json::value const& value) {
    auto const state = state_of(value).value_or("");
    if (state == "up_to_date" || state == "installed" || state == "busy") {
        return 0;
    }
    if (state == "available" || state == "skipped" || state == "off" || state == "dev_build") {
        return 4;
    }
    return 1;
}

// A value that is not an object is replaced by {"state":"unknown"}, so `as_object()` below cannot
// throw and the message becomes "The update check gave no answer". A `message` already in the
// object is overwritten.
json::value answer(json::value value) {
    if (!value.is_object()) {
        value = json::object{{"state", "unknown"}};
    }
    auto text = sentence(value);
    value.as_object()["message"] = text;
    return value;
}

}  // namespace now

}  // namespace norvo_machine::selfupdate
