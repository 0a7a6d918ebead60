/*
 * Decodes strings posted by the page, acts on them and sends replies back as script events through
 * the proxy. Drag, resize and log messages are dealt with at once; a call is offered to the
 * ordered queue, if there is one, and otherwise gets its own thread, except quit, which runs on
 * the calling thread. Workers share ownership of the block holding proxy, dispatcher and running
 * count, so they can outlive the `Intake`. A slot in that count is taken before a thread starts
 * and given back exactly once.
 */
#include "app/host/intake.hpp"

#include <exception>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "json/parse.hpp"

namespace norvo_app_host::ipc {

namespace {

namespace json = boost::json;

// Skips one JSON string starting at text[i] == '"'; returns the index after it.
std::size_t skip_string(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped byte, so that an escaped quote does not end the string.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The first byte of the last value given for top-level `key` in `text`, a valid JSON object.
// Only used to tell "-0" from "0": the parsed value cannot.
char leading_byte_of(std::string_view text, std::string_view key) {
    char found = 0;
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = skip_string(text, i);
            if (depth == 1 && expect_key) {
                // Drops both quotes: for "id" starting at 0, `end` is 4 and the length is 2.
                std::string_view raw = text.substr(i + 1, end - i - 2);
                std::size_t j = end;
                while (j < text.size() && text[j] != ':') {
                    ++j;
                }
                ++j;
                while (j < text.size() &&
                       (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
                    ++j;
                }
                if (raw == key && j < text.size()) {
                    // A later duplicate overwrites the earlier one, matching the parser's
                    // `keep_last` setting.
                    found = text[j];
                }
                expect_key = false;
                // Resumes at the value's first byte, not after it, so that a bracket there is
                // still counted in `depth`.
                i = j;
                continue;
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            // Keys count only directly inside the outermost object; an `id` in a nested object is
            // passed over.
            expect_key = (c == '{' && depth == 1);
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        ++i;
    }
    return found;
}

std::optional<std::uint64_t> read_id(json::value const* v, std::string_view text) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_uint64()) {
        return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0) {
        // Both "0" and "-0" arrive as integer zero, so the source text decides: the first is id 0,
        // the second is refused.
        if (v->get_int64() == 0 && leading_byte_of(text, "id") == '-') {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(v->get_int64());
    }
    return std::nullopt;
}

std::optional<double> as_number(json::value const* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_double()) {
        return v->get_double();
    }
    if (v->is_int64()) {
        return static_cast<double>(v->get_int64());
    }
    if (v->is_uint64()) {
        return static_cast<double>(v->get_uint64());
    }
    return std::nullopt;
}

}  // namespace

PageMessage parse(std::string_view text) {
    norvo_json::Limits limits;
    limits.duplicate_keys = norvo_json::DuplicateKeys::keep_last;
    auto parsed = norvo_json::parse(text, limits);
    if (!parsed || !parsed->is_object()) {
        return page::Ignored{};
    }
    json::object const& o = parsed->get_object();
    json::value const* kind = o.if_contains("kind");
    if (kind == nullptr || !kind->is_string()) {
        return page::Ignored{};
    }
    std::string_view k = kind->get_string();
    if (k == "drag") {
        return page::Drag{};
    }
    if (k == "window_resize") {
        json::value const* mode = o.if_contains("mode");
        if (mode == nullptr || !mode->is_string() ||
            (mode->get_string() != "restore" && mode->get_string() != "expand")) {
            return page::Ignored{};
        }
        double width = 440;
        // `dock_width` wins when it holds a number; otherwise `dockWidth` is tried, and failing
        // both the default stays.
        if (auto w = as_number(o.if_contains("dock_width"))) {
            width = *w;
        } else if (auto w2 = as_number(o.if_contains("dockWidth"))) {
            width = *w2;
        }
        return page::WindowResize{mode->get_string() == "restore", width};
    }
    if (k == "log") {
        json::value const* t = o.if_contains("text");
        return page::Log{t != nullptr && t->is_string() ? std::string(t->get_string())
                                                        : std::string()};
    }
    if (k == "rpc") {
        auto id = read_id(o.if_contains("id"), text);
        json::value const* method = o.if_contains("method");
        // A message without a usable id and method is dropped with no reply.
        if (!id || method == nullptr || !method->is_string()) {
            return page::Ignored{};
        }
        json::value const* params = o.if_contains("params");
        return page::Rpc{*id, std::string(method->get_string()),
                         params != nullptr ? *params : json::value(nullptr)};
    }
    return page::Ignored{};
}

std::string reply_script(std::uint64_t id, norvo_local_api::Reply const& reply) {
    return fmt::format("window.__reply({},{})", id, reply.to_json());
}

std::string event_script(std::string_view json) { return fmt::format("window.__event({})", json); }

bool spawn_detached(std::function<void()> work) {
    try {
        // The `std::thread` constructor throws when no thread can be started; that becomes false,
        // which the caller answers with the busy reply.
        std::thread(std::move(work)).detach();
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

Intake::Intake(std::shared_ptr<Proxy> proxy, Dispatch dispatch, std::ostream& log, Spawn spawn,
               Ordered ordered)
    : shared_(std::make_shared<Shared>(std::move(proxy), std::move(dispatch)))
    , log_(log)
    , spawn_(std::move(spawn))
    , ordered_(std::move(ordered)) {}

void Intake::post_reply(std::uint64_t id, norvo_local_api::Reply const& reply) {
    shared_->proxy->post(ev::Script{reply_script(id, reply)});
}

void Intake::handle(std::string_view posted) {
    using norvo_local_api::Reply;
    PageMessage message = parse(posted);
    if (std::holds_alternative<page::Drag>(message)) {
        shared_->proxy->post(ev::Drag{});
        return;
    }
    if (auto* r = std::get_if<page::WindowResize>(&message)) {
        shared_->proxy->post(ev::DockResize{r->restore, r->dock_width});
        return;
    }
    if (auto* l = std::get_if<page::Log>(&message)) {
        log_ << "JS " << l->text << '\n' << std::flush;
        return;
    }
    auto* rpc = std::get_if<page::Rpc>(&message);
    if (rpc == nullptr) {
        return;
    }
    auto call = norvo_local_api::Call::parse(rpc->method, rpc->params);
    if (!call) {
        post_reply(rpc->id, Reply::of(call.error()));
        return;
    }
    if (ordered_) {
        std::uint64_t id = rpc->id;
        // Captures the proxy and id by value, not `this`, because the reply may come after
        // `handle` has returned.
        auto done = [proxy = shared_->proxy, id](Reply reply) {
            proxy->post(ev::Script{reply_script(id, reply)});
        };
        // The queue gets the call by reference; when it returns false it must have left the call
        // intact, as it is used below.
        if (ordered_(*call, std::move(done))) {
            return;
        }
    }
    if (call->method() == norvo_local_api::Method::app_quit) {
        // The reply is posted before the quit event, and the proxy keeps order, so the page's
        // script is handed over before the loop is told to end.
        post_reply(rpc->id, shared_->dispatch(std::move(*call)));
        shared_->proxy->post(ev::Quit{});
        return;
    }
    Reply busy = Reply::of(norvo_local_api::IpcError{norvo_local_api::IpcCode::failed,
                                                     std::string(busy_text), std::nullopt});
    // Take a slot before starting, so that no more than max_workers ever run.
    std::size_t now = shared_->running.load();
    // A failed exchange reloads `now`, so the limit is tested again on each turn. If 31 was read
    // and a worker then ends, the exchange fails, `now` becomes 30 and the next try stores 31.
    do {
        if (now >= max_workers) {
            post_reply(rpc->id, busy);
            return;
        }
    } while (!shared_->running.compare_exchange_weak(now, now + 1));
    std::uint64_t id = rpc->id;
    auto work = [shared = shared_, id, call = std::move(*call)]() mutable {
        // The slot is freed only after the reply is posted, so `running` still counts a worker
        // that has yet to answer.
        Reply reply = shared->dispatch(std::move(call));
        shared->proxy->post(ev::Script{reply_script(id, reply)});
        shared->running.fetch_sub(1);
    };
    if (!spawn_(std::move(work))) {
        // The work did not run, so its own decrement will not happen; without this one the slot
        // would stay taken.
        shared_->running.fetch_sub(1);
        post_reply(id, busy);
    }
}

}  // namespace norvo_app_host::ipc
