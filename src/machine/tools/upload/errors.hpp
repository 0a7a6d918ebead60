#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "machine/toolbox/cancel.hpp"
#include "machine/tools/upload/upload_dir.hpp"
#include "tools/tool_error.hpp"

/// The few shapes every failure of the upload receiver takes.
namespace norvo_machine::tools::upload {

using norvo_machine::sys::upload::IoError;
using norvo_tools::ToolError;

/// "upload storage: {}" with a code by the failure's kind.
ToolError storage(IoError const& error);

/// `cancelled` "upload call cancelled; inspect status before retrying" once the token fired.
std::expected<void, ToolError> check_cancel(Cancel const& cancel);

/// `bad_args` with the details {"offset": confirmed}.
ToolError offset_error(std::uint64_t confirmed);

/// 32 characters of 0-9 and a-f.
std::expected<void, ToolError> valid_id(std::string_view id);

/// 64 hexadecimal characters, returned in lower case.
std::expected<std::string, ToolError> valid_digest(std::string_view digest);

/// `failed` with the details that send the caller to fs_upload_status first.
ToolError uncertain(std::string_view transfer, std::string message);

}  // namespace norvo_machine::tools::upload
