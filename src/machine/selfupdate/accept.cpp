/*
 * Decides whether a signed release may be installed, then brings its artifact to disk.
 * `accept_stage` reads release.json from a folder and hands it to `accept_with`, which verifies
 * the signature, compares versions with the installed one and the last one recorded, and picks the
 * artifacts for this platform. `fetch_checked` copies or downloads one artifact into a
 * `StagedFile`, which deletes itself unless size and checksum match. `record_accepted` raises the
 * stored metadata version that later checks read through `last_accepted`. `cannot_install`
 * separately tells whether the program's location rules out an update.
 */
#include "machine/selfupdate/accept.hpp"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <vector>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "machine/https/https_client.hpp"
#include "machine/selfupdate/files.hpp"
#include "machine/selfupdate/state.hpp"
#include "platform/own_file.hpp"
#include "update/digest.hpp"

namespace norvo_machine::selfupdate {

namespace release = norvo_update::release;

namespace {

// 256 × 1024 × 1024 bytes. It caps downloads only; a staged file is bounded by the release's own
// size.
constexpr std::size_t body_limit = 268435456;

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

// Decodes 64 hex digits of either case into 32 bytes and requires them to be a point on the curve.
// The pair "3f" becomes 3 × 16 + 15 = 63.
std::expected<release::ReleaseKeys::PublicKey, std::string> decode_key(std::string const& text) {
    if (text.size() != 64) {
        return std::unexpected(fmt::format("expected {} hexadecimal characters", 64));
    }
    release::ReleaseKeys::PublicKey key{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto high = hex_digit(text[2 * i]);
        auto low = hex_digit(text[2 * i + 1]);
        if (!high || !low) {
            // Reports the first bad character of the pair: "g1" names 0x67, the code of 'g', and
            // "1g" names the same byte from the second place.
            auto const bad = static_cast<unsigned char>(high ? text[2 * i + 1] : text[2 * i]);
            return std::unexpected(fmt::format("invalid hexadecimal byte 0x{:02x}", bad));
        }
        key[i] = static_cast<std::uint8_t>(*high * 16 + *low);
    }
    if (!release::detail::is_curve_point(key)) {
        return std::unexpected("signature error");
    }
    return key;
}

AcceptError other(std::string text) { return AcceptError{std::nullopt, std::move(text)}; }

}  // namespace

// An error holds either a release error or a plain sentence in `other`, and the release error wins
// when it is set.
std::string AcceptError::message() const { return release ? release->message() : other; }

// Gathers what `accept_with` needs from the running program: the product's built-in keys, the
// installed version and the system clock.
AcceptContext AcceptContext::program() {
    AcceptContext context;
    context.keys = norvo_product::PRODUCT->release.keys;
    context.installed = selfupdate::installed();
    context.now = [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    };
    return context;
}

std::expected<release::ReleaseKeys, std::string> release_keys(
    std::vector<norvo_product::ReleaseKey> const& keys) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& key : keys) {
        // Decoded here only so that a bad key is reported with its id; the result is dropped and
        // `from_hex` decodes the text again. The first bad key fails the whole set instead of
        // being skipped.
        if (auto decoded = decode_key(key.ed25519); !decoded) {
            return std::unexpected(fmt::format(
                "release keys: {}", release::ReleaseError::key(key.id, decoded.error()).message()));
        }
        pairs.emplace_back(key.id, key.ed25519);
    }
    auto built = release::ReleaseKeys::from_hex(pairs);
    if (!built) {
        return std::unexpected(fmt::format("release keys: {}", built.error().message()));
    }
    return std::move(*built);
}

