#pragma once

#include <string_view>

#include "computer/helper_proto.hpp"
#include "json/error.hpp"

namespace norvo_computer::helper::server {

/// Reads one request as the helper accepts it: an object tagged by "op" anywhere in it, the op's
/// required fields present, optional ones absent or null, unknown keys skipped, a repeated key,
/// a mistyped value or an unknown enumeration name refused. Fails with the reader's text.
norvo_json::Result<proto::Request> read_request(std::string_view json);

}  // namespace norvo_computer::helper::server
