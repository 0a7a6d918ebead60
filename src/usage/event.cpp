/*
 * Builds and checks the identities that usage events carry, and formats the error given when one
 * is refused. Source and reader names share one character check, while session texts are limited
 * by length alone. Event keys and file hashes are SHA-256 digests cut to 16 bytes, and each kind
 * starts from its own domain text so that their inputs stay apart. Nothing is kept between calls,
 * so the functions can be used in any order.
 */
#include "usage/event.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"
#include "base/utf8.hpp"

namespace norvo_usage {

std::string_view name(Granularity g) {
    switch (g) {
        case Granularity::request:
            return "request";
        case Granularity::turn:
            return "turn";
        case Granularity::session_total:
            return "session_total";
    }
    // Reached when `g` holds a value outside the enumerators, which a cast can produce; without it
    // control would run off the end of the function.
    return "request";
}

std::string_view name(AtQuality q) {
    switch (q) {
        case AtQuality::exact:
            return "exact";
        case AtQuality::session_start:
            return "session_start";
        case AtQuality::file_mtime:
            return "file_mtime";
    }
    return "exact";
}

namespace {

// Integer division in C++ truncates toward zero, so a negative quotient with a remainder is
// lowered by one. With b = 3600, a = -1 gives q = 0 and remainder -1, hence -1. The test looks at
// the sign of `a` alone, so `b` must be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The first `n` characters of UTF-8 text (bytes that do not continue a sequence start one).
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // UTF-8 continuation bytes have 10 as their top two bits. The loop stops at the start of
        // character n + 1, not right after counting the nth, so the last character kept is never
        // split.
        bool const continues = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continues) {
            if (count == n) {
                break;
            }
            ++count;
        }
    }
    return std::string(text.substr(0, i));
}

// Hashes an 8-byte big-endian length before the bytes. This keeps the boundaries between parts in
// the digest: "ab" then "c" hashes differently from "a" then "bc".
void put_part(Sha256& h, std::string_view bytes) {
    std::uint64_t n = bytes.size();
    std::array<std::byte, 8> prefix{};
    for (int i = 7; i >= 0; --i) {
        prefix[static_cast<std::size_t>(i)] = static_cast<std::byte>(n & 0xFF);
        n >>= 8;
    }
    h.update(prefix);
    h.update(bytes);
}

}  // namespace

// Rounding down matters before 1970: -1 ms becomes second -1, then hour -1, and the result is
// -3600 rather than 0.
std::int64_t hour_of(UtcMillis at) { return floor_div(floor_div(at, 1000), 3600) * 3600; }

std::string EventError::describe() const {
    switch (kind) {
        case Kind::EmptySession:
            return "EmptySession";
        case Kind::SessionTooLong:
            return fmt::format("SessionTooLong {{ len: {} }}", len);
        case Kind::BeforeEpoch:
            return fmt::format("BeforeEpoch {{ ms: {} }}", ms);
        case Kind::Name:
            return fmt::format("Name {{ what: \"{}\", name: \"{}\" }}", what, name_cut);
    }
    return "EventError";
}

std::expected<void, EventError> check_name(std::string_view what, std::string_view text,
                                           bool dots) {
    // The refused text may be of any length, so the error keeps just its beginning. The cut counts
    // characters while the limit below counts bytes.
    auto fail = [&] {
        return std::unexpected(EventError{.kind = EventError::Kind::Name,
                                          .what = std::string(what),
                                          .name_cut = first_chars(text, 64)});
    };
    // Refusing empty text here is what makes reading text[0] below valid.
    if (text.empty() || text.size() > 64) {
        return fail();
    }
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[0])) {
        return fail();
    }
    for (char c : text.substr(1)) {
        // A dot or hyphen is accepted from the second character on. "codex.rollout" passes with
        // `dots` and fails without it; capitals and underscores fail either way.
        if (!alnum(c) && c != '-' && !(dots && c == '.')) {
            return fail();
        }
    }
    return {};
}

std::expected<SourceId, EventError> SourceId::make(AgentId const& agent, std::string_view name) {
    auto ok = check_name("source", name, false);
    if (!ok) {
        return std::unexpected(std::move(ok).error());
    }
    return SourceId(fmt::format("{}/{}", agent.text(), name));
}

std::string_view SourceId::name() const {
    // `make` refuses a "/" inside the name, so the last slash is the separator it inserted, even
    // if the agent's text had one of its own. The returned view points into `text_` and must not
    // outlive this object.
    auto slash = text_.rfind('/');
    return std::string_view(text_).substr(slash == std::string::npos ? 0 : slash + 1);
}

std::expected<ReaderId, EventError> ReaderId::make(std::string_view text) {
    auto ok = check_name("reader", text, true);
    if (!ok) {
        return std::unexpected(std::move(ok).error());
    }
    return ReaderId(std::string(text));
}

std::expected<SessionRef, EventError> SessionRef::make(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(EventError{.kind = EventError::Kind::EmptySession});
    }
    if (text.size() > max_bytes) {
        return std::unexpected(
            EventError{.kind = EventError::Kind::SessionTooLong, .len = text.size()});
    }
    return SessionRef(std::string(text));
}

std::optional<SessionRef> SessionRef::if_valid(std::string_view text) {
    // These bounds must match those in `make`, so that both accept the same sessions.
    if (text.empty() || text.size() > max_bytes) {
        return std::nullopt;
    }
    return SessionRef(std::string(text));
}

EventKey EventKey::make(AgentId const& agent, KeyBasis const& basis) {
    Sha256 h;
    // The domain text, the tags and the order of the parts define the key. Changing one of them
    // gives the same usage a new key, which would no longer equal keys made before.
    put_part(h, "norvo.usage.event-key.v1");
    put_part(h, agent.text());
    if (auto const* r = std::get_if<KeyBasis::Request>(&basis.form)) {
        put_part(h, "request");
        put_part(h, r->id);
    } else if (auto const* m = std::get_if<KeyBasis::Message>(&basis.form)) {
        put_part(h, "message");
        put_part(h, m->first);
        put_part(h, m->second);
    } else {
        auto const& s = std::get<KeyBasis::Sequence>(basis.form);
        put_part(h, "sequence");
        put_part(h, s.text);
        // The number is written as 8 big-endian bytes, so the key does not depend on the machine's
        // byte order; 258 ends in the bytes 1, 2. It then gets a length prefix like the other
        // parts.
        std::array<char, 8> number{};
        std::uint64_t n = s.number;
        for (int i = 7; i >= 0; --i) {
            number[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
            n >>= 8;
        }
        put_part(h, std::string_view(number.data(), number.size()));
    }
    return EventKey(first16(h.finish()));
}

FileHash FileHash::of_path(std::filesystem::path const& path) {
    Sha256 h;
    // No length prefix is needed, since the domain text is fixed and just one variable part
    // follows. The path is hashed as spelled: "a/b" and "a/./b" give different hashes.
    h.update(std::string_view("norvo.usage.file.v1"));
    h.update(std::string_view(path.native()));
    return FileHash(first16(h.finish()));
}

ReaderId reader_id(std::string_view text) {
    auto id = ReaderId::make(text);
    if (!id) {
        ::norvo_base::detail::assert_failed(
            fmt::format("READER is a valid reader id: {}", id.error().describe()).c_str(), __FILE__,
            __LINE__);
    }
    return std::move(*id);
}

}  // namespace norvo_usage