std::expected<Accepted, AcceptError> accept_with(std::filesystem::path const& config,
                                                 std::string bytes, std::string const& platform,
                                                 std::string const& architecture, bool again,
                                                 AcceptContext const& context) {
    auto keys = release_keys(context.keys);
    if (!keys) {
        return std::unexpected(other(keys.error()));
    }
    // Nothing from the release is used until its signature has been verified, and this runs on the
    // exact bytes that are kept in the result.
    auto verified = keys->verify(bytes);
    if (!verified) {
        return std::unexpected(AcceptError{verified.error(), {}});
    }
    auto const now = context.now ? context.now() : release::Instant{};
    auto last = last_accepted(config);
    // An unreadable record stops the acceptance. Treating it as 0 would drop the protection
    // against going back to older metadata.
    if (!last) {
        return std::unexpected(other(last.error()));
    }
    release::CheckContext check{context.installed, context.installed, *last, now};
    if (auto checked = verified->release.check(check); !checked) {
        auto const& e = checked.error();
        // With `again` set, one refusal is forgiven: "not newer" where the version named is the
        // installed one, which allows a reinstall. With 1.4.0 installed, a release of 1.4.0 passes
        // and 1.3.0 is still refused.
        bool const same_again = again && e.kind == release::ReleaseError::Kind::NotNewer &&
                                e.first == context.installed;
        if (!same_again) {
            return std::unexpected(AcceptError{e, {}});
        }
    }
    auto machine = verified->release.update_for("machine", platform, architecture);
    if (!machine) {
        return std::unexpected(AcceptError{machine.error(), {}});
    }
    // The machine program must be a single file, and a missing or differently packed one fails the
    // acceptance.
    if ((*machine)->format != "single-file") {
        return std::unexpected(other(fmt::format("release artifact {} is {}, not single-file",
                                                 (*machine)->id, (*machine)->format)));
    }
    Accepted accepted;
    accepted.machine = **machine;
    // The app is optional. If the release has none for this platform, or not as an app-zip,
    // `accepted.app` is left unset and the acceptance still succeeds.
    if (auto app = verified->release.update_for("app", platform, architecture);
        app && (*app)->format == "app-zip") {
        accepted.app = **app;
    }
    accepted.bytes = std::move(bytes);
    accepted.config = config;
    accepted.key_id = verified->key_id;
    // Moved last, because the lookups and copies above still read from `verified->release`.
    accepted.release = std::move(verified->release);
    return accepted;
}

std::expected<Accepted, std::string> accept_stage(std::filesystem::path const& config,
                                                  std::filesystem::path const& stage, bool again,
                                                  std::string const& platform,
                                                  std::string const& architecture,
                                                  AcceptContext const& context) {
    auto const path = stage / "release.json";
    // Read without waiting on what is there: a FIFO or a folder in its place is named.
    auto read = norvo_platform::read_regular_file(path);
    // An absent file comes back as a successful read with no content. It is turned into ENOENT
    // here so that both cases give the same kind of message.
    if (!read || !*read) {
        auto const e =
            read ? norvo_platform::ReadError{.path = path, .code = ENOENT} : read.error();
        return std::unexpected("read " + e.message());
    }
    auto accepted = accept_with(config, std::move(**read), platform, architecture, again, context);
    if (!accepted) {
        return std::unexpected(accepted.error().message());
    }
    // `accept_with` does not know where the bytes came from, so the folder is added here.
    accepted->stage = stage;
    return std::move(*accepted);
}

std::expected<std::uint64_t, std::string> last_accepted(std::filesystem::path const& config) {
    auto const path = record::updates_dir(config) / "release-accepted.json";
    auto read = record::read_file(path);
    if (!read) {
        return std::unexpected(read.error());
    }
    // No record means nothing has been accepted yet, and 0 lets a first release through. A record
    // that exists but cannot be understood is an error instead.
    if (!*read) {
        return 0;
    }
    auto parsed = norvo_json::parse(**read);
    if (!parsed) {
        return std::unexpected(fmt::format("read {}: {}", path.string(), parsed.error().text));
    }
    if (auto const* object = parsed->if_object()) {
        if (auto const* value = object->if_contains("metadata_version")) {
            // The parser may hold an integer as unsigned or signed, so both are accepted. A
            // negative number, a fraction or a string falls through to the error at the end.
            if (value->is_uint64()) {
                return value->get_uint64();
            }
            if (value->is_int64() && value->get_int64() >= 0) {
                return static_cast<std::uint64_t>(value->get_int64());
            }
        }
    }
    return std::unexpected(fmt::format("{}: no metadata_version", path.string()));
}

std::expected<void, std::string> record_accepted(std::filesystem::path const& config,
                                                 std::uint64_t metadata_version,
                                                 norvo_update::FileSystem const& fs) {
    auto last = last_accepted(config);
    if (!last) {
        return std::unexpected(last.error());
    }
    // The record only goes up. With 7 stored, recording 7 or 5 writes nothing and succeeds, while
    // 8 replaces the file with {"metadata_version":8}.
    if (metadata_version <= *last) {
        return {};
    }
    return files::replace(record::updates_dir(config) / "release-accepted.json",
                          fmt::format("{{\"metadata_version\":{}}}", metadata_version), true, fs);
}

namespace {

// The staged file as it is written: counted, hashed, removed unless kept.
class StagedFile {
public:
    StagedFile(std::filesystem::path path, norvo_update::FileSystem const& fs)
        : path_(std::move(path)), fs_(fs) {}

    // Covers each early return in `fetch_checked`, and also a coroutine destroyed while it waits
    // for the network: until `finish` succeeds, the partial file is removed.
    ~StagedFile() {
        if (!kept_) {
            fd_ = {};
            (void)fs_.unlink(path_);
        }
    }

