/*
 * Describes a resumable upload as five tools tied together by one client-generated transfer id.
 * Begin binds the id to a path, size and hash, chunks add bytes at the confirmed offset, and
 * commit verifies the whole and creates the destination. Status and abort need nothing but the id.
 * FsUploadOut carries the progress, and its offset tells the caller where to go on. The code here
 * is static description plus one name check, so the limits in the texts have to agree with what
 * the tools do.
 */
#include "tools/file_upload.hpp"

#include "tools/detail/record.hpp"

namespace norvo_tools::file_upload {

using norvo_wire::Risk;

// The 256 MiB limit appears again as a byte count in the `size` field of Record<FsUploadBegin>;
// the two must change together.
ToolFacts const FsUploadBegin::tool{
    "fs_upload_begin",
    "Begin file upload",
    "Begin a resumable create-only upload, up to 256 MiB. Bind a client-generated id, size and "
    "SHA-256; expires in 15 minutes. Use SDK upload helpers for bytes.",
    "0.1.18",
    60,
    true,
    Risk::Write};

ToolFacts const FsUploadChunk::tool{
    "fs_upload_chunk",
    "Upload file chunk",
    "Supply up to 1 MiB of verified file bytes at the confirmed offset. After an uncertain "
    "reply, inspect upload status before continuing; never guess or replay blindly.",
    "0.1.18",
    60,
    true,
    Risk::Write};

// Marked Risk::Write although it only inspects, in line with its text, which asks for current
// write permission.
ToolFacts const FsUploadStatus::tool{
    "fs_upload_status",
    "Check file upload",
    "Inspect your upload's durable offset or final receipt, including after a lost reply or "
    "machine restart. Requires the original caller and current write permission.",
    "0.1.18",
    60,
    true,
    Risk::Write};

ToolFacts const FsUploadCommit::tool{
    "fs_upload_commit",
    "Finish file upload",
    "Verify size and whole-file SHA-256, then create the destination without overwriting. A "
    "lost reply is reconciled through upload status; success includes a file receipt.",
    "0.1.18",
    120,
    true,
    Risk::Write};

// Abort after a commit does not undo it: the text promises the receipt and leaves the destination
// in place.
ToolFacts const FsUploadAbort::tool{
    "fs_upload_abort",
    "Stop file upload",
    "Stop your unfinished upload and clean its temporary bytes. A completed upload returns its "
    "receipt and keeps the destination file.",
    "0.1.18",
    60,
    true,
    Risk::Write};

// Exact, case-sensitive match against the five names, which repeat the first string of each
// ToolFacts above. Nothing links the two, so a new or renamed upload tool has to be changed in
// both places. A bare prefix such as "fs_upload" gives false.
bool is_tool(std::string_view name) {
    return name == "fs_upload_begin" || name == "fs_upload_chunk" || name == "fs_upload_status" ||
           name == "fs_upload_commit" || name == "fs_upload_abort";
}

}  // namespace norvo_tools::file_upload

namespace norvo_tools::detail {

using namespace norvo_tools::file_upload;

// Used by the four records that refer to an existing upload. FsUploadBegin has its own wording,
// because there the caller chooses the id and needs its format.
constexpr std::string_view transfer_text =
    "The id bound by `fs_upload_begin`, owned by this same authenticated caller.";

template <>
struct Choices<UploadState> {
    static constexpr std::string_view name = "UploadState";
    static constexpr std::string_view description =
        "The durable stage of an upload, independent of an individual call.";
    // Rows carry no enum value, so their order has to follow that of UploadState. The state
    // belongs to the upload, not to the call: a failed chunk call can leave it at "uploading".
    static constexpr Choice values[] = {
        {"uploading", "More chunks or a final commit may be accepted."},
        {"committed",
         "The verified destination was published; receipt records the committed "
         "bytes."},
        {"aborted", "The caller stopped the upload."},
        {"expired", "Its fixed lifetime elapsed before publication."},
    };
};

template <>
struct Record<FsUploadOut> {
    static constexpr std::string_view name = "FsUploadOut";
    static constexpr std::string_view description =
        "Progress or a terminal receipt, without file bytes or source credentials.";
    // offset, not the caller's own count of bytes sent, decides where the next chunk starts: with
    // two full chunks of 1048576 bytes confirmed it is 2097152. sha256 is the expected hash in
    // every state, so its presence alone proves nothing about the stored bytes. receipt is left
    // out of the output while it is empty.
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadOut::transfer, Use::required, "Client-generated upload id."),
        field("state", &FsUploadOut::state, Use::required, "Current durable state."),
        field("path", &FsUploadOut::path, Use::required, "Bound canonical absolute destination."),
        field("size", &FsUploadOut::size, Use::required, "Expected whole-file decoded bytes."),
        field("offset", &FsUploadOut::offset, Use::required,
              "Durable confirmed byte offset. Only continue from this value."),
        field("sha256", &FsUploadOut::sha256, Use::required,
              "Expected whole-file SHA-256; a committed receipt confirms verification."),
        field("expires_at", &FsUploadOut::expires_at, Use::required,
              "Fixed expiry as Unix seconds."),
        field("chunk_max_bytes", &FsUploadOut::chunk_max_bytes, Use::required,
              "Maximum decoded bytes in a chunk."),
        field("receipt", &FsUploadOut::receipt, Use::optional,
              "Present only after verified publication.", Out::unless_empty),
    };
};

