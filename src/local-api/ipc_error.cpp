/*
 * Makes the bad_answer error, which words a reader's refusal for the window and carries no
 * details, and reads the machine's own error answers through read<IpcError>.
 */
#include "local-api/ipc_error.hpp"

#include <fmt/format.h>

namespace norvo_local_api {

IpcError bad_answer(std::string_view operation, norvo_json::Error const& reason) {
    return IpcError{
        IpcCode::bad_answer,
        fmt::format("The machine answered {} in a shape this app does not know ({}). Update norvo.",
                    operation, reason.text),
        std::nullopt};
}

}  // namespace norvo_local_api

#include "local-api/answer.hpp"

norvo_json::Result<norvo_local_api::IpcError> norvo_local_api::read_ipc_error(
    boost::json::value const& v) {
    return read<IpcError>(v);
}