    std::expected<void, std::string> create() {
        (void)fs_.unlink(path_);
        // The unlink clears a leftover from an earlier run. Its result is ignored because a
        // missing file is fine, and a file that could not be removed makes this exclusive create
        // fail. Mode 0600 keeps the file private and not executable until `finish` sets the real
        // mode.
        auto fd = fs_.create_new(path_, 0600);
        if (!fd) {
            return std::unexpected(
                fmt::format("write {}: {}", path_.string(), fd.error().message()));
        }
        fd_ = std::move(*fd);
        return {};
    }

    // Takes at most `limit` bytes in all; a piece beyond it stops the write. Pieces are
    // gathered and written (and hashed) a megabyte at a time.
    std::expected<void, std::string> take(std::span<std::uint8_t const> piece,
                                          std::uint64_t limit) {
        // The inner `min` keeps the unsigned subtraction from wrapping once the count has reached
        // the limit; `room` is then 0.
        auto const room = limit - std::min(limit, count_);
        auto const used = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
        // Counted before the write, so after an error a count below the limit means that writing
        // failed, not that the input was too long. `fetch_checked` depends on this.
        count_ += used;
        // Only allowed while nothing is held, otherwise this piece would overtake earlier bytes in
        // both the file and the hash.
        bool const direct = held_ == 0 && used >= buffer_.size() / 2;
        if (direct) {
            // A large piece goes out as it is.
            auto const bytes = std::as_bytes(piece.first(used));
            if (auto w = fs_.write_all(fd_.get(), bytes); !w) {
                return std::unexpected(
                    fmt::format("write {}: {}", path_.string(), w.error().message()));
            }
            hash_.update(bytes);
        }
        // Starts at `used`, and so does nothing, when the piece was written directly. Otherwise,
        // with 300,000 bytes held, a piece of 900,000 first adds 748,576 to fill the 1,048,576
        // byte buffer, flushes it, and leaves 151,424 held.
        for (std::size_t done = held_ == 0 && used >= buffer_.size() / 2 ? used : 0; done < used;) {
            auto const n = std::min(used - done, buffer_.size() - held_);
            std::memcpy(buffer_.data() + held_, piece.data() + done, n);
            held_ += n;
            done += n;
            if (held_ == buffer_.size()) {
                if (auto flushed = flush(); !flushed) {
                    return flushed;
                }
            }
        }
        if (used < piece.size()) {
            return std::unexpected("longer than the release says");
        }
        return {};
    }

    std::expected<void, std::string> finish(mode_t mode) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        // fchmod sets exactly this mode, whereas a mode given at creation would be narrowed by the
        // umask.
        if (auto m = fs_.fchmod(fd_.get(), mode); !m) {
            return std::unexpected(
                fmt::format("write {}: {}", path_.string(), m.error().message()));
        }
        if (auto s = fs_.full_fsync(fd_.get()); !s) {
            return std::unexpected(
                fmt::format("write {}: {}", path_.string(), s.error().message()));
        }
        fd_ = {};
        // Set only after the sync has succeeded, so a failure in any earlier step still leaves the
        // destructor to delete the file.
        kept_ = true;
        return {};
    }

    std::expected<void, std::string> flush() {
        if (held_ == 0) {
            return {};
        }
        auto const bytes = std::as_bytes(std::span(buffer_.data(), held_));
        // Reset before the write, but the bytes stay in `buffer_`, so `bytes` remains valid. The
        // hash is updated only with what was written.
        held_ = 0;
        if (auto w = fs_.write_all(fd_.get(), bytes); !w) {
            return std::unexpected(
                fmt::format("write {}: {}", path_.string(), w.error().message()));
        }
        hash_.update(bytes);
        return {};
    }

    // The digest of everything taken; call once, after `flush`.
    std::string digest() { return hash_.finish_hex(); }

    std::uint64_t count() const { return count_; }

private:
    std::filesystem::path path_;
    norvo_update::FileSystem const& fs_;
    norvo_update::FileSystem::Fd fd_{};
    norvo_update::Sha256 hash_{};
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 20);
    std::size_t held_ = 0;
    std::uint64_t count_ = 0;
    bool kept_ = false;
};

}  // namespace