template <>
struct Record<FsUploadBegin> {
    static constexpr std::string_view name = "FsUploadBegin";
    static constexpr std::string_view description =
        "Reserve a new destination and bind the expected content to this caller.";
    // size is in decoded bytes: 256 * 1024 * 1024 = 268435456. The 32 hexadecimal characters of
    // transfer stand for 16 bytes, the 64 of sha256 for 32 bytes. mkdirs may be left out, unlike
    // the other four.
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadBegin::transfer, Use::required,
              "Client-generated id: 32 lowercase hexadecimal characters. Reuse only for this "
              "upload."),
        field("path", &FsUploadBegin::path, Use::required,
              "Destination on the machine. Existing files are never replaced."),
        field("size", &FsUploadBegin::size, Use::required,
              "Exact decoded byte count, at most 268435456 (256 MiB)."),
        field("sha256", &FsUploadBegin::sha256, Use::required,
              "Expected whole-file SHA-256: 64 lowercase hexadecimal characters."),
        field("mkdirs", &FsUploadBegin::mkdirs, Use::defaulted,
              "Create missing parent folders. Default: false."),
    };
};

template <>
struct Record<FsUploadChunk> {
    static constexpr std::string_view name = "FsUploadChunk";
    static constexpr std::string_view description =
        "Supply the next verified chunk, or reconcile an exact duplicate.";
    // The limit counts decoded bytes, so the text in data may be longer: a full chunk of 1048576
    // bytes becomes 1398104 Base64 characters with padding. sha256 here covers this chunk alone,
    // unlike the whole-file hash given to FsUploadBegin. A file of the largest size needs at least
    // 256 chunks.
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadChunk::transfer, Use::required, transfer_text),
        field("offset", &FsUploadChunk::offset, Use::required,
              "Start at the receiver-confirmed decoded byte offset."),
        field("data", &FsUploadChunk::data, Use::required,
              "Base64-encoded bytes, at most 1048576 (1 MiB) decoded. Produce them in code, not "
              "by hand."),
        field("sha256", &FsUploadChunk::sha256, Use::required,
              "SHA-256 of these decoded bytes: 64 lowercase hexadecimal characters."),
    };
};

template <>
struct Record<FsUploadStatus> {
    static constexpr std::string_view name = "FsUploadStatus";
    static constexpr std::string_view description =
        "Inspect an owned upload's durable offset or terminal receipt.";
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadStatus::transfer, Use::required, transfer_text),
    };
};

// Takes only the id, since path, size and hash were bound at the start; a commit can't redirect
// the upload or change what is expected of it.
template <>
struct Record<FsUploadCommit> {
    static constexpr std::string_view name = "FsUploadCommit";
    static constexpr std::string_view description =
        "Verify the complete file and publish it without replacing a destination.";
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadCommit::transfer, Use::required, transfer_text),
    };
};

template <>
struct Record<FsUploadAbort> {
    static constexpr std::string_view name = "FsUploadAbort";
    static constexpr std::string_view description =
        "Stop an unfinished upload and remove only its owned temporary data.";
    static inline auto const fields = std::tuple{
        field("transfer", &FsUploadAbort::transfer, Use::required, transfer_text),
    };
};

}  // namespace norvo_tools::detail

// Placed after the specialisations, which have to be declared before a use that would instantiate
// their templates. A record added above needs its own line here.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::file_upload::UploadState)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadBegin)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadChunk)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadStatus)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadCommit)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::file_upload::FsUploadAbort)
