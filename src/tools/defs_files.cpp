/*
 * Gives the file tools their facts and their JSON shape. The first part defines the static `tool`
 * member of the argument structs; the second specialises Choices and Record, where a table ties a
 * JSON key to a member pointer, a Use value and an optional description. The DEFINE lines come
 * last because a specialisation has to be declared before any use that would instantiate its
 * template. The tools are linked by SHA-256: stat, write and edit can return a hash, and a later
 * write or edit takes it as `expect_sha256` to detect a change made in between.
 */
#include "tools/defs.hpp"
#include "tools/detail/record.hpp"

namespace norvo_tools::defs {

using norvo_wire::Risk;

// The values are positional, so their order has to follow ToolFacts; two swapped strings would
// still compile. Adjacent literals are joined with nothing between them, which is why a piece ends
// in a space before its closing quote. The 256 KiB named here is the 262144 of Record<FsRead> (256
// * 1024), so change both together.
ToolFacts const FsRead::tool{
    "fs_read",
    "Read file",
    "Read a file as stored: text as text, other bytes as base64, 256 KiB per call by default. "
    "`truncated` means there is more: read on with offset. Paths holding keys and credentials "
    "are refused.",
    "0.0.1",
    30,
    false,
    Risk::Read};

// The text promises three outcomes. A path with no file is written without a hash, an existing
// file without a hash gives hash_required, and an existing file with a hash is replaced if the
// hash still fits. This keeps a caller from overwriting content it has not seen.
ToolFacts const FsWrite::tool{
    "fs_write",
    "Write file",
    "Create a file or replace it whole, atomically; text or base64, up to 8 MiB. Replacing one "
    "needs expect_sha256, or the answer is hash_required. Paths holding keys and credentials "
    "are refused.",
    "0.0.1",
    60,
    false,
    Risk::Write};

// Here the hash is not demanded, unlike in fs_write, because `old` already has to match the
// current text. With no occurrence, or with three and no replace_all, the file stays as it was and
// the count comes back in the error.
ToolFacts const FsEdit::tool{
    "fs_edit",
    "Edit file",
    "Replace exact text in a text file (up to 4 MiB), atomically: `old` must occur once, or set "
    "replace_all. Otherwise nothing changes and the error says how many times it occurs.",
    "0.0.1",
    60,
    false,
    Risk::Write};

// Hidden names are left out without a word in the answer, so this text is where a caller learns
// that a listing can be partial even when `truncated` is false.
ToolFacts const FsList::tool{
    "fs_list",
    "List folder",
    "List a folder: name, kind, size and change time of each entry, sorted by name. Hidden "
    "names only with hidden=true. Paths holding keys and credentials (~/.ssh, ~/.aws and the "
    "like) are refused.",
    "0.0.1",
    15,
    false,
    Risk::Read};

// A SHA-256 covers the whole content, so hash=true turns a cheap look at metadata into a full read
// of the file. It is therefore off unless asked for.
ToolFacts const FsStat::tool{
    "fs_stat",
    "File info",
    "Facts about a file or folder without reading it: kind, size, times, mode, writable, "
    "symlink target. hash=true adds its SHA-256 for expect_sha256. Paths holding keys and "
    "credentials are refused.",
    "0.0.1",
    30,
    false,
    Risk::Read};

// With neither a name nor a content given, the defaults match every name, so the call lists what
// lies under the root up to its bounds. The 20 s stated here appears again in Record<FsSearchOut>
// and has to stay equal to it.
ToolFacts const FsSearch::tool{
    "fs_search",
    "Search files",
    "Find files under a folder by name pattern (`*`, `?`) and/or plain text inside them: "
    "paths, and with content the first matching line. Bounded by depth, match count and 20 s.",
    "0.0.1",
    30,
    false,
    Risk::Read};

// A tool has one risk level for all its calls. It is Destructive, although the default only moves
// things to the trash, because the same tool also accepts permanent=true.
ToolFacts const FsDelete::tool{
    "fs_delete",
    "Delete file",
    "Move a file or folder to the user's trash, where the owner can restore it; a non-empty "
    "one needs recursive=true. permanent=true cannot be undone. Home, the roots and credential "
    "paths are refused.",
    "0.0.1",
    120,
    false,
    Risk::Destructive};

}  // namespace norvo_tools::defs

