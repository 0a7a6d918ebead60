/*
 * Keeps at most one open stage in open_ and turns messages handled on the event loop into changes
 * to it. handle sends each message on: prompts go to open, audit events become rows, and calls
 * from the pages are answered with a script run in the window that asked. Page messages and key
 * presses are posted rather than acted on directly, so state changes stay on one thread. Closing
 * goes through end, which reports, gives back pointer and keys, and drops the windows. The owner
 * of the loop has to call expire, as no timer is set here.
 */
#include "app/stage/stage.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include <boost/json/object.hpp>

#include "app/host/bridge.hpp"
#include "app/host/intake.hpp"
#include "app/stage/ask.hpp"
#include "app/stage/texts.hpp"
#include "base/assert.hpp"
#include "local-api/answer/control.hpp"
#include "local-api/call.hpp"

namespace norvo_app_stage {

namespace json = boost::json;
namespace la = norvo_local_api;
namespace st = norvo_local_api::answer::stage;
namespace msg = norvo_app_host::stage_msg;

namespace {

constexpr std::string_view window_title = "NORVO stage";

/// Displays at the origin first; the others keep the system's order.
std::vector<Display> ordered(std::vector<Display> const& displays) {
    std::vector<Display> out;
    out.reserve(displays.size());
    // The first pass takes displays at 0,0 and the second the rest, so (1920,0), (0,0) comes out
    // as (0,0), (1920,0).
    for (int pass = 0; pass < 2; ++pass) {
        for (auto const& d : displays) {
            if ((d.x == 0 && d.y == 0) == (pass == 0)) {
                out.push_back(d);
            }
        }
    }
    return out;
}

// Divides position and size by the display's scale, so 3840 by 2160 at scale 2 becomes 1920 by
// 1080. A scale of zero or less counts as 1, which keeps the division defined.
Frame in_points(Display const& d) {
    double const scale = d.scale > 0 ? d.scale : 1.0;
    return {static_cast<double>(d.x) / scale, static_cast<double>(d.y) / scale,
            static_cast<double>(d.width) / scale, static_cast<double>(d.height) / scale};
}

la::Reply no_such_option() {
    return la::Reply::of(
        la::IpcError{la::IpcCode::bad_args, "the stage offers no such option", std::nullopt});
}

}  // namespace

// Only a pointer to the toolkit is kept, so it must outlive the stage that gets these seams. The
// now and err seams keep their defaults, so the stage logs nothing until the caller sets err.
Seams production_seams(std::string control_socket, Toolkit& toolkit, Post post) {
    Seams seams;
    seams.toolkit = &toolkit;
    seams.post = post;
    seams.report = [control_socket](std::string_view op, json::value args) {
        ask::tell(control_socket, std::string(op), std::move(args));
    };
    // The shared_ptr<void> still destroys a Watcher, so dropping the last copy ends the watch. The
    // relay only posts, whatever thread it is called on.
    seams.watch_audit = [control_socket, post]() -> std::shared_ptr<void> {
        auto relay = std::make_shared<norvo_app_host::bridge::Callback const>(
            [post](json::value const& event) { post(msg::AuditEvent{event}); });
        return std::make_shared<norvo_app_host::bridge::Watcher>(
            norvo_app_host::bridge::Watcher::start(control_socket, {"audit"}, std::move(relay)));
    };
    return seams;
}

Stage::Stage(Seams seams) : seams_(std::move(seams)) {
    // These three are used later without a check, while watch_audit and err may be empty and are
    // tested at each use.
    NORVO_ASSERT(seams_.toolkit != nullptr && seams_.post && seams_.report);
}

Stage::~Stage() = default;

void Stage::say(std::string const& line) {
    if (seams_.err != nullptr) {
        *seams_.err << line << std::flush;
    }
}

// Builds the new stage aside and stores it in open_ last, so a failed opening changes nothing. It
// does not look for a stage already open: handle rules one out or ends it first, because
// overwriting open_ would skip the report and clean-up in end.
bool Stage::open(st::StageCaller caller, std::optional<st::StageAsk> ask,
                 std::optional<std::uint64_t> ask_id, std::chrono::nanoseconds hold) {
    auto& toolkit = *seams_.toolkit;
    auto next = std::make_unique<Open>();
    next->view =
        st::OpenView{caller, label_.value_or(std::string(texts.unnamed_machine)), std::move(ask)};
    // Read before any window is made, so that it names the application that was in front and not
    // the stage itself.
    next->front_app = toolkit.front_app();

    for (auto const& display : ordered(toolkit.displays())) {
        auto window = toolkit.make_window(std::string(window_title), in_points(display));
        if (!window) {
            say(fmt::format("norvo-app: stage window: {}\n", window.error()));
            continue;
        }
        // The index counts screens kept so far, not displays. If the second of three displays
        // fails, the third gets screen 1, which matches its place in the vector that on_call
        // indexes.
        auto const screen = next->screens.size();
        auto post = seams_.post;
        auto loaded = (*window)->load(
            fmt::format("app://localhost/stage?screen={}", screen),
            [post, screen](std::string text) {
                auto message = norvo_app_host::ipc::parse(text);
                if (auto* rpc = std::get_if<norvo_app_host::ipc::page::Rpc>(&message)) {
                    post(msg::WindowCall{rpc->id, std::move(rpc->method), std::move(rpc->params),
                                         screen});
                }
            });
        if (!loaded) {
            say(fmt::format("norvo-app: stage view: {}\n", loaded.error()));
            continue;
        }
        (*window)->set_click_through(true);
        (*window)->show();
        next->screens.push_back({std::move(*window), false});
    }
    if (next->screens.empty()) {
        say("norvo-app: stage: no window could open\n");
        return false;
    }

    if (seams_.watch_audit) {
        next->audit = seams_.watch_audit();
    }

    auto post = seams_.post;
    // The press posts Finish instead of calling end, because end destroys the very keys object
    // whose callback would still be running.
    auto keys = toolkit.make_keys([post] { post(msg::Finish{StageEnd::closed()}); });
    // Keys are optional: on failure the stage stays open with keys null, and Escape is then never
    // switched on either.
    if (!keys) {
        say(fmt::format("norvo-app: stage hotkey: {}\n", keys.error()));
    } else if (auto registered = (*keys)->register_stop(); !registered) {
        say(fmt::format("norvo-app: stage hotkey: {}\n", registered.error()));
    } else {
        next->keys = std::move(*keys);
    }

    next->opened_at = seams_.now();
    next->ask_id = ask_id;
    next->hold = hold;
    open_ = std::move(next);
    changed();
    return true;
}

void Stage::handle(norvo_app_host::StageMsg m) {
    std::visit(
        [this](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Rehearse>) {
                if (!is_open()) {
                    open({std::nullopt, "app", std::nullopt}, std::nullopt, std::nullopt,
                         std::chrono::seconds(60));
                }
            } else if constexpr (std::is_same_v<T, msg::ShowPrompt>) {
                // The prompt being replaced gets its stage.result here, before the new one is
                // accepted.
                end(StageEnd::closed());
                auto const id = v.id;
                if (open(std::move(v.caller), std::move(v.ask), id, v.hold)) {
                    json::object args;
                    args["id"] = id;
                    seams_.report("stage.accept", std::move(args));
                }
            } else if constexpr (std::is_same_v<T, msg::CancelPrompt>) {
                if (open_ && open_->ask_id == v.id) {
                    // Clearing the id first keeps end from reporting a result for a prompt that
                    // was cancelled.
                    open_->ask_id.reset();
                    end(StageEnd::closed());
                }
            } else if constexpr (std::is_same_v<T, msg::Finish>) {
                end(std::move(v.end));
            } else if constexpr (std::is_same_v<T, msg::AuditEvent>) {
                on_audit(v.event);
            } else if constexpr (std::is_same_v<T, msg::WindowCall>) {
                on_call(std::move(v));
            }
        },
        std::move(m));
}

