/*
 * Proves artifacts against their manifest target and puts them under the layout's staging folder.
 * The target is validated first, because its component and version become the final path. The
 * stager then tries to reuse a file already at that path, and otherwise copies the stream into a
 * temporary in the same folder, counting and hashing each piece as it passes. Both ways end in the
 * same length and digest comparison. The final name is taken by a rename after that proof, so it
 * is not given to a stream that was cut short or did not match.
 */
#include "update/staging.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>
#include <vector>

#include "update/digest.hpp"
#include "update/path_segment.hpp"

namespace norvo_update {

namespace {

UpdateError manifest(std::string text) {
    return UpdateError::of(UpdateError::Kind::Manifest, std::move(text));
}

UpdateError staging(std::string text) {
    return UpdateError::of(UpdateError::Kind::Staging, std::move(text));
}

UpdateError length_mismatch(std::filesystem::path const& path, std::uint64_t expected,
                            std::uint64_t actual) {
    UpdateError e(UpdateError::Kind::LengthMismatch);
    e.path = path;
    e.expected_length = expected;
    e.actual_length = actual;
    return e;
}

UpdateError digest_mismatch(std::filesystem::path const& path, std::string expected,
                            std::string actual) {
    UpdateError e(UpdateError::Kind::DigestMismatch);
    e.path = path;
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
}

// Adds a piece to the count, or fails when the count would pass 2^64 - 1.
UpdateResult<void> count_bytes(std::uint64_t& count, std::size_t n) {
    // Subtracting keeps the test itself from wrapping, as count + n could. With count at 2^64 - 3
    // the room left is 2, so a piece of 2 passes and a piece of 3 is refused.
    if (n > std::numeric_limits<std::uint64_t>::max() - count) {
        return std::unexpected(
            UpdateError::of(UpdateError::Kind::Verification, "artifact length overflow"));
    }
    count += n;
    return {};
}

// Compares the length before the digest, so a truncated or overlong artifact is reported as a
// length mismatch with both numbers, although its digest would differ as well.
UpdateResult<ArtifactVerification> prove(std::filesystem::path const& path,
                                         ArtifactTarget const& target, std::string digest,
                                         std::uint64_t count) {
    if (count != target.length) {
        return std::unexpected(length_mismatch(path, target.length, count));
    }
    if (!same_digest(digest, target.sha256)) {
        return std::unexpected(digest_mismatch(path, target.sha256, std::move(digest)));
    }
    // The digest handed back is the one computed from the bytes, not the text of the target.
    return ArtifactVerification{std::move(digest), count};
}

}  // namespace

// Does a single read and passes its count on, so callers must expect short pieces and loop until
// 0. The descriptor is borrowed: nothing in the class closes it.
norvo_platform::sys::Result<std::size_t> FdReader::read(std::span<std::byte> buf) {
    return norvo_platform::sys::read(fd_, buf);
}

// The index serves just to name the target in messages, as in "targets[0].url"; it selects
// nothing.
UpdateResult<void> ArtifactTarget::validate(std::uint64_t index) const {
    // The url must stay last: the segment check below takes the first five entries, and a url with
    // its slashes would fail it.
    std::pair<char const*, std::string const*> const texts[] = {
        {"component", &component}, {"platform", &platform}, {"architecture", &architecture},
        {"format", &format},       {"version", &version},   {"url", &url}};
    for (auto [name, value] : texts) {
        if (!not_blank(*value)) {
            return std::unexpected(
                manifest(fmt::format("targets[{}].{} must not be empty", index, name)));
        }
    }
    if (length == 0) {
        return std::unexpected(
            manifest(fmt::format("targets[{}].length must be greater than zero", index)));
    }
    if (!is_hex_digest(sha256)) {
        return std::unexpected(manifest(
            fmt::format("targets[{}].sha256 must be a 64-character hexadecimal digest", index)));
    }
    for (auto [name, value] : std::span(texts).first(5)) {
        if (auto ok = validate_segment(fmt::format("targets[{}].{}", index, name), *value); !ok) {
            return std::unexpected(UpdateError(ok.error()));
        }
    }
    if (url.size() < 8 || !url.starts_with("https://") || has_control(url)) {
        return std::unexpected(manifest(
            fmt::format("targets[{}].url must be an https URL without control characters", index)));
    }
    return {};
}

// The last dot decides, wherever it stands: "machine-1.4.0" with "tmp-t1" gives
// "machine-1.4.tmp-t1", and ".profile" with "bak" gives ".profile.bak". The parent folder is kept,
// which the stager's rename relies on.
std::filesystem::path with_extension(std::filesystem::path const& path,
                                     std::string_view extension) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot);
    }
    name += '.';
    name += extension;
    return path.parent_path() / name;
}

