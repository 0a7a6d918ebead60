#pragma once

#include <expected>
#include <string_view>

#include <boost/json/value.hpp>

#include "local-api/detail/record.hpp"
#include "local-api/ipc_error.hpp"

namespace norvo_local_api {

/// Reads the `ok` value of control operation `operation` as its answer record; a shape the
/// reader refuses becomes `bad_answer` naming the operation and the reader's text.
template <class R>
std::expected<R, IpcError> read_answer(std::string_view operation, boost::json::value const& ok) {
    auto r = read<R>(ok);
    if (!r) {
        return std::unexpected(bad_answer(operation, r.error()));
    }
    return std::move(*r);
}

/// A control error answer as a window error: its code word (an unknown one is `other`), its
/// message (empty when missing) and its details.
norvo_json::Result<IpcError> read_ipc_error(boost::json::value const& v);

}  // namespace norvo_local_api
