#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "json/codec.hpp"

namespace norvo_wire::detail {

/// The values of a record's keys in its message object, found in one pass over the object: a
/// reader that looks each key up in turn scans the whole object once per key. `keys` must
/// outlive the finder. Reading gives the same values and the same texts as `ObjectReader`'s
/// `required`, `optional` and `or_default`, so a record read through it fails as before.
template <std::size_t N>
class OnePassFields {
public:
    OnePassFields(boost::json::object const& object, std::array<std::string_view, N> const& keys)
        : keys_(keys) {
        for (auto const& member : object) {
            std::string_view const key = member.key();
            for (std::size_t i = 0; i < N; ++i) {
                if (key.size() == keys[i].size() && key == keys[i]) {
                    if (found_[i] == nullptr) {
                        found_[i] = &member.value();
                    }
                    break;
                }
            }
        }
    }

    /// The value of key `i`, or "missing field `key`".
    template <class T>
    norvo_json::Result<T> required(std::size_t i) const {
        if (found_[i] == nullptr) {
            return std::unexpected(norvo_json::missing_field(keys_[i]));
        }
        return located<T>(i);
    }

    /// The value of key `i`; absent and null are both nothing.
    template <class T>
    norvo_json::Result<std::optional<T>> optional(std::size_t i) const {
        if (found_[i] == nullptr || found_[i]->is_null()) {
            return std::optional<T>{};
        }
        auto r = located<T>(i);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return std::optional<T>(std::move(*r));
    }

    /// The value of key `i`, or `fallback` when it is absent.
    template <class T>
    norvo_json::Result<T> or_default(std::size_t i, T fallback = T{}) const {
        if (found_[i] == nullptr) {
            return fallback;
        }
        return located<T>(i);
    }

private:
    template <class T>
    norvo_json::Result<T> located(std::size_t i) const {
        auto r = norvo_json::Codec<T>::read(*found_[i]);
        if (!r) {
            return std::unexpected(std::move(r).error().in_key(keys_[i]));
        }
        return r;
    }

    std::array<std::string_view, N> const& keys_;
    std::array<boost::json::value const*, N> found_{};
};

}  // namespace norvo_wire::detail