namespace norvo_tools::detail {

using namespace norvo_tools::defs;

template <>
struct Choices<Encoding> {
    static constexpr std::string_view name = "Encoding";
    static constexpr std::string_view description = "";
    // The entries carry names but no enumerators, so position is the link to the enum: utf8 first,
    // base64 second. Reordering one side alone would label base64 data as text.
    static constexpr Choice values[] = {{"utf8"}, {"base64"}};
};

template <>
struct Choices<EntryKind> {
    static constexpr std::string_view name = "EntryKind";
    static constexpr std::string_view description = "";
    // Same order as EntryKind. These strings are what callers see in `kind`, so renaming one
    // changes the JSON even if the enum stays as it is.
    static constexpr Choice values[] = {{"file"}, {"dir"}, {"symlink"}, {"other"}};
};

// Shows the pattern of the argument records: what a caller must send is Use::required, and what it
// may leave out is Use::defaulted with the default told in the text. Result records use
// Use::optional instead for values that may be absent.
template <>
struct Record<FsRead> {
    static constexpr std::string_view name = "FsRead";
    static constexpr std::string_view description = "";
    // A tuple and not an array, since each field keeps the type of its own member pointer and
    // those types differ. `inline` allows the definition to stand inside the class.
    static inline auto const fields = std::tuple{
        field("path", &FsRead::path, Use::required,
              "File on the machine. Absolute, or relative to the user's home folder; `~` is the "
              "home."),
        field("offset", &FsRead::offset, Use::defaulted, "Start at this byte (default 0)."),
        field("max_bytes", &FsRead::max_bytes, Use::defaulted,
              "Read at most this many bytes (default 262144, at most 4194304)."),
    };
};

// `size` is the whole file while `data` is one piece of it. For a file of 600000 bytes read in
// full default pieces, the offsets are 0, 262144 and 524288; the last piece holds 75712 bytes and
// has `truncated` false.
template <>
struct Record<FsReadOut> {
    static constexpr std::string_view name = "FsReadOut";
    static constexpr std::string_view description = "";
    // Fields whose meaning is plain pass no text, as the description argument of `field` can be
    // left out.
    static inline auto const fields = std::tuple{
        field("path", &FsReadOut::path, Use::required, "The file, resolved to an absolute path."),
        field("size", &FsReadOut::size, Use::required, "The file's whole size in bytes."),
        field("offset", &FsReadOut::offset, Use::required),
        field("encoding", &FsReadOut::encoding, Use::required,
              "`utf8` when `data` is the text itself, `base64` when the bytes are not valid "
              "UTF-8."),
        field("data", &FsReadOut::data, Use::required),
        field("truncated", &FsReadOut::truncated, Use::required,
              "The file goes on after what was returned; read again with a larger offset."),
    };
};

// The `\n` inside some texts belongs to the string that is published, unlike the breaks between
// literals, which vanish when they are joined. Keep them apart when rewrapping these lines.
template <>
struct Record<FsWrite> {
    static constexpr std::string_view name = "FsWrite";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsWrite::path, Use::required,
              "File on the machine. Absolute, or relative to the user's home folder. An existing "
              "file\nkeeps its permissions."),
        field("data", &FsWrite::data, Use::required, "The whole new content."),
        field("encoding", &FsWrite::encoding, Use::defaulted,
              "How `data` is written: `utf8` (default) or `base64`."),
        field("create_only", &FsWrite::create_only, Use::defaulted,
              "Refuse when the file already exists."),
        field("expect_sha256", &FsWrite::expect_sha256, Use::defaulted,
              "The file's SHA-256 from `fs_stat` with hash=true, or as the last `fs_write` or "
              "`fs_edit` of it\nreturned. Required to replace an existing file; the write is "
              "refused when the file changed since or does not exist."),
        field("mkdirs", &FsWrite::mkdirs, Use::defaulted, "Create missing parent folders."),
    };
};

// `size` counts the bytes in the file, so eight base64 characters without padding give 6. `sha256`
// can go straight into the next write or edit of the same file, with no fs_stat in between.
template <>
struct Record<FsWriteOut> {
    static constexpr std::string_view name = "FsWriteOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsWriteOut::path, Use::required, "The file, as an absolute path."),
        field("size", &FsWriteOut::size, Use::required, "Bytes written."),
        field("sha256", &FsWriteOut::sha256, Use::required, "SHA-256 of the new content."),
        field("created", &FsWriteOut::created, Use::required, "The file did not exist before."),
    };
};