UpdateResult<std::filesystem::path> StagingLayout::generation_path(std::string_view component,
                                                                   std::string_view version) const {
    // Both parts are checked before they are joined, since a slash in either would add a folder
    // level to the path.
    if (auto ok = validate_segment("component", component); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    if (auto ok = validate_segment("version", version); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    return root / "staging" / fmt::format("{}-{}", component, version);
}

// Hashes and counts piece by piece, so memory use stays at one buffer whatever the file's size.
// Nothing here rewinds the descriptor: pass one that has not been read from.
UpdateResult<ArtifactVerification> verify_descriptor(int fd, std::filesystem::path const& path,
                                                     ArtifactTarget const& target,
                                                     FileSystem const& fs) {
    Sha256 hash;
    std::uint64_t count = 0;
    std::vector<std::byte> buf(piece_bytes);
    for (;;) {
        auto n = fs.read(fd, buf);
        if (!n) {
            return std::unexpected(io_error(path, n.error()));
        }
        // An empty file arrives here at once with a count of 0, which cannot match a validated
        // target, whose length is above zero.
        if (*n == 0) {
            break;
        }
        NORVO_TRY(count_bytes(count, *n));
        hash.update(std::span(buf.data(), *n));
    }
    return prove(path, target, hash.finish_hex(), count);
}

// Opens with the default flags. The stager's reuse check needs stricter ones and a look at the
// owner, so it opens the file itself and calls verify_descriptor.
UpdateResult<ArtifactVerification> verify_artifact(std::filesystem::path const& path,
                                                   ArtifactTarget const& target,
                                                   FileSystem const& fs) {
    auto fd = fs.open_read(path);
    if (!fd) {
        return std::unexpected(io_error(path, fd.error()));
    }
    return verify_descriptor(fd->get(), path, target, fs);
}

UpdateResult<StagedArtifact> ArtifactStager::stage_reader_for_transaction(
    ArtifactTarget const& target, std::string_view transaction_id, ByteReader& reader) const {
    FileSystem const& fs = *fs_;
    NORVO_TRY(target.validate(0));
    // The id becomes part of the temporary's name, so it is held to the same segment rules as the
    // component and version.
    if (auto ok = validate_segment("transaction_id", transaction_id); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    auto path = NORVO_TRY(layout_.generation_path(target.component, target.version));
    auto staged = [&](ArtifactVerification v) {
        return StagedArtifact{path, target.component, target.version, std::move(v.digest),
                              v.length};
    };

    // A file already there is reused only when it is a regular file of ours that no one else
    // can change, proven through the descriptor that was checked.
    if (auto st = fs.lstat(path)) {
        // lstat does not follow links, so a symbolic link at the final name is refused here
        // instead of being replaced.
        if (!S_ISREG(st->st_mode)) {
            return std::unexpected(
                staging(fmt::format("staging target is not a regular file: {}", path.string())));
        }
        // Stays empty when the open, the owner and mode test or the proof fails. None of these is
        // an error: the old file is then removed and staged anew.
        std::optional<ArtifactVerification> reused;
        // The name may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile,
        // and O_NONBLOCK keeps the open from waiting on a FIFO.
        if (auto fd = fs.open_read(path, O_NOFOLLOW | O_NONBLOCK)) {
            auto fst = fs.fstat(fd->get());
            // The mask 022 holds the write bits of group and others: 0755 leaves 0 and passes,
            // 0775 leaves 020 and fails.
            if (fst && S_ISREG(fst->st_mode) && fst->st_uid == ::geteuid() &&
                (fst->st_mode & 022) == 0) {
                if (auto v = verify_descriptor(fd->get(), path, target, fs)) {
                    reused = std::move(*v);
                }
            }
        }
        if (reused) {
            return staged(std::move(*reused));
        }
        // ENOENT means the file went away by itself, which leaves the name free just the same.
        if (auto r = fs.unlink(path); !r && r.error().code != ENOENT) {
            return std::unexpected(io_error(path, r.error()));
        }
    }

    auto folder = path.parent_path();
    if (folder.empty()) {
        return std::unexpected(staging("staging target must have a parent directory"));
    }
    if (auto r = fs.mkdir_all(folder, 0777); !r) {
        return std::unexpected(io_error(folder, r.error()));
    }
    auto temporary = with_extension(path, fmt::format("tmp-{}", transaction_id));

    // A lambda, so that each early return inside it reaches the one clean-up of the temporary
    // below.
    auto copy = [&]() -> UpdateResult<ArtifactVerification> {
        auto fd = fs.create_new(temporary, 0600);
        if (!fd) {
            return std::unexpected(io_error(temporary, fd.error()));
        }
        Sha256 hash;
        std::uint64_t count = 0;
        std::vector<std::byte> buf(piece_bytes);
        for (;;) {
            auto n = reader.read(buf);
            if (!n) {
                return std::unexpected(io_error(temporary, n.error()));
            }
            if (*n == 0) {
                break;
            }
            if (auto w = fs.write_all(fd->get(), std::span(buf.data(), *n)); !w) {
                return std::unexpected(io_error(temporary, w.error()));
            }
            NORVO_TRY(count_bytes(count, *n));
            hash.update(std::span(buf.data(), *n));
        }
        // Flushed before the rename, so that after a crash the final name does not stand for data
        // that never reached the disk.
        if (auto r = fs.full_fsync(fd->get()); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        auto proof = NORVO_TRY(prove(temporary, target, hash.finish_hex(), count));
        // Runnable only once proven.
        if (auto r = fs.fchmod(fd->get(), 0755); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        if (auto r = fs.rename(temporary, path); !r) {
            return std::unexpected(io_error(path, r.error()));
        }
        return proof;
    };
    auto proof = copy();
    if (!proof) {
        (void)fs.unlink(temporary);
        return std::unexpected(std::move(proof).error());
    }
    // Makes the rename itself durable. A failure is returned although the proven file is already
    // in place, where a later call can find it and reuse it.
    NORVO_TRY(sync_parent(path, fs));
    return staged(std::move(*proof));
}

}  // namespace norvo_update
