#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tools/detail/record.hpp"
#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"
#include "wire/risk.hpp"

/// The catalogue of the 42 built-in tools.
namespace norvo_tools {

/// One built-in tool. Owns its texts and both schemas.
struct Spec {
    std::string name;
    std::string title;
    std::string description;
    std::string version;
    boost::json::value input_schema;
    boost::json::value output_schema;
    std::uint64_t timeout_secs = 0;
    bool flag = false;
    norvo_wire::Risk risk = norvo_wire::Risk::Read;

    bool operator==(Spec const&) const = default;
};

/// The root JSON Schema (2020-12) of a payload record, built with a fresh generator.
template <class R>
boost::json::value root_schema(std::string_view name) {
    detail::Defs defs;
    auto body = Payload<R>::body(defs);
    return detail::root_schema(std::move(body), name, defs);
}

/// The description (`Spec`) of the tool whose input record is `In`.
template <class In>
Spec spec(std::string_view input_name, std::string_view output_name) {
    ToolFacts const& t = In::tool;
    return Spec{
        .name = std::string(t.name),
        .title = std::string(t.title),
        .description = std::string(t.description),
        .version = std::string(t.version),
        .input_schema = root_schema<In>(input_name),
        .output_schema = root_schema<typename In::Output>(output_name),
        .timeout_secs = t.timeout_secs,
        .flag = t.flag,
        .risk = t.risk,
    };
}

/// The 42 built-in tool descriptions in catalogue order, built afresh; the caller owns the list.
std::vector<Spec> all();

/// The facts of the 42 built-in tools in catalogue order: the names, versions and classes of
/// `all()` without the cost of building every schema.
std::vector<ToolFacts> facts();

/// The built-in tool description named exactly `name`, or none (`capability_call` is none).
std::optional<Spec> find(std::string_view name);

/// The class of a tool name: `capability` for `capability_call`, a built-in tool's class, or
/// none for any other name.
std::optional<norvo_wire::Risk> risk_of(std::string_view name);

/// A tool description as a JSON object with its fields in declaration order (for listings and
/// review).
boost::json::value spec_json(Spec const& spec);

}  // namespace norvo_tools
