#include "machine/tools/upload/errors.hpp"

#include <cerrno>

#include <boost/json/object.hpp>

namespace norvo_machine::tools::upload {

using norvo_machine::sys::upload::IoKind;
using norvo_tools::ErrorCode;

ToolError storage(IoError const& error) {
    ErrorCode code = ErrorCode::failed;
    switch (error.kind) {
        case IoKind::not_found:
            code = ErrorCode::not_found;
            break;
        case IoKind::permission_denied:
            code = ErrorCode::denied;
            break;
        case IoKind::would_block:
            code = ErrorCode::busy;
            break;
        default:
            if (error.code == ENOTSUP || error.code == ENOSYS) {
                code = ErrorCode::unknown_tool;
            }
            break;
    }
    return ToolError{code, "upload storage: " + error.message()};
}

std::expected<void, ToolError> check_cancel(Cancel const& cancel) {
    if (cancel.cancelled()) {
        return std::unexpected(ToolError{ErrorCode::cancelled,
                                         "upload call cancelled; inspect status before retrying"});
    }
    return {};
}

ToolError offset_error(std::uint64_t confirmed) {
    boost::json::object details;
    details.emplace("offset", confirmed);
    return ToolError{
        ErrorCode::bad_args,
        "upload offset or length conflicts with acknowledged state; query fs_upload_status",
        boost::json::value(std::move(details))};
}

std::expected<void, ToolError> valid_id(std::string_view id) {
    bool ok = id.size() == 32;
    for (char c : id) {
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!ok) {
        return std::unexpected(
            ToolError{ErrorCode::bad_args, "transfer must be 32 lowercase hexadecimal characters"});
    }
    return {};
}

std::expected<std::string, ToolError> valid_digest(std::string_view digest) {
    std::string out;
    bool ok = digest.size() == 64;
    for (char c : digest) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        out += c;
    }
    if (!ok) {
        return std::unexpected(
            ToolError{ErrorCode::bad_args, "sha256 must contain 64 hexadecimal characters"});
    }
    return out;
}

ToolError uncertain(std::string_view transfer, std::string message) {
    boost::json::object details;
    details.emplace("upload_outcome", "unknown");
    details.emplace("transfer", transfer);
    details.emplace("action", "status");
    return ToolError{ErrorCode::failed, std::move(message), boost::json::value(std::move(details))};
}

}  // namespace norvo_machine::tools::upload
