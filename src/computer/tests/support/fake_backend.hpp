/*
 * Stands in for a screen backend in tests: most operations turn their arguments into a short text
 * and hand it to note, which stores it and decides whether the call fails, throws or goes on to
 * its scripted answer. NORVO_FAKE carries a scripted error out of the operation before any answer
 * is made. Tests set the public fields first and read the recorded texts afterwards; the mutex
 * covers those texts and the failure count, not the public fields.
 */
#pragma once

#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "computer/backend.hpp"
#include "tools/payload.hpp"

// Returns from the enclosing method with the error of e. It evaluates e once, into r_, which
// matters because each run of note records another call.
#define NORVO_FAKE(e)                                      \
    do {                                                   \
        if (auto r_ = (e); !r_) {                          \
            return std::unexpected(std::move(r_).error()); \
        }                                                  \
    } while (false)

namespace norvo_computer::testing {

namespace tc = norvo_tools::computer;
using backend::Outcome;
using backend::ScreenPoint;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

/// A backend that records every call as a short text and answers from its fields. A call whose
/// text starts with `fail_prefix` fails (the `fail_at`-th such call, from 1), one that starts
/// with `throw_prefix` throws.
class FakeBackend final : public backend::Backend {
public:
    backend::Probe probe_value{};
    std::vector<tc::WindowInfo> windows_value{};
    std::string name_value{"x11"};
    /// Makes the frame of each capture, given how many captures came before.
    std::function<backend::CaptureFrame(std::size_t)> frame = [](std::size_t) {
        backend::CaptureFrame f;
        f.width = 48;
        f.height = 27;
        f.display = 1;
        // Four bytes per pixel, 48 * 27 * 4 = 5184 in all, with one value throughout, so captures
        // look alike until a test replaces the function.
        f.pixels.assign(48 * 27 * 4, std::byte{10});
        return f;
    };
    std::optional<ScreenPoint> center{};
    std::optional<std::string> app{"Safari"};
    backend::Tree tree_value{std::nullopt, "[e1] button OK\n", 1, std::nullopt};
    bool asks = true;
    std::string fail_prefix{};
    // With the prefix "key" and 2 here, the second key call fails and the third succeeds again.
    // The count runs over the backend's whole life and does not restart when a test changes the
    // prefix.
    int fail_at = 1;
    std::string throw_prefix{};

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    /// The calls without probes, windows and captures: what acted on the screen.
    std::vector<std::string> input_calls() const {
        std::vector<std::string> out;
        for (auto const& c : calls()) {
            // The filter goes by the start of the text, so release_all and request_permission stay
            // in the result beside the pointer and key calls.
            if (!c.starts_with("probe") && !c.starts_with("windows") && !c.starts_with("capture") &&
                !c.starts_with("tree") && !c.starts_with("app_of") && !c.starts_with("center")) {
                out.push_back(c);
            }
        }
        return out;
    }

    std::string name() const override { return name_value; }

    Outcome<backend::Probe> probe() override {
        NORVO_FAKE(note("probe"));
        return probe_value;
    }

    Outcome<backend::CaptureFrame> capture(backend::CaptureTarget target, bool cursor) override {
        auto const* d = std::get_if<backend::DisplayTarget>(&target);
        // Display 1 with the cursor gives "capture display 1 cursor"; a window gives "capture
        // window" and its id.
        NORVO_FAKE(note(fmt::format(
            "capture {}{}", d ? "display " : "window ",
            d ? std::to_string(d->id) : std::to_string(std::get<backend::WindowTarget>(target).id),
            cursor ? " cursor" : "")));
        // Reached only when note let the call through, so a scripted failure uses up no frame
        // number and the first successful capture gets 0.
        return frame(captures_++);
    }

    Outcome<std::vector<tc::WindowInfo>> windows() override {
        NORVO_FAKE(note("windows"));
        return windows_value;
    }