void Stage::on_audit(json::value const& event) {
    if (!open_) {
        return;
    }
    auto const* o = event.if_object();
    if (o == nullptr) {
        return;
    }
    auto const* name = o->if_contains("event");
    auto const* data = o->if_contains("data");
    if (name == nullptr || data == nullptr || !name->is_string() ||
        name->get_string() != "audit.line") {
        return;
    }
    auto line = la::read<la::answer::control::AuditLine>(*data);
    if (!line) {
        return;
    }
    auto& rows = open_->rows;
    st::StageRow row;
    // Zero and negative times become 0 before the cast, which would otherwise wrap them to huge
    // values; 1999 becomes 1. With three rows held and no id on the line, the row is then named
    // "1-3".
    row.t = line->t <= 0 ? 0 : static_cast<std::uint64_t>(line->t / 1000);
    row.id = line->id ? *line->id : fmt::format("{}-{}", row.t, rows.size());
    row.tool = std::move(line->tool);
    row.outcome = std::move(line->outcome);
    row.machine = label_;
    row.caller = {std::move(line->client), std::move(line->door), std::move(line->author)};
    auto& row_at = open_->row_at;
    // A line with a known id replaces its row in place. Places count from the first row ever held,
    // so with first_row 5 a place of 7 is rows[2].
    if (auto held = row_at.find(row.id); held != row_at.end()) {
        rows[held->second - open_->first_row] = std::move(row);
    } else {
        if (rows.size() >= max_rows) {
            // The id is erased while the front row still exists to name it. Raising first_row then
            // keeps the other stored places right without rewriting them.
            row_at.erase(rows.front().id);
            rows.pop_front();
            ++open_->first_row;
        }
        row_at.emplace(row.id, open_->first_row + rows.size());
        rows.push_back(std::move(row));
    }
    changed();
}