// The key `new` is bound to the member `replacement`; the string decides the JSON and the pointer
// decides the storage. For a file holding `a b a`, replacing `a` is refused, but with
// `replace_all` it succeeds and reports 2. `new` must be sent even to delete text, as an empty
// string.
template <>
struct Record<FsEdit> {
    static constexpr std::string_view name = "FsEdit";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsEdit::path, Use::required,
              "Text file on the machine. Absolute, or relative to the user's home folder."),
        field("old", &FsEdit::old, Use::required,
              "The exact text to replace, whitespace included; no regular expressions, no fuzzy "
              "matching.\nMust occur once, unless `replace_all`."),
        field("new", &FsEdit::replacement, Use::required, "What replaces it."),
        field("replace_all", &FsEdit::replace_all, Use::defaulted,
              "Replace every occurrence instead of exactly one."),
        field("expect_sha256", &FsEdit::expect_sha256, Use::defaulted,
              "Refuse unless the file's SHA-256 is this: from `fs_stat` with hash=true, or the "
              "sha256 the\nlast write of it returned."),
    };
};

// The hash is that of the file after the edit, so a series of edits can be chained by passing it
// on each time; the hash from before the edit no longer fits.
template <>
struct Record<FsEditOut> {
    static constexpr std::string_view name = "FsEditOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsEditOut::path, Use::required),
        field("replaced", &FsEditOut::replaced, Use::required, "Occurrences replaced."),
        field("size", &FsEditOut::size, Use::required),
        field("sha256", &FsEditOut::sha256, Use::required, "SHA-256 of the new content."),
    };
};

// Sorting comes before the cut, so a limited listing is the start of the full one: with names c,
// a, b and a limit of 2 the answer is a, b.
template <>
struct Record<FsList> {
    static constexpr std::string_view name = "FsList";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsList::path, Use::required,
              "Folder on the machine. Absolute, or relative to the user's home folder; `~` is "
              "the home."),
        field("hidden", &FsList::hidden, Use::defaulted, "Include names starting with a dot."),
        field("limit", &FsList::limit, Use::defaulted,
              "At most this many entries (default 500, at most 5000), sorted by name."),
    };
};

// The request has no offset to continue from. When `truncated` is true, the way to see more is a
// higher `limit`, up to its maximum.
template <>
struct Record<FsListOut> {
    static constexpr std::string_view name = "FsListOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsListOut::path, Use::required, "The folder, resolved to an absolute path."),
        field("entries", &FsListOut::entries, Use::required),
        field("truncated", &FsListOut::truncated, Use::required,
              "More entries exist than were returned."),
    };
};

// A size of 0 can mean a folder or an empty file, so read `kind` before drawing a conclusion from
// it.
template <>
struct Record<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("name", &Entry::name, Use::required),
        field("kind", &Entry::kind, Use::required),
        field("size", &Entry::size, Use::required, "Bytes; 0 for folders."),
        field("modified", &Entry::modified, Use::optional, "Unix seconds."),
    };
};

// The size cap for hashing depends on the program on the machine, so the same request can give a
// hash on one host and not on another.
template <>
struct Record<FsStat> {
    static constexpr std::string_view name = "FsStat";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsStat::path, Use::required,
              "File or folder on the machine. Absolute, or relative to the user's home folder."),
        field("hash", &FsStat::hash, Use::defaulted,
              "Also return the file's SHA-256: up to 64 MiB on program 0.1.16,\nor 256 MiB from "
              "program 0.1.18. Pass it as `expect_sha256` to\n`fs_write` or `fs_edit` to refuse "
              "a write when the file changed in between."),
    };
};

// `mode` is a string so that its octal digits are not taken for a decimal number. In `644` the
// owner has 4 + 2, read and write, and the group and others have 4, read.
template <>
struct Record<FsStatOut> {
    static constexpr std::string_view name = "FsStatOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsStatOut::path, Use::required,
              "Resolved absolute path (symlinks followed)."),
        field("kind", &FsStatOut::kind, Use::required),
        field("size", &FsStatOut::size, Use::required, "Bytes; 0 for folders."),
        field("modified", &FsStatOut::modified, Use::optional, "Unix seconds."),
        field("created", &FsStatOut::created, Use::optional,
              "Unix seconds, where the file system keeps it."),
        field("mode", &FsStatOut::mode, Use::optional,
              "Permission bits in octal, for example `644`."),
        field("writable", &FsStatOut::writable, Use::required,
              "Whether the user the machine program runs as may write it."),
        field("link_target", &FsStatOut::link_target, Use::optional,
              "When `path` itself is a symlink: where it points."),
        field("sha256", &FsStatOut::sha256, Use::optional,
              "Lower-case hex when `hash` was asked: files up to 64 MiB on program 0.1.16,\nor "
              "256 MiB from program 0.1.18."),
    };
};

