#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/error.hpp"

/// Every tool payload record and enumeration specialises `Payload<T>` (through the macros
/// below): its strict reader, its writer into a JSON tree whose objects keep their keys in
/// ascending byte order, and its JSON Schema. The descriptions live beside each module's
/// sources; see detail/record.hpp.
namespace norvo_tools {

namespace detail {
struct Defs;
}

template <class T>
struct Payload;

}  // namespace norvo_tools

/// Declares the payload functions of a record.
#define NORVO_TOOLS_RECORD(T)                                                   \
    template <>                                                                 \
    struct norvo_tools::Payload<T> {                                            \
        static norvo_json::Result<T> read(boost::json::value const& v);         \
        static boost::json::value write(T const& v);                            \
        /* A use of the record: its reference, after registering its schema. */ \
        static boost::json::value schema(norvo_tools::detail::Defs& defs);      \
        /* The record's own schema object. */                                   \
        static boost::json::object body(norvo_tools::detail::Defs& defs);       \
    }

/// Declares the payload functions of an enumeration, with its spellings.
#define NORVO_TOOLS_CHOICE(T)                                              \
    template <>                                                            \
    struct norvo_tools::Payload<T> {                                       \
        static norvo_json::Result<T> read(boost::json::value const& v);    \
        static boost::json::value write(T v);                              \
        static boost::json::value schema(norvo_tools::detail::Defs& defs); \
        static boost::json::object body(norvo_tools::detail::Defs& defs);  \
        static std::string_view spelling(T v);                             \
        /* The value spelled exactly `text`, or none. */                   \
        static std::optional<T> parse(std::string_view text);              \
    }