void Stage::on_call(msg::WindowCall call) {
    if (!open_ || call.screen >= open_->screens.size()) {
        return;
    }
    auto const id = call.id;
    auto const screen = call.screen;
    auto reply = answer(call, screen);
    // The answer may have ended the stage, and then the window that asked is gone.
    if (!reply || !open_ || screen >= open_->screens.size()) {
        return;
    }
    // A page that cannot take its answer gets none.
    (void)open_->screens[screen].window->run_script(norvo_app_host::ipc::reply_script(id, *reply));
}

// Uses open_ and screen unchecked, so the caller must have tested both, as on_call does.
std::optional<la::Reply> Stage::answer(msg::WindowCall& call, std::size_t screen) {
    auto parsed = la::Call::parse(call.method, call.params);
    if (!parsed) {
        return la::Reply::of(std::move(parsed.error()));
    }
    if (auto refused = la::refuse_outside(*parsed, la::Window::stage)) {
        return la::Reply::of(std::move(*refused));
    }
    switch (parsed->method()) {
        case la::Method::stage_get: {
            st::StageState state;
            state.view = open_->view;
            auto const& rows = open_->rows;
            auto const shown = std::min(rows.size(), rows_shown);
            // Walks from the back, so the newest row comes first: of 25 rows it gives the last 20.
            // The calls count below covers all the rows held, not just those given.
            state.rows.assign(rows.rbegin(), rows.rbegin() + static_cast<std::ptrdiff_t>(shown));
            state.calls = static_cast<std::uint32_t>(
                std::min<std::size_t>(rows.size(), std::numeric_limits<std::uint32_t>::max()));
            return la::Reply::of(state);
        }
        case la::Method::stage_ready: {
            open_->screens[screen].ready = true;
            // Hides the pointer once per stage: a second ready page finds it hidden, and after
            // stage_held it is released and stays visible. If hiding fails it remains shown, so
            // the next ready page tries again.
            if (std::holds_alternative<st::OpenView>(open_->view) &&
                open_->pointer == Pointer::shown && seams_.toolkit->hide_pointer()) {
                open_->pointer = Pointer::hidden;
            }
            apply_pointer();
            return la::Reply::empty();
        }
        case la::Method::stage_held: {
            if (open_->pointer == Pointer::hidden) {
                seams_.toolkit->show_pointer();
            }
            open_->pointer = Pointer::released;
            return la::Reply::empty();
        }
        case la::Method::stage_answer: {
            auto const& option = parsed->params<la::Method::stage_answer>().option;
            auto const* view = std::get_if<st::OpenView>(&open_->view);
            // An answer to a stage without an ask, or with an id not among its options, is refused
            // and leaves the stage open.
            if (view == nullptr || !view->ask ||
                std::none_of(view->ask->options.begin(), view->ask->options.end(),
                             [&](st::StageChoice const& c) { return c.id == option; })) {
                return no_such_option();
            }
            end(StageEnd::answered(option));
            return std::nullopt;
        }
        case la::Method::stage_end:
            end(StageEnd::closed());
            return std::nullopt;
        default:
            // refuse_outside passes stage calls only.
            NORVO_ASSERT(false);
            return std::nullopt;
    }
}