template <>
struct Record<FsSearch> {
    static constexpr std::string_view name = "FsSearch";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("root", &FsSearch::root, Use::required,
              "Folder to search under. Absolute, or relative to the user's home folder. Symlinks "
              "are not\nfollowed; folders holding keys and credentials are skipped."),
        field("name", &FsSearch::name, Use::defaulted,
              "File name pattern with `*` and `?`, matched against the name only, for example "
              "`*.rs`.\nDefault: every name."),
        field("content", &FsSearch::content, Use::defaulted,
              "Text to find inside files (plain text, not a regular expression). Files over 4 "
              "MiB and\nfiles that are not text are skipped. Default: match by name only."),
        field("ignore_case", &FsSearch::ignore_case, Use::defaulted,
              "Compare `name` and `content` ignoring letter case."),
        field("hidden", &FsSearch::hidden, Use::defaulted,
              "Also enter and match names starting with a dot."),
        field("max_depth", &FsSearch::max_depth, Use::defaulted,
              "Folder levels below `root` to enter (default 12, at most 64)."),
        field("limit", &FsSearch::limit, Use::defaulted,
              "At most this many matches (default 200, at most 2000)."),
    };
};

// One flag stands for three reasons and does not say which applied. An empty `matches` proves that
// nothing is there only within the searched files, and not at all when `truncated` is true.
template <>
struct Record<FsSearchOut> {
    static constexpr std::string_view name = "FsSearchOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("root", &FsSearchOut::root, Use::required, "The root, resolved to an absolute path."),
        field("matches", &FsSearchOut::matches, Use::required),
        field("truncated", &FsSearchOut::truncated, Use::required,
              "Stopped early: the limit, the time cap (20 s) or the file count cap was reached."),
        field("scanned", &FsSearchOut::scanned, Use::required, "Files looked at."),
    };
};

template <>
struct Record<SearchMatch> {
    static constexpr std::string_view name = "SearchMatch";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &SearchMatch::path, Use::required, "Absolute path."),
        field("kind", &SearchMatch::kind, Use::required),
        field("size", &SearchMatch::size, Use::required),
        field("line", &SearchMatch::line, Use::optional,
              "With `content`: the first matching line's number, from 1."),
        field("text", &SearchMatch::text, Use::optional,
              "With `content`: that line, cut to 300 characters."),
    };
};

// The two flags are independent. A folder with content needs `recursive` whether it goes to the
// trash or is removed for good, and `permanent` does not imply it.
template <>
struct Record<FsDelete> {
    static constexpr std::string_view name = "FsDelete";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsDelete::path, Use::required,
              "File or folder on the machine. Absolute, or relative to the user's home folder. "
              "The home\nfolder, the file system root and the machine's allowed roots themselves "
              "are refused."),
        field("recursive", &FsDelete::recursive, Use::defaulted,
              "Allow a folder that is not empty."),
        field("permanent", &FsDelete::permanent, Use::defaulted,
              "Remove for good instead of moving to the trash (macOS ~/.Trash, Linux the "
              "freedesktop\ntrash). Only where the trash cannot take it."),
    };
};

// `trashed_to` is the one sign in the answer of which way the entry went, so it must not be filled
// in for a permanent removal.
template <>
struct Record<FsDeleteOut> {
    static constexpr std::string_view name = "FsDeleteOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &FsDeleteOut::path, Use::required),
        field("trashed_to", &FsDeleteOut::trashed_to, Use::optional,
              "Where it went in the trash; absent when removed for good."),
    };
};

}  // namespace norvo_tools::detail

// One line for each Choices or Record specialisation above. A new file tool needs its structs and
// macro lines in the header, a `tool` definition, a Record for arguments and result, and its lines
// here.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::defs::Encoding)
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::defs::EntryKind)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsRead)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsReadOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsWrite)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsWriteOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsEdit)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsEditOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::Entry)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsList)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsListOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsStat)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsStatOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::SearchMatch)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsSearch)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsSearchOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsDelete)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::FsDeleteOut)