    Outcome<backend::Tree> tree(std::optional<std::uint64_t>, std::uint32_t depth,
                                std::uint32_t most) override {
        // The window id is not part of the text, so a test cannot tell from the record which
        // window was asked for.
        NORVO_FAKE(note(fmt::format("tree {} {}", depth, most)));
        return tree_value;
    }

    Outcome<ScreenPoint> element_center(std::string const& e) override {
        NORVO_FAKE(note("center " + e));
        // Empty until a test sets it, so by default each lookup is recorded and then ends in
        // element_gone.
        if (!center) {
            return std::unexpected(ToolError{ErrorCode::element_gone, "gone"});
        }
        return *center;
    }

    Outcome<std::optional<std::string>> app_of(std::optional<std::uint64_t>,
                                               std::optional<std::string> e) override {
        NORVO_FAKE(note("app_of " + e.value_or("")));
        return app;
    }

    Outcome<void> ui_act(std::string const& e, tc::UiAction a,
                         std::optional<std::string> v) override {
        NORVO_FAKE(
            note(fmt::format("ui_act {} {} {}", e, norvo_tools::Payload<tc::UiAction>::spelling(a),
                             v.value_or("-"))));
        return {};
    }

    Outcome<void> pointer_move(ScreenPoint to) override {
        NORVO_FAKE(note(fmt::format("move {},{}", to.x, to.y)));
        return {};
    }

    Outcome<void> pointer_button(tc::Button b, bool down, ScreenPoint at) override {
        NORVO_FAKE(
            note(fmt::format("button {} {} {},{}", norvo_tools::Payload<tc::Button>::spelling(b),
                             down ? "down" : "up", at.x, at.y)));
        return {};
    }

    Outcome<void> scroll(ScreenPoint at, std::int32_t dx, std::int32_t dy) override {
        NORVO_FAKE(note(fmt::format("scroll {} {} at {},{}", dx, dy, at.x, at.y)));
        return {};
    }

    Outcome<void> key(std::string const& k, std::vector<tc::Modifier> const& mods,
                      bool down) override {
        std::string m;
        // Modifiers keep the caller's order and each ends in a plus sign, so both the recorded
        // text and a matching prefix depend on that order.
        for (auto x : mods) {
            m += std::string(norvo_tools::Payload<tc::Modifier>::spelling(x)) + "+";
        }
        NORVO_FAKE(note(fmt::format("key {}{} {}", m, k, down ? "down" : "up")));
        return {};
    }

    Outcome<void> type_text(std::string const& text, tc::TypeMethod method) override {
        NORVO_FAKE(note(fmt::format("type {} {}",
                                    norvo_tools::Payload<tc::TypeMethod>::spelling(method), text)));
        return {};
    }

    Outcome<void> open(backend::OpenRequest const& r) override {
        NORVO_FAKE(note(
            fmt::format("open {} {} {}", r.app.value_or("-"), r.path.value_or("-"), r.background)));
        return {};
    }

    // There is no result to carry an error, so a scripted failure is recorded and dropped here,
    // while a matching throw_prefix still throws.
    void release_all() override { (void)note("release_all"); }

    std::optional<tc::Point> cursor() override { return std::nullopt; }

    bool request_permission(std::string const& p) override {
        (void)note("request_permission " + p);
        return asks;
    }

private:
    // Records the call; an error or a throw when it is the scripted one.
    Outcome<void> note(std::string call) {
        std::lock_guard lock(mutex_);
        // Stored before the scripts are looked at, so calls that fail or throw show up in the
        // record too.
        calls_.push_back(call);
        // The empty check is needed because each text starts with an empty prefix. A call that
        // throws here does not count towards fail_at.
        if (!throw_prefix.empty() && call.starts_with(throw_prefix)) {
            throw std::runtime_error("fake backend threw");
        }
        if (!fail_prefix.empty() && call.starts_with(fail_prefix) && ++failures_ == fail_at) {
            return std::unexpected(ToolError{ErrorCode::failed, "fake failure: " + call});
        }
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::size_t captures_ = 0;
    int failures_ = 0;
};

}  // namespace norvo_computer::testing