// The other arguments are taken by value because the coroutine outlives the call expression. `fs`
// is a reference, also kept by `StagedFile`, and must live until the coroutine ends.
boost::asio::awaitable<std::expected<void, std::string>> fetch_checked(
    release::Artifact artifact, FetchOptions options, std::filesystem::path into, mode_t mode,
    norvo_update::FileSystem const& fs) {
    StagedFile staged(into, fs);
    if (auto created = staged.create(); !created) {
        co_return std::unexpected(created.error());
    }
    // One byte past the release's size is enough to know it is longer.
    auto const limit = artifact.size + 1;
    std::optional<std::string> write_failure;
    if (options.stage) {
        // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps a
        // FIFO without a writer from blocking the open.
        auto const path = *options.stage / artifact.file;
        // Opened without waiting on what is there, and judged on its descriptor.
        auto in = fs.open_read(path, O_NOFOLLOW | O_NONBLOCK);
        if (!in) {
            co_return std::unexpected(
                fmt::format("read {}: {}", path.string(), in.error().message()));
        }
        auto st = fs.fstat(in->get());
        if (!st || !S_ISREG(st->st_mode)) {
            co_return std::unexpected(
                fmt::format("read {}: {}", path.string(),
                            st ? std::string("is not a regular file") : st.error().message()));
        }
        std::vector<std::byte> piece(norvo_update::piece_bytes);
        while (staged.count() < limit) {
            auto n = fs.read(in->get(), piece);
            if (!n) {
                co_return std::unexpected(
                    fmt::format("read {}: {}", path.string(), n.error().message()));
            }
            if (*n == 0) {
                break;
            }
            auto const* p = reinterpret_cast<std::uint8_t const*>(piece.data());
            if (auto taken = staged.take(std::span(p, *n), limit); !taken) {
                // Below the limit the error is a real write failure. At the limit the file is
                // merely too long, and the size check below reports it. For a size of 100 the
                // limit is 101, so a 150 byte piece ends as "101 bytes, the release says 100".
                if (staged.count() < limit) {
                    co_return std::unexpected(taken.error());
                }
                break;
            }
        }
    } else {
        // Captures locals by reference, which works because they live in the coroutine's frame
        // across the `co_await`. Returning the error stops the transfer.
        https::BodySink sink =
            [&](std::span<std::uint8_t const> piece) -> std::expected<void, std::string> {
            auto taken = staged.take(piece, limit);
            if (!taken && staged.count() < limit) {
                write_failure = taken.error();
            }
            return taken;
        };
        auto got = co_await https::get_streamed(options.timeout, artifact.url, body_limit,
                                                std::move(sink));
        // Checked first, because a failed write also makes the transfer fail, and its own message
        // names the file.
        if (write_failure) {
            co_return std::unexpected(*write_failure);
        }
        // A transfer stopped by the sink at the limit is also an error here, but it is let through
        // so that the size check can name the real cause.
        if (!got && staged.count() < limit) {
            co_return std::unexpected(got.error().message());
        }
        if (got && got->status != 200) {
            co_return std::unexpected(fmt::format("{}: HTTP {}", artifact.url, got->status));
        }
    }
    // Catches both directions: a source that ended early and one that went past the release's
    // size.
    if (staged.count() != artifact.size) {
        co_return std::unexpected(fmt::format("{}: {} bytes, the release says {}", artifact.file,
                                              staged.count(), artifact.size));
    }
    // The held tail is written and hashed only by a flush, so without this the digest would miss
    // the last bytes. The flush inside `finish` then finds nothing to do.
    if (auto flushed = staged.flush(); !flushed) {
        co_return std::unexpected(flushed.error());
    }
    if (staged.digest() != artifact.sha256) {
        co_return std::unexpected(
            fmt::format("{}: the download does not match the release's checksum", artifact.file));
    }
    if (auto finished = staged.finish(mode); !finished) {
        co_return std::unexpected(finished.error());
    }
    co_return std::expected<void, std::string>{};
}

InstallKind program_layout(std::filesystem::path const& program) {
    return norvo_update_macos::desktop::install_kind(program);
}

// Returns a sentence that says why the program cannot be replaced here, or nothing when neither
// the path nor `layout` objects.
std::optional<std::string> cannot_install(std::filesystem::path const& program,
                                          Layout const& layout) {
    auto const text = norvo_base::utf8::lossy(program.native());
    for (std::string_view prefix :
         {"/opt/homebrew/", "/usr/local/Cellar/", "/home/linuxbrew/", "/nix/store/"}) {
        // A plain text comparison on the path as given, without resolving links. The closing slash
        // matters: /opt/homebrew/bin/x matches, /opt/homebrew2/x does not.
        if (text.starts_with(prefix)) {
            return fmt::format("{} belongs to a package manager; update it there", text);
        }
    }
    auto kind = layout(program);
    if (auto const* deferred = std::get_if<norvo_update_macos::desktop::Deferred>(&kind)) {
        return deferred->sentence;
    }
    return std::nullopt;
}

}  // namespace norvo_machine::selfupdate
