/*
 * Defines a request record for each step of an upload sent in pieces, and the one answer record
 * they all name as `Output`. The `transfer` string is what links the calls: every request and the
 * answer carry it. The records are plain data and check nothing themselves, so ranges and order
 * are left to the code that handles them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/defs.hpp"
#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the five durable-upload tools.
namespace norvo_tools::file_upload {

/// The durable stage of an upload.
enum class UploadState { uploading, committed, aborted, expired };

/// The answer of all five tools.
struct FsUploadOut {
    std::string transfer;
    UploadState state = UploadState::uploading;
    std::string path;
    std::uint64_t size = 0;
    // Unsigned like `size`, so compare the two before subtracting: 10 - 12 wraps to
    // 18446744073709551614.
    std::uint64_t offset = 0;
    std::string sha256;
    std::uint64_t expires_at = 0;
    std::uint64_t chunk_max_bytes = 0;
    std::optional<defs::FsWriteOut> receipt{};  // left out when none
};

struct FsUploadBegin {
    // Only declared here, so one source file has to define it; being static, it is no part of a
    // record's data.
    static ToolFacts const tool;
    using Output = FsUploadOut;

    std::string transfer;
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool mkdirs = false;
};

struct FsUploadChunk {
    static ToolFacts const tool;
    using Output = FsUploadOut;

    std::string transfer;
    std::uint64_t offset = 0;
    std::string data;
    std::string sha256;
};

struct FsUploadStatus {
    static ToolFacts const tool;
    using Output = FsUploadOut;

    std::string transfer;
};

struct FsUploadCommit {
    static ToolFacts const tool;
    using Output = FsUploadOut;

    std::string transfer;
};

struct FsUploadAbort {
    static ToolFacts const tool;
    using Output = FsUploadOut;

    std::string transfer;
};

/// Whether `name` is exactly one of the five upload tools.
bool is_tool(std::string_view name);

}  // namespace norvo_tools::file_upload

NORVO_TOOLS_CHOICE(norvo_tools::file_upload::UploadState);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadOut);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadBegin);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadChunk);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadStatus);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadCommit);
NORVO_TOOLS_RECORD(norvo_tools::file_upload::FsUploadAbort);
