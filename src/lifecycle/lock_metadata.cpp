/*
 * Turns the record in a lock file into a LockMetadata, and a LockMetadata into JSON. read_metadata
 * opens the file, checks its type on the open descriptor, reads it and hands the text to
 * parse_metadata, which trims it and decodes it through the Codec. The Codec takes an object or an
 * array but writes only the object form. A failure at any step of reading the file becomes an
 * empty result, so a caller learns that there is no usable record but not why.
 */
#include "lifecycle/lock_metadata.hpp"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/result.hpp"
#include "platform/sys.hpp"

namespace sys = norvo_platform::sys;
using norvo_lifecycle::LockMetadata;

namespace norvo_json {

namespace {

// The array form follows this order by position and must have this many elements. A new field
// needs an entry here, and in read_array both an element read and a new count in the error text.
constexpr std::array<std::string_view, 7> fields{"component",
                                                 "pid",
                                                 "endpoint",
                                                 "config_dir",
                                                 "profile",
                                                 "executable",
                                                 "executable_fingerprint"};

using OptionalPath = std::optional<std::filesystem::path>;

// Takes over the string. An empty text still gives a present, empty path; only a missing text
// gives none.
OptionalPath to_path(std::optional<std::string>&& text) {
    if (!text) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*text));
}

// Adds the index to a failed read, so that the error names the position in the array. The index
// itself is not checked here; read_array compares the length first.
template <class T>
Result<T> element(boost::json::array const& a, std::size_t i) {
    auto r = Codec<T>::read(a[i]);
    if (!r) {
        return std::unexpected(std::move(r).error().at_index(i));
    }
    return r;
}

Result<LockMetadata> read_array(boost::json::array const& a) {
    if (a.size() != fields.size()) {
        return std::unexpected(invalid_length(a.size(), "struct LockMetadata with 7 elements"));
    }
    LockMetadata m;
    m.component = NORVO_TRY(element<std::string>(a, 0));
    m.pid = NORVO_TRY(element<std::uint32_t>(a, 1));
    m.endpoint = to_path(NORVO_TRY(element<std::optional<std::string>>(a, 2)));
    m.config_dir = to_path(NORVO_TRY(element<std::optional<std::string>>(a, 3)));
    m.profile = NORVO_TRY(element<std::optional<std::string>>(a, 4));
    m.executable = to_path(NORVO_TRY(element<std::optional<std::string>>(a, 5)));
    m.executable_fingerprint = NORVO_TRY(element<std::optional<std::string>>(a, 6));
    return m;
}

void write_path(Writer& w, std::string_view key, OptionalPath const& p) {
    w.key(key);
    if (p) {
        w.string(p->native());
    } else {
        w.null();
    }
}

}  // namespace

Result<LockMetadata> Codec<LockMetadata>::read(boost::json::value const& v) {
    if (auto const* a = v.if_array()) {
        return read_array(*a);
    }
    auto o = NORVO_TRY(ObjectReader::open(v, "struct LockMetadata", fields, Unknown::skip));
    LockMetadata m;
    m.component = NORVO_TRY(o.required<std::string>("component"));
    m.pid = NORVO_TRY(o.required<std::uint32_t>("pid"));
    m.endpoint = to_path(NORVO_TRY(o.optional<std::string>("endpoint")));
    m.config_dir = to_path(NORVO_TRY(o.optional<std::string>("config_dir")));
    m.profile = NORVO_TRY(o.optional<std::string>("profile"));
    m.executable = to_path(NORVO_TRY(o.optional<std::string>("executable")));
    m.executable_fingerprint = NORVO_TRY(o.optional<std::string>("executable_fingerprint"));
    return m;
}

void Codec<LockMetadata>::write(Writer& w, LockMetadata const& m) {
    w.begin_object();
    w.field("component", m.component);
    w.field("pid", m.pid);
    write_path(w, "endpoint", m.endpoint);
    write_path(w, "config_dir", m.config_dir);
    w.field("profile", m.profile);
    if (m.executable) {
        w.field("executable", std::string_view(m.executable->native()));
    }
    w.field("executable_fingerprint", m.executable_fingerprint);
    w.end_object();
}

}  // namespace norvo_json

namespace norvo_lifecycle {

namespace detail {

std::optional<LockMetadata> parse_metadata(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // One character outside the set was found, so the search from the end finds one too. For two
    // spaces, "{}" and a newline, first is 2 and the last is 3, which gives a length of 3 - 2 + 1
    // = 2.
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    // The parser refuses text that is not UTF-8, a repeated key and anything after the value.
    auto record = norvo_json::decode<LockMetadata>(text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace detail

std::optional<LockMetadata> read_metadata(std::filesystem::path const& path) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the reader.
    auto fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    // The type is taken from the open descriptor and not from the path, so the file checked is the
    // file read even if the path is replaced in between.
    auto st = sys::fstat(fd->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::nullopt;
    }
    auto text = sys::read_all(fd->get());
    if (!text) {
        return std::nullopt;
    }
    return detail::parse_metadata(*text);
}

}  // namespace norvo_lifecycle
