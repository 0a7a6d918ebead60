/*
 * Stores file paths as plain JSON strings and gives struct writers one put call for plain and
 * optional members alike.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "json/codec.hpp"

template <>
struct norvo_json::Codec<std::filesystem::path> {
    static Result<std::filesystem::path> read(boost::json::value const& v) {
        auto s = Codec<std::string>::read(v);
        if (!s) {
            return std::unexpected(std::move(s).error());
        }
        return std::filesystem::path(std::move(*s));
    }

    // Passes on the path's own bytes unchanged; the writer's invalid_utf8_field flag is how
    // JournalStore::serialise learns of bad ones.
    static void write(Writer& w, std::filesystem::path const& p) { w.string(p.native()); }
};

namespace norvo_update::detail {

/// Writes a member that is always present: an absent value as null.
template <class T>
void put(norvo_json::Writer& w, std::string_view key, std::optional<T> const& v) {
    w.key(key);
    norvo_json::Codec<std::optional<T>>::write(w, v);
}

// For an optional argument the overload above is more specialised and wins, so this one gets the
// plain values.
template <class T>
void put(norvo_json::Writer& w, std::string_view key, T const& v) {
    w.key(key);
    norvo_json::Codec<T>::write(w, v);
}

}  // namespace norvo_update::detail
