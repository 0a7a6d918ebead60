#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "local-api/answer/machine.hpp"

/// The events other threads hand to the window's event loop, and the proxy they post them
/// through. The window side (an idle source on the main loop) implements the proxy.
namespace norvo_app_host {

namespace ev {

/// A script for the main web view.
struct Script {
    std::string text;
};

/// A clicked menu item, by its identifier.
struct Menu {
    std::string id;
};

/// The newest machine status, or none when the machine did not answer.
struct Status {
    std::optional<norvo_local_api::answer::machine::StatusGet> status;
};

struct Show {};

struct Quit {};

struct Drag {};

/// Widen the window for the dock, or give the width back.
struct DockResize {
    bool restore = false;
    double dock_width = 440;
};

}  // namespace ev

using Ev =
    std::variant<ev::Script, ev::Menu, ev::Status, ev::Show, ev::Quit, ev::Drag, ev::DockResize>;

/// The event loop's channel: unbounded, never blocks a sender, keeps order. Posting after the
/// loop has ended has no effect. Safe to call from any thread.
class Proxy {
public:
    virtual ~Proxy() = default;
    virtual void post(Ev ev) = 0;
};

}  // namespace norvo_app_host
