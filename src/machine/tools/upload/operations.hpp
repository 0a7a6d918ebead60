#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "link/cancel_token.hpp"
#include "machine/toolbox/cancel.hpp"
#include "machine/toolbox/services.hpp"
#include "machine/tools/upload/store.hpp"
#include "tools/file_upload.hpp"

namespace norvo_machine {
class Toolbox;
}

/// The durable upload receiver: one operation at a time on the index, each answering with the
/// transfer's durable state.
namespace norvo_machine::tools::upload {

using norvo_tools::file_upload::FsUploadAbort;
using norvo_tools::file_upload::FsUploadBegin;
using norvo_tools::file_upload::FsUploadChunk;
using norvo_tools::file_upload::FsUploadCommit;
using norvo_tools::file_upload::FsUploadOut;
using norvo_tools::file_upload::FsUploadStatus;

/// Unix seconds of the wall clock, 0 before the epoch.
using WallSeconds = std::function<std::uint64_t()>;

std::uint64_t system_seconds();

template <class T>
using Answer = std::expected<T, ToolError>;

class Uploads {
public:
    /// A receiver over the folder `uploads` of `state`; opens nothing. Every change it makes on
    /// the disk goes through `syscalls`.
    explicit Uploads(std::filesystem::path const& state, WallSeconds now = system_seconds,
                     sys::upload::Syscalls const& syscalls = sys::upload::real_syscalls());

    // The bodies, blocking; each runs inside `run`. `owner` is the owner id (hex SHA-256).
    Answer<FsUploadOut> begin(std::string const& owner, FsUploadBegin const& in,
                              Toolbox const& toolbox, Cancel const& cancel) const;
    Answer<FsUploadOut> chunk(std::string const& owner, FsUploadChunk const& in,
                              Toolbox const& toolbox, Cancel const& cancel) const;
    Answer<FsUploadOut> status(std::string const& owner, FsUploadStatus const& in,
                               Toolbox const& toolbox, Cancel const& cancel) const;
    Answer<FsUploadOut> commit(std::string const& owner, FsUploadCommit const& in,
                               Toolbox const& toolbox, Cancel const& cancel, bool paired) const;
    Answer<FsUploadOut> abort(std::string const& owner, FsUploadAbort const& in,
                              Toolbox const& toolbox, Cancel const& cancel) const;

    /// One clean-up pass.
    Answer<void> reap(Cancel const& cancel) const;

    /// Blocking jobs of the receiver still running.
    int pending() const { return inner_->pending.load(); }

    std::filesystem::path const& folder() const { return inner_->folder; }

    /// The frame: cancellation, the in-process lock, the index opened and maintained, `body`.
    template <class T>
    Answer<T> run(Cancel const& cancel,
                  std::function<Answer<T>(store::Store&, std::uint64_t now)> const& body) const;

private:
    struct Inner {
        std::filesystem::path folder;
        WallSeconds now;
        sys::upload::Syscalls const* syscalls = nullptr;
        std::mutex lock;
        std::atomic<int> pending{0};
    };

    std::shared_ptr<Inner> inner_;

    Answer<std::optional<store::Store>> open_frame(Cancel const& cancel,
                                                   std::unique_lock<std::mutex>& held) const;
};

/// The SHA-256 of the owner text in lowercase hexadecimal.
std::string owner_id(std::string_view owner);

/// The receiver over `<machine folder>/uploads` as the Toolbox installs it (`set_uploads`).
std::shared_ptr<norvo_machine::tools::Uploads> receiver(std::filesystem::path const& machine_folder,
                                                        WallSeconds now = system_seconds);

/// The reaper: a clean-up pass at once and every `every` after, until the awaiting coroutine is
/// cancelled; then it waits at most 5 seconds for the receiver's running jobs. Each pass also
/// prunes the commands' spill files (`Toolbox::prune_spills`).
boost::asio::awaitable<void> reap_uploads(
    Toolbox toolbox, Uploads uploads, std::chrono::milliseconds every = std::chrono::seconds(60));

/// Installs the receiver over `<machine folder>/uploads` into `toolbox` (opening nothing);
/// false without a machine folder or when a receiver is already installed.
bool install(Toolbox const& toolbox, WallSeconds now = system_seconds);

/// The service's upkeep: the reaper of the receiver `install` put into `toolbox` until `stop`
/// is cancelled, then its final wait for running jobs. Without that receiver it only waits for
/// `stop`.
boost::asio::awaitable<void> reap_installed(
    Toolbox toolbox, norvo_link::CancelToken stop,
    std::chrono::milliseconds every = std::chrono::seconds(60));

}  // namespace norvo_machine::tools::upload

namespace norvo_machine::upload_call {

/// One of the five upload tools: the arguments read, the caller bound by `owner`, the
/// operation run on the Toolbox's blocking pool; the answer object or a ToolError.
boost::asio::awaitable<std::expected<boost::json::value, norvo_tools::ToolError>> upload_call(
    Toolbox toolbox, tools::upload::Uploads const* uploads, std::string tool, std::string args,
    std::optional<std::string> owner, tools::Cancel cancel, bool paired);

}  // namespace norvo_machine::upload_call