void Stage::apply_pointer() {
    if (!open_) {
        return;
    }
    for (auto& screen : open_->screens) {
        screen.window->set_click_through(!screen.ready);
    }
    if (open_->keys) {
        set_escape(true);
    }
}

void Stage::set_escape(bool on) {
    if (!open_ || !open_->keys || open_->escape_on == on) {
        // Does nothing when Escape is already in the wanted state, so several ready pages switch
        // it once. The flag changes only after success, so a failed switch is tried again on the
        // next call.
        return;
    }
    if (auto switched = open_->keys->set_escape(on); !switched) {
        say(fmt::format("norvo-app: stage escape: {}\n", switched.error()));
        return;
    }
    open_->escape_on = on;
}

void Stage::end(StageEnd how) {
    if (!open_) {
        return;
    }
    // Emptying open_ first makes the stage count as closed during the clean-up, so a further end
    // does nothing and an ask gets one result.
    auto closing = std::move(open_);
    if (closing->ask_id) {
        json::object args;
        args["id"] = *closing->ask_id;
        args["outcome"] = how.word();
        args["answer"] =
            how.kind == StageEnd::Kind::answered ? json::value(how.answer) : json::value(nullptr);
        seams_.report("stage.result", std::move(args));
    }
    if (closing->pointer == Pointer::hidden) {
        seams_.toolkit->show_pointer();
    }
    if (closing->keys) {
        if (closing->escape_on) {
            // Calls the keys directly, since set_escape returns at once now that open_ is empty.
            if (auto off = closing->keys->set_escape(false); !off) {
                say(fmt::format("norvo-app: stage escape: {}\n", off.error()));
            }
        }
        closing->keys->unregister_stop();
    }
    // The windows go before the earlier application is brought back to the front.
    closing->screens.clear();
    if (closing->front_app) {
        (void)seams_.toolkit->activate(*closing->front_app);
    }
}

void Stage::changed() {
    if (!open_) {
        return;
    }
    auto const script = norvo_app_host::ipc::event_script(R"({"event":"stage.changed"})");
    for (auto& screen : open_->screens) {
        (void)screen.window->run_script(script);
    }
}

std::optional<Clock::time_point> Stage::deadline() const {
    if (!open_) {
        return std::nullopt;
    }
    // A hold of 60 s is kept as it is, while one of 900 s is cut to 600 s.
    auto const hold = std::min<std::chrono::nanoseconds>(open_->hold, max_hold);
    return open_->opened_at + std::chrono::duration_cast<Clock::duration>(hold);
}

void Stage::expire(Clock::time_point now) {
    if (auto const due = deadline(); due && now >= *due) {
        end({StageEnd::Kind::timeout, {}});
    }
}

}  // namespace norvo_app_stage
