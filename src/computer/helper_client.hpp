#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "computer/backend.hpp"
#include "computer/helper_proto.hpp"
#include "platform/unique_fd.hpp"

/// The desktop-helper client: each backend operation is one request over helper.sock. One
/// exchange at a time under a mutex; an input request whose bytes were all written is never sent
/// a second time.
namespace norvo_computer::helper {

namespace tc = norvo_tools::computer;
using norvo_tools::ToolError;

/// The socket time-outs in force. The service uses the defaults; tests shorten them.
struct Timeouts {
    std::chrono::seconds send{10};
    std::chrono::seconds quick_reply{3};  // ping and probe
    std::chrono::seconds reply{45};       // every other op
};

/// What `call` returns for an `ok` response: the reply, the attachment it kept (only a frame's
/// pixels of exactly the announced size) and the attachment's announced length.
struct Answer {
    proto::Reply reply;
    std::vector<std::byte> attachment{};
    std::uint64_t attachment_size = 0;
};

class HelperClient final : public backend::Backend {
public:
    struct Options {
        std::string path;
        /// The address that ends the unavailable text.
        std::string download{};
        /// The backend name reported by `name`.
        std::string name{"x11"};
        Timeouts timeouts{};
    };

    /// A client without a connection; the first call opens it.
    explicit HelperClient(Options options);

    /// A client whose connection is opened now and checked with `ping` for protocol 1.
    static backend::Outcome<std::unique_ptr<HelperClient>> connect(Options options);

    /// Sends one request, returns the `ok` reply or the helper's `err` unchanged, or the client's
    /// own failure (`failed`, or `not_dispatched` for input that may have reached the helper).
    backend::Outcome<Answer> call(proto::Request const& request);

    /// `call`, accepting only a `unit` reply.
    backend::Outcome<void> unit(proto::Request const& request);

    /// The unavailable text.
    std::string unavailable() const;

    std::string name() const override { return options_.name; }

    backend::Outcome<backend::Probe> probe() override;
    backend::Outcome<backend::CaptureFrame> capture(backend::CaptureTarget target,
                                                    bool cursor) override;
    backend::Outcome<std::vector<tc::WindowInfo>> windows() override;
    backend::Outcome<backend::Tree> tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                                         std::uint32_t max_elements) override;
    backend::Outcome<backend::ScreenPoint> element_center(std::string const& element) override;
    backend::Outcome<std::optional<std::string>> app_of(
        std::optional<std::uint64_t> window, std::optional<std::string> element) override;
    backend::Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                                  std::optional<std::string> value) override;
    backend::Outcome<void> pointer_move(backend::ScreenPoint to) override;
    backend::Outcome<void> pointer_button(tc::Button button, bool down,
                                          backend::ScreenPoint at) override;
    backend::Outcome<void> scroll(backend::ScreenPoint at, std::int32_t dx,
                                  std::int32_t dy) override;
    backend::Outcome<void> key(std::string const& key, std::vector<tc::Modifier> const& modifiers,
                               bool down) override;
    backend::Outcome<void> type_text(std::string const& text, tc::TypeMethod method) override;
    backend::Outcome<void> open(backend::OpenRequest const& request) override;
    void release_all() override;
    std::optional<tc::Point> cursor() override;
    bool request_permission(std::string const& permission) override;

private:
    Options options_;
    std::mutex mutex_;
    norvo_platform::UniqueFd connection_;  // guarded by mutex_
};

}  // namespace norvo_computer::helper
