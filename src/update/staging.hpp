#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "update/artifact_target.hpp"
#include "update/file_system.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// A readable byte stream.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    /// Up to buf.size() bytes; 0 at the end.
    virtual norvo_platform::sys::Result<std::size_t> read(std::span<std::byte> buf) = 0;
};

/// Reads an open descriptor.
class FdReader final : public ByteReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}

    norvo_platform::sys::Result<std::size_t> read(std::span<std::byte> buf) override;

private:
    int fd_;
};

/// A staged file with its digest and length.
struct StagedArtifact {
    std::filesystem::path path;
    std::string component;
    std::string version;
    std::string digest;  // 64 lowercase hexadecimal digits
    std::uint64_t length = 0;
};

struct ArtifactVerification {
    std::string digest;
    std::uint64_t length = 0;
};

/// Where staged artifacts live: `staging` under the root.
struct StagingLayout {
    std::filesystem::path root;

    /// root/staging/{component}-{version}, both checked as path segments.
    UpdateResult<std::filesystem::path> generation_path(std::string_view component,
                                                        std::string_view version) const;
};

class ArtifactStager {
public:
    explicit ArtifactStager(StagingLayout layout, FileSystem const& fs = real_file_system())
        : layout_(std::move(layout)), fs_(&fs) {}

    /// Stages the stream as the target's file: a private temporary file (0600) is written,
    /// flushed, measured and hashed, and only once it matches the target made 0755 and renamed
    /// into place, and its folder flushed. A matching file already there (regular, ours, not
    /// writable by others) is returned without reading the stream; another one is replaced.
    UpdateResult<StagedArtifact> stage_reader_for_transaction(ArtifactTarget const& target,
                                                              std::string_view transaction_id,
                                                              ByteReader& reader) const;

private:
    StagingLayout layout_;
    FileSystem const* fs_;
};

/// Reads the file at `path` whole and proves its length and digest against the target.
UpdateResult<ArtifactVerification> verify_artifact(std::filesystem::path const& path,
                                                   ArtifactTarget const& target,
                                                   FileSystem const& fs = real_file_system());

/// The same proof of an open descriptor; failures name `path`.
UpdateResult<ArtifactVerification> verify_descriptor(int fd, std::filesystem::path const& path,
                                                     ArtifactTarget const& target,
                                                     FileSystem const& fs = real_file_system());

/// The path with the final name's extension (after its last dot that is not the first
/// character) replaced by `extension`, or `extension` appended after a dot when there is none.
std::filesystem::path with_extension(std::filesystem::path const& path, std::string_view extension);

}  // namespace norvo_update
