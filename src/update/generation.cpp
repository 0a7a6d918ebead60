/*
 * Checks, compares, locates and converts to and from JSON the records that name a generation and
 * say how to test it. Pointer text is decoded, then validated, then matched against the component
 * it was requested for, and only then handed on. The JSON readers check shape alone, so a record
 * obtained through them still needs its `validate` call. Path comparison works on the text of the
 * paths and does not look at the disk.
 */
#include "update/generation.hpp"

#include <fmt/format.h>

#include "update/path_codec.hpp"
#include "update/path_segment.hpp"

namespace norvo_update {

namespace {

// Turns the segment check's error into an `UpdateError`, so that the validators can pass it on
// with NORVO_TRY.
UpdateResult<void> segment(std::string_view name, std::string_view value) {
    if (auto ok = validate_segment(name, value); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    return {};
}

// Each health-check error carries the executable's path, so the report shows which check was
// refused.
UpdateError health(GenerationHealthCheck const& c, std::string reason) {
    UpdateError e(UpdateError::Kind::HealthCheck, std::move(reason));
    e.path = c.executable;
    return e;
}

}  // namespace

std::vector<std::string> path_components(std::filesystem::path const& p) {
    std::vector<std::string> out;
    bool first = true;
    for (auto const& part : p) {
        std::string s = part.string();
        // An empty part comes from a trailing separator. "./a//b/./c/" gives ".", "a", "b", "c":
        // the leading "." stays, so "./a" and "a" are different paths here.
        if (s.empty() || (s == "." && !first)) {
            continue;
        }
        out.push_back(std::move(s));
        first = false;
    }
    return out;
}

bool same_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    return path_components(a) == path_components(b);
}

bool has_parent_component(std::filesystem::path const& p) {
    for (auto const& part : p) {
        // Only a whole component counts, so "a..b" passes while "a/../b" is caught.
        if (part == "..") {
            return true;
        }
    }
    return false;
}

// The three names become parts of folder and file names in `generation_folder` and `pointer_file`,
// so this belongs before either is used. The first failing field decides the error, and a missing
// digest is accepted.
UpdateResult<void> ActiveGenerationPointer::validate() const {
    NORVO_TRY(segment("component", component));
    NORVO_TRY(segment("version", version));
    NORVO_TRY(segment("generation_id", generation_id));
    if (digest && !is_hex_digest(*digest)) {
        return std::unexpected(
            UpdateError::of(UpdateError::Kind::Verification,
                            "active generation digest must be a 64-character hexadecimal digest"));
    }
    return {};
}

UpdateResult<void> GenerationHealthCheck::validate() const {
    auto const& text = executable.native();
    // "bin/tool" passes; an empty path, "/bin/tool" and "bin/../tool" do not. Even a ".." that
    // would stay inside the folder is refused.
    bool ok = !text.empty() && text[0] != '/';
    for (auto const& part : executable) {
        if (part == "..") {
            ok = false;
        }
    }
    if (!ok) {
        return std::unexpected(
            health(*this, "generation health executable must be a relative traversal-free path"));
    }
    // The limit counts bytes, not characters: 256 is accepted and 257 is not.
    if (!not_blank(expected_version) || has_control(expected_version) ||
        expected_version.size() > 256) {
        return std::unexpected(
            health(*this, "generation health expected_version must be printable and bounded"));
    }
    // Both ends are allowed, so 1 and 300000 pass while 0 and 300001 fail.
    if (timeout_ms < 1 || timeout_ms > 300000) {
        return std::unexpected(
            health(*this, "generation health timeout must be between 1ms and 300s"));
    }
    for (auto const& a : args) {
        if (has_control(a) || a.size() > 4096) {
            return std::unexpected(
                health(*this, "generation health arguments must be printable and bounded"));
        }
    }
    return {};
}

// Written out rather than defaulted because of the executable: "bin/./tool" and "bin/tool" are the
// same here, while a plain path comparison tells them apart. Arguments must match in order.
bool operator==(GenerationHealthCheck const& a, GenerationHealthCheck const& b) {
    return a.timeout_ms == b.timeout_ms && same_path(a.executable, b.executable) &&
           a.args == b.args && a.expected_version == b.expected_version;
}

// Component "core", version "1.2.0" and id "abc" give updates/generations/core/1.2.0-abc under the
// root. The parts are joined as they are, so the pointer must be validated beforehand.
std::filesystem::path generation_folder(std::filesystem::path const& root,
                                        ActiveGenerationPointer const& p) {
    return root / "updates" / "generations" / p.component /
           fmt::format("{}-{}", p.version, p.generation_id);
}

std::filesystem::path pointer_file(std::filesystem::path const& root, std::string_view component) {
    return root / "updates" / "current" / fmt::format("{}.json", component);
}

std::string pointer_file_text(ActiveGenerationPointer const& p) {
    return norvo_json::encode(p) + "\n";
}

UpdateResult<ActiveGenerationPointer> read_pointer_file(std::string_view text,
                                                        std::string_view file_component) {
    auto p = norvo_json::decode<ActiveGenerationPointer>(text);
    if (!p) {
        return std::unexpected(UpdateError::from_json(std::move(p).error()));
    }
    NORVO_TRY(p->validate());
    // A pointer file copied or renamed to another component's name is refused: core.json holding
    // "shell" fails here, although its content is valid in itself.
    if (p->component != file_component) {
        return std::unexpected(UpdateError::activation(
            fmt::format("active pointer component `{}` does not match requested `{}`", p->component,
                        file_component)));
    }
    // Moved out because `p` is the wrapping result, and returning `*p` plainly would copy the
    // strings.
    return std::move(*p);
}

namespace detail {

norvo_json::Result<ActiveGenerationPointer> read_pointer(boost::json::value const& v) {
    // An array is read by position, so the order of these names is part of the format. Swapping
    // two would give old arrays a different meaning.
    static constexpr std::string_view fields[] = {"component", "version", "generation_id",
                                                  "digest"};
    auto r = NORVO_TRY(
        norvo_json::ObjectReader::open_record(v, "struct ActiveGenerationPointer", fields));
    ActiveGenerationPointer p;
    p.component = NORVO_TRY(r.required<std::string>("component"));
    p.version = NORVO_TRY(r.required<std::string>("version"));
    p.generation_id = NORVO_TRY(r.required<std::string>("generation_id"));
    p.digest = NORVO_TRY(r.optional<std::string>("digest"));
    return p;
}

norvo_json::Result<GenerationHealthCheck> read_health_check(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"executable", "args", "expected_version",
                                                  "timeout_ms"};
    auto r = NORVO_TRY(norvo_json::ObjectReader::open(v, "struct GenerationHealthCheck", fields));
    GenerationHealthCheck c;
    c.executable = NORVO_TRY(r.required<std::filesystem::path>("executable"));
    // `args` is the one key that may be left out, which gives an empty list; the other three are
    // required.
    c.args = NORVO_TRY(r.or_default<std::vector<std::string>>("args"));
    c.expected_version = NORVO_TRY(r.required<std::string>("expected_version"));
    c.timeout_ms = NORVO_TRY(r.required<std::uint64_t>("timeout_ms"));
    return c;
}

}  // namespace detail

}  // namespace norvo_update

namespace norvo_json {

// The key names must match those in `read_pointer`, or text written here could not be read back.
void Codec<norvo_update::ActiveGenerationPointer>::write(
    Writer& w, norvo_update::ActiveGenerationPointer const& p) {
    using norvo_update::detail::put;
    w.begin_object();
    put(w, "component", p.component);
    put(w, "version", p.version);
    put(w, "generation_id", p.generation_id);
    put(w, "digest", p.digest);
    w.end_object();
}

// Executable, expected version and timeout are required by `read_health_check`, so they have to be
// written under exactly these keys.
void Codec<norvo_update::GenerationHealthCheck>::write(
    Writer& w, norvo_update::GenerationHealthCheck const& c) {
    using norvo_update::detail::put;
    w.begin_object();
    put(w, "executable", c.executable);
    put(w, "args", c.args);
    put(w, "expected_version", c.expected_version);
    put(w, "timeout_ms", c.timeout_ms);
    w.end_object();
}

}  // namespace norvo_json
