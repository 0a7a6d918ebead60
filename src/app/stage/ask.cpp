/*
 * Translates between the machine's JSON and the app's stage. Incoming events become typed show or
 * cancel messages: `listen` passes each one to `read_event`, which hands the data of a show event
 * to `read_show`, and posts only what could be read. A malformed or unknown event is dropped
 * without a report. `tell` goes the other way and shares no state with the reading side.
 */
#include "app/stage/ask.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <iostream>
#include <thread>

#include <boost/json/object.hpp>

#include "app/host/bridge.hpp"

namespace norvo_app_stage::ask {

namespace json = boost::json;
namespace msg = norvo_app_host::stage_msg;
namespace st = norvo_local_api::answer::stage;

namespace {

/// A non-negative integer, never a fraction.
std::optional<std::uint64_t> whole(json::value const& v) {
    // Boost.JSON's parser stores an integer that fits a signed 64-bit value as int64 and only a
    // larger one as uint64, so both kinds are accepted: 5 passes, -1 and 5.0 do not.
    if (v.is_uint64()) {
        return v.get_uint64();
    }
    if (v.is_int64() && v.get_int64() >= 0) {
        return static_cast<std::uint64_t>(v.get_int64());
    }
    return std::nullopt;
}

/// A text member: absent or null is none, another type refuses the event.
bool read_text(json::object const& o, std::string_view key, std::optional<std::string>& out) {
    auto const* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (!v->is_string()) {
        return false;
    }
    out = std::string(v->get_string());
    return true;
}

// Reads all or nothing: `id` and `hold_secs` are required, `text`, `question` and `caller` may be
// absent, and one bad member refuses the whole prompt.
std::optional<msg::ShowPrompt> read_show(json::value const& data) {
    auto const* o = data.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    auto const* id = o->if_contains("id");
    auto const* hold = o->if_contains("hold_secs");
    if (id == nullptr || hold == nullptr) {
        return std::nullopt;
    }
    msg::ShowPrompt show;
    auto const id_value = whole(*id);
    auto const hold_value = whole(*hold);
    if (!id_value || !hold_value) {
        return std::nullopt;
    }
    show.id = *id_value;
    // Far beyond the stage's own 600 s cap; only keeps the duration from overflowing.
    show.hold = std::chrono::seconds(std::min<std::uint64_t>(*hold_value, std::uint64_t{1} << 40));
    if (!read_text(*o, "text", show.ask.text) || !read_text(*o, "question", show.ask.question)) {
        return std::nullopt;
    }
    // A missing `options` arrives as a null pointer, and `read_options` decides what that means.
    auto options = st::read_options(o->if_contains("options"));
    if (!options) {
        return std::nullopt;
    }
    show.ask.options = std::move(*options);
    // When absent, the caller keeps its default; when present, it must read as a StageCaller.
    if (auto const* caller = o->if_contains("caller")) {
        auto read = norvo_local_api::read<st::StageCaller>(*caller);
        if (!read) {
            return std::nullopt;
        }
        show.caller = std::move(*read);
    }
    return show;
}

}  // namespace

std::optional<norvo_app_host::StageMsg> read_event(json::value const& event) {
    auto const* o = event.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    auto const* name = o->if_contains("event");
    auto const* data = o->if_contains("data");
    if (name == nullptr || data == nullptr || !name->is_string()) {
        return std::nullopt;
    }
    if (name->get_string() == "stage.cancel") {
        auto const* d = data->if_object();
        auto const* id = d != nullptr ? d->if_contains("id") : nullptr;
        if (id == nullptr) {
            return std::nullopt;
        }
        auto const value = whole(*id);
        if (!value) {
            return std::nullopt;
        }
        return msg::CancelPrompt{*value};
    }
    if (name->get_string() == "stage.show") {
        auto show = read_show(*data);
        if (!show) {
            return std::nullopt;
        }
        return std::move(*show);
    }
    return std::nullopt;
}

std::function<void(json::value const&)> listen(std::function<void(norvo_app_host::StageMsg)> post) {
    return [post = std::move(post)](json::value const& event) {
        if (auto m = read_event(event)) {
            post(std::move(*m));
        }
    };
}

void tell(std::string path, std::string op, json::value args) {
    // The thread is detached and may outlive the caller, so it owns its path, op and args instead
    // of referring to them. Nothing orders these threads, so two calls in a row may reach the
    // machine in either order.
    std::thread([path = std::move(path), op = std::move(op), args = std::move(args)] {
        norvo_app_host::bridge::Control control(path);
        auto answer = control.call(op, args);
        if (!answer) {
            auto const error = std::move(answer.error()).to_ipc_error();
            std::cerr << fmt::format("norvo-app: {}: {}\n", op, error.message) << std::flush;
        }
    }).detach();
}

}  // namespace norvo_app_stage::ask
