#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace re2 {
class RE2;
}

/// A JSON Schema validator for the schemas of local tools: draft 2020-12 (the default) and
/// draft-07. References stay inside the schema; patterns are RE2 expressions.
namespace norvo_local_tool::schema {

/// Where the first failing value sits (a JSON Pointer, empty for the whole value) and why.
struct Failure {
    std::string pointer;
    std::string message;
};

enum class Dialect { draft2020, draft7 };

class Validator {
public:
    /// Checks the schema: a supported `$schema`, patterns RE2 accepts, references inside it.
    /// `fallback` is the dialect of a schema without `$schema`.
    static std::expected<Validator, std::string> compile(boost::json::value const& schema,
                                                         Dialect fallback = Dialect::draft2020);

    /// The first failure of `instance`, or nothing when it is valid.
    std::optional<Failure> validate(boost::json::value const& instance) const;

    Dialect dialect() const { return dialect_; }

    Validator(Validator&&) noexcept;
    Validator& operator=(Validator&&) noexcept;
    ~Validator();

private:
    Validator() = default;
    struct Compiled;
    std::shared_ptr<boost::json::value const> root_;
    std::shared_ptr<std::map<std::string, std::unique_ptr<re2::RE2>> const> patterns_;
    Dialect dialect_ = Dialect::draft2020;
    friend struct Walk;
};

/// JSON values equal as JSON: numbers by value, objects regardless of key order.
bool equal(boost::json::value const& a, boost::json::value const& b);

}  // namespace norvo_local_tool::schema
