#pragma once

#include <array>
#include <string_view>

// The published meta-schemas, kept in the program: nothing is fetched.
namespace norvo_local_tool::schema::meta {

/// http://json-schema.org/draft-07/schema#
extern std::string_view const draft7;

/// https://json-schema.org/draft/2020-12/schema, then its seven vocabulary meta-schemas.
extern std::array<std::string_view, 8> const draft2020;

}  // namespace norvo_local_tool::schema::meta
