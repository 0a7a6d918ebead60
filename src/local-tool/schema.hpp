#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

/// A JSON Schema validator for the schemas of local tools: draft 2020-12 (the default) and
/// draft-07. A schema is checked against its dialect's meta-schema, kept in the program.
/// References resolve inside the schema (pointers, anchors, `$id`s) or to the two
/// meta-schemas; nothing is fetched. Patterns are RE2 expressions.
namespace norvo_local_tool::schema {

/// Where the first failing value sits (a JSON Pointer, empty for the whole value) and why.
struct Failure {
    std::string pointer;
    std::string message;
};

enum class Dialect { draft2020, draft7 };

namespace detail {
struct Compiled;
}

class Validator {
public:
    /// Checks the schema: a supported `$schema`, valid for its meta-schema, patterns RE2
    /// accepts, references that resolve. `fallback` is the dialect of a schema without
    /// `$schema`. Manifests' schemas go through `tool::compile`, which first allows only
    /// references that start with "#".
    static std::expected<Validator, std::string> compile(boost::json::value const& schema,
                                                         Dialect fallback = Dialect::draft2020);

    /// The dialect's meta-schema, compiled: valid values are the dialect's schemas.
    static Validator const& meta_schema(Dialect dialect);

    /// The first failure of `instance`, or nothing when it is valid. Always ends: a value
    /// that needs too many steps fails.
    std::optional<Failure> validate(boost::json::value const& instance) const;

    Dialect dialect() const;

    Validator(Validator const&) = default;
    Validator& operator=(Validator const&) = default;
    Validator(Validator&&) noexcept = default;
    Validator& operator=(Validator&&) noexcept = default;
    ~Validator() = default;

private:
    explicit Validator(std::shared_ptr<detail::Compiled const> compiled)
        : compiled_(std::move(compiled)) {}

    std::shared_ptr<detail::Compiled const> compiled_;
};

/// JSON values equal as JSON: numbers by value, objects regardless of key order.
bool equal(boost::json::value const& a, boost::json::value const& b);

/// A hash that agrees with `equal`.
std::size_t hash(boost::json::value const& v);

}  // namespace norvo_local_tool::schema
