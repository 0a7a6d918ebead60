/*
 * Reads accessibility trees and performs element actions through D-Bus calls to the applications
 * on the session's AT-SPI bus. The methods take a shared connection from `Bus::get`, which opens
 * it on demand, and send batches through `run`, whose answers keep the order of the calls. A tree
 * request goes from process id to application, to its frames, to one chosen frame, which `publish`
 * walks and hands to `tracker_`. Element operations look their id up in `tracker_`, so a tree has
 * to be published first. A failed action travels as a `CallError` and becomes a tool error in
 * `ui_act`.
 */
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <gio/gio.h>
#include <limits>
#include <mutex>
#include <strings.h>

#include "eye-x11/atspi.hpp"

// The accessibility bus is reached on a connection of our own, never through libatspi: that
// library ends the process when the session has no accessibility bus and shares GTK's bridge
// connection. Every call goes out with a time-out, so a hung application costs at most that.
namespace norvo_eye_x11::atspi {

namespace {

using Clock = std::chrono::steady_clock;
using norvo_tools::ErrorCode;
using std::chrono::milliseconds;

constexpr char const* accessible_iface = "org.a11y.atspi.Accessible";
constexpr char const* properties_iface = "org.freedesktop.DBus.Properties";
// The same path serves on the registry, where its children are the applications, and on each
// application, where its children are the windows.
constexpr char const* root_path = "/org/a11y/atspi/accessible/root";
// Titles and values are read to this many characters.
constexpr std::size_t text_limit = 1000;
// The connection's start: the session bus, its answer and the accessibility bus.
constexpr milliseconds connect_limit{1500};

// Gives back one reference, so a `Variant` has to be built from a pointer whose reference the
// caller owns. `unique_ptr` skips the call for null.
struct VariantFree {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using Variant = std::unique_ptr<GVariant, VariantFree>;

// A reference to a GObject, dropped with the value.
template <class T>
class Ref {
public:
    Ref() = default;

    // Takes over the caller's reference without adding one. For a pointer that someone else keeps,
    // `shared` is the right way in.
    explicit Ref(T* adopted) : p_(adopted) {}

    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}

    // The old object moves into `o` and is released when `o` is destroyed, which for a temporary
    // is the end of the statement.
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    ~Ref() {
        if (p_ != nullptr) {
            g_object_unref(p_);
        }
    }

    // The added reference keeps the object alive for this holder even after the other one lets go.
    static Ref shared(T* p) { return Ref(static_cast<T*>(g_object_ref(p))); }

    T* get() const { return p_; }

    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A main context of this thread for as long as the value lives, so that replies come here.
class ThreadContext {
public:
    // GIO delivers an asynchronous result to the context that was the thread's default when the
    // operation began, so this value must exist before any call is started.
    ThreadContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }

    // Has to run on the thread that pushed the context, and the pop comes before the reference is
    // dropped.
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // A copy would pop and release the same context twice.
    ThreadContext(ThreadContext const&) = delete;
    ThreadContext& operator=(ThreadContext const&) = delete;

    GMainContext* get() const { return context_; }

    // Runs the context until `done` holds; at `limit` cancels `cancellable`, whose operations
    // then finish with an error.
    template <class Done>
    void run(Done const& done, milliseconds limit, GCancellable* cancellable) {
        // The timer sits in the same context as the replies, so it also wakes the blocking
        // iteration below when nothing arrives.
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer,
            [](gpointer c) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(c));
                return G_SOURCE_REMOVE;
            },
            cancellable, nullptr);
        g_source_attach(timer, context_);
        // The limit does not leave the loop by itself. It cancels, and the loop goes on until the
        // cancelled operations have reported, because their callbacks write to variables in the
        // caller's frame.
        while (!done()) {
            g_main_context_iteration(context_, TRUE);
        }
        // Releasing our reference alone would leave the timer attached to the context, which holds
        // a reference of its own.
        g_source_destroy(timer);
        g_source_unref(timer);
    }

private:
    GMainContext* context_;
};

// An error sent by the other side has a D-Bus name and is sorted by `fault_of`, so NameHasNoOwner
// becomes `gone`. A local error is sorted by its GIO code and carries its message in place of a
// name.
CallError error_of(GError* e) {
    if (g_dbus_error_is_remote_error(e)) {
        gchar* name = g_dbus_error_get_remote_error(e);
        CallError out{fault_of(name), name};
        g_free(name);
        return out;
    }
    // A cancelled call counts as timed out because the guard timer in `ThreadContext::run` is what
    // cancels.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return CallError{Fault::timed_out, e->message};
    }
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        return CallError{Fault::closed, e->message};
    }
    return CallError{Fault::other, e->message};
}

using Answer = std::expected<Variant, CallError>;

struct Call {
    std::string bus;
    std::string path;
    // The plain pointers here are borrowed and must last until the call is sent; string literals
    // and the constants above do.
    char const* iface;
    char const* method;
    GVariant* params;  // floating or null; the call takes it
    // GDBus turns a reply of another type into an error, so the decoders below can unpack a
    // successful answer without checking its outer type.
    char const* reply_type;
};

// The answer is a variant inside a tuple, which `inner` unwraps.
Call get_property(Ax const& ax, char const* iface, char const* name) {
    return Call{ax.bus, ax.path, properties_iface, "Get", g_variant_new("(ss)", iface, name),
                "(v)"};
}

// Sends every call at once and waits for all answers; a call without an answer within `limit`
// fails as timed out.
std::vector<Answer> run(GDBusConnection* connection, std::vector<Call> calls, milliseconds limit) {
    // One call's place for its answer, with a pointer to the count of open calls that all slots
    // share.
    struct Slot {
        Answer answer = std::unexpected(CallError{Fault::timed_out, "no answer"});
        std::size_t* left;
    };

    // With no time left nothing is sent, yet the floating parameters are still ours. Sinking and
    // then releasing each one frees it, which a sent call would have done.
    if (limit <= milliseconds(0)) {
        for (auto& call : calls) {
            if (call.params != nullptr) {
                g_variant_unref(g_variant_ref_sink(call.params));
            }
        }
        std::vector<Answer> out;
        // One answer per call here too, since callers index the result by the position of their
        // call.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            out.emplace_back(std::unexpected(CallError{Fault::timed_out, "no time left"}));
        }
        return out;
    }
    // Created before the calls so that their replies come to this thread. The callbacks run inside
    // `context.run` below, so the slots and the count need no lock.
    ThreadContext context;
    Ref<GCancellable> cancellable(g_cancellable_new());
    std::size_t left = calls.size();
    std::vector<Slot> slots;
    slots.reserve(calls.size());  // the calls hold pointers into it
    for (std::size_t i = 0; i < calls.size(); ++i) {
        slots.push_back(Slot{std::unexpected(CallError{Fault::timed_out, "no answer"}), &left});
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto const& call = calls[i];
        // The flag keeps a call to an application that has left from starting a service in its
        // place. With a limit of 1500 ms each call ends by then, and the guard acts at 2000 ms.
        g_dbus_connection_call(
            connection, call.bus.c_str(), call.path.c_str(), call.iface, call.method, call.params,
            G_VARIANT_TYPE(call.reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<gint>(limit.count()), cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* slot = static_cast<Slot*>(data);
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply != nullptr) {
                    slot->answer = Variant(reply);
                } else {
                    slot->answer = std::unexpected(error_of(error));
                    g_error_free(error);
                }
                // Counted down on success and failure alike; the wait ends at zero. An empty batch
                // starts at zero and does not wait.
                --*slot->left;
            },
            &slots[i]);
    }
    // The limit is each call's own; the context's guard only catches a call that never ends.
    context.run([&] { return left == 0; }, limit + milliseconds(500), cancellable.get());
    std::vector<Answer> out;
    out.reserve(slots.size());
    // Slots stand in the order of the calls, whatever order the replies came in.
    for (auto& slot : slots) {
        out.push_back(std::move(slot.answer));
    }
    return out;
}

Answer run_one(GDBusConnection* connection, Call call, milliseconds limit) {
    std::vector<Call> calls;
    calls.push_back(std::move(call));
    // `front` is valid because `run` returns exactly one answer for one call.
    return std::move(run(connection, std::move(calls), limit).front());
}

// The inner value of a property's "(v)" answer.
Variant inner(Answer const& answer) {
    if (!answer) {
        return nullptr;
    }
    // Both steps return a new reference, so the result stays valid after the box and the answer
    // are gone.
    Variant boxed(g_variant_get_child_value(answer->get(), 0));
    return Variant(g_variant_get_variant(boxed.get()));
}

std::optional<std::string> string_of(GVariant* v) {
    // A property may hold any type, so the inner value is checked here although the outer reply
    // type is already certain.
    if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        return std::nullopt;
    }
    return first_chars(g_variant_get_string(v, nullptr), text_limit);
}

// The string of a "(s)" answer.
std::optional<std::string> string_answer(Answer const& answer) {
    if (!answer) {
        return std::nullopt;
    }
    Variant s(g_variant_get_child_value(answer->get(), 0));
    return string_of(s.get());
}

// Has three outcomes: true, false, and nothing for a failed call. Comparing with `!= true`
// therefore covers both kinds of failure.
std::optional<bool> bool_answer(Answer const& answer) {
    if (!answer) {
        return std::nullopt;
    }
    gboolean b = FALSE;
    g_variant_get(answer->get(), "(b)", &b);
    return b != FALSE;
}

std::optional<std::string> property_string(Answer const& answer) {
    auto v = inner(answer);
    return string_of(v.get());
}

std::optional<std::vector<std::uint32_t>> states_of(Answer const& answer) {
    if (!answer) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> out;
    GVariantIter* it = nullptr;
    g_variant_get(answer->get(), "(au)", &it);
    guint32 word = 0;
    while (g_variant_iter_next(it, "u", &word)) {
        out.push_back(word);
    }
    g_variant_iter_free(it);
    return out;
}

std::vector<Ax> objects_of(Answer const& answer) {
    std::vector<Ax> out;
    // A failed call looks like an object without children; callers here do not tell the two apart.
    if (!answer) {
        return out;
    }
    GVariantIter* it = nullptr;
    g_variant_get(answer->get(), "(a(so))", &it);
    gchar const* bus = nullptr;
    gchar const* path = nullptr;
    // The `&` forms lend pointers into the message, so both strings are copied into the `Ax`
    // before the next step.
    while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) {
        out.push_back(Ax{bus, path});
    }
    g_variant_iter_free(it);
    return out;
}

std::optional<Frame> frame_of(Answer const& answer) {
    if (!answer) {
        return std::nullopt;
    }
    Frame f;
    g_variant_get(answer->get(), "((iiii))", &f.x, &f.y, &f.width, &f.height);
    return f;
}

Call extents(Ax const& ax) {
    // Coordinates of the screen (0), not of the window.
    return Call{
        ax.bus,    ax.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
        "((iiii))"};
}

std::vector<std::string> strings_of(Answer const& answer) {
    std::vector<std::string> out;
    // A failed call gives an empty list, and `read_value` then asks for nothing. `alive` handles
    // failure before it comes here.
    if (!answer) {
        return out;
    }
    GVariantIter* it = nullptr;
    g_variant_get(answer->get(), "(as)", &it);
    gchar const* s = nullptr;
    while (g_variant_iter_next(it, "&s", &s)) {
        out.emplace_back(s);
    }
    g_variant_iter_free(it);
    return out;
}

// What is left of an element's time for its reads; zero when it is spent.
milliseconds left_until(Clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0, and `run` then answers "no time left"
    // without sending.
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The value of an element with a text or a number: its first characters, or its number. The
// length is read first: GTK's bridge reads past the end of a text when asked for more than it
// holds, and its properties of an interface the object lacks complain on its error output.
std::optional<std::string> read_value(GDBusConnection* c, Ax const& ax,
                                      std::vector<std::string> const& interfaces,
                                      Clock::time_point deadline) {
    auto offers = [&](std::string_view name) {
        return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    };
    // Text comes before Value: an object offering both is read as text, and a failed text read
    // does not fall back to the number.
    if (offers("org.a11y.atspi.Text")) {
        auto count = inner(run_one(c, get_property(ax, "org.a11y.atspi.Text", "CharacterCount"),
                                   left_until(deadline)));
        if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
            return std::nullopt;
        }
        // A count of -1 becomes 0 and one of 5000 becomes 1000, so the request stays within both
        // the text and the limit.
        auto const length = std::clamp<gint32>(g_variant_get_int32(count.get()), 0,
                                               static_cast<gint32>(text_limit));
        // An empty text is a value of its own, an empty string, and not a missing one.
        if (length == 0) {
            return std::string();
        }
        return string_answer(run_one(c,
                                     Call{ax.bus, ax.path, "org.a11y.atspi.Text", "GetText",
                                          g_variant_new("(ii)", 0, length), "(s)"},
                                     left_until(deadline)));
    }
    if (offers("org.a11y.atspi.Value")) {
        auto v = inner(run_one(c, get_property(ax, "org.a11y.atspi.Value", "CurrentValue"),
                               left_until(deadline)));
        if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) {
            return outline::number_text(g_variant_get_double(v.get()));
        }
    }
    return std::nullopt;
}

// One element's attributes: everything but its value in one round, then the value as its
// interfaces allow, all within `limit`.
outline::Attributes<Ax> read_element(GDBusConnection* c, Ax const& ax, milliseconds limit) {
    // One deadline covers both rounds. With 1500 ms, a first round that takes 1100 ms leaves about
    // 400 ms for the value.
    auto const deadline = Clock::now() + limit;
    std::vector<Call> calls;
    // The order of these six calls fixes the indices 0 to 5 used on `got` below; a call added or
    // moved here changes them.
    calls.push_back(Call{ax.bus, ax.path, accessible_iface, "GetRoleName", nullptr, "(s)"});
    calls.push_back(get_property(ax, accessible_iface, "Name"));
    calls.push_back(get_property(ax, accessible_iface, "Description"));
    calls.push_back(Call{ax.bus, ax.path, accessible_iface, "GetState", nullptr, "(au)"});
    calls.push_back(Call{ax.bus, ax.path, accessible_iface, "GetChildren", nullptr, "(a(so))"});
    calls.push_back(Call{ax.bus, ax.path, accessible_iface, "GetInterfaces", nullptr, "(as)"});
    auto got = run(c, std::move(calls), limit);

    outline::Attributes<Ax> a;
    a.role = role_word(string_answer(got[0]));
    a.title = property_string(got[1]);
    a.description = property_string(got[2]);
    // When the state cannot be read, the flags keep the defaults of `Attributes`.
    if (auto states = states_of(got[3])) {
        // Either bit is enough to count as enabled.
        a.enabled = has(*states, state::enabled) || has(*states, state::sensitive);
        a.focused = has(*states, state::focused);
        a.selected = has(*states, state::selected);
        // `expanded` is set only for elements that can expand, so the others do not appear as
        // collapsed.
        if (has(*states, state::expandable)) {
            a.expanded = has(*states, state::expanded);
        }
    }
    a.children = objects_of(got[4]);
    if (left_until(deadline) > milliseconds(0)) {
        a.value = read_value(c, ax, strings_of(got[5]), deadline);
    }
    // A text that only repeats the name (a label's) is shown once, as the title.
    if (a.value && a.title && *a.value == *a.title) {
        a.value.reset();
    }
    return a;
}

std::string not_in_window(std::uint64_t window) {
    return fmt::format(
        "window {} has no accessibility element (minimised, on another Space, or the app exposes "
        "none)",
        window);
}

constexpr std::string_view no_front_window =
    "the frontmost app has no window the accessibility API can see";

// The application of process `pid` on the accessibility bus, by its bus name.
std::optional<std::string> app_of_pid(GDBusConnection* c, std::uint32_t pid, milliseconds limit) {
    // Zero stands for a window that names no owner, so there is nothing to search for.
    if (pid == 0) {
        return std::nullopt;
    }
    auto apps = objects_of(run_one(c,
                                   Call{"org.a11y.atspi.Registry", root_path, accessible_iface,
                                        "GetChildren", nullptr, "(a(so))"},
                                   limit));
    // The bus daemon itself is asked which process owns each name, so an application that hangs
    // does not delay this round.
    std::vector<Call> calls;
    for (auto const& app : apps) {
        calls.push_back(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             g_variant_new("(s)", app.bus.c_str()), "(u)"});
    }
    // Both rounds get the whole limit, so with 1500 ms the search can take about 3 s.
    auto pids = run(c, std::move(calls), limit);
    for (std::size_t i = 0; i < apps.size(); ++i) {
        guint32 p = 0;
        // An application that left between the two rounds gives an error here and is skipped.
        if (pids[i]) {
            g_variant_get(pids[i]->get(), "(u)", &p);
            if (p == pid) {
                return apps[i].bus;
            }
        }
    }
    return std::nullopt;
}

// The windows of an application, with what choosing among them needs.
struct Frames {
    // The four lists run in parallel: index i means the same window in each. `match_frame` returns
    // such an index.
    std::vector<Ax> frames;
    std::vector<std::optional<Frame>> extents;
    std::vector<std::optional<std::string>> names;
    std::vector<bool> active;
};

Frames frames_of(GDBusConnection* c, std::string const& bus, milliseconds limit) {
    Frames out;
    out.frames = objects_of(run_one(
        c, Call{bus, root_path, accessible_iface, "GetChildren", nullptr, "(a(so))"}, limit));
    std::vector<Call> calls;
    for (auto const& f : out.frames) {
        calls.push_back(extents(f));
        calls.push_back(get_property(f, accessible_iface, "Name"));
        calls.push_back(Call{f.bus, f.path, accessible_iface, "GetState", nullptr, "(au)"});
    }
    auto got = run(c, std::move(calls), limit);
    // Three answers per frame, in the order they were asked: frame 2 has its extents at 6, its
    // name at 7 and its state at 8.
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        out.extents.push_back(frame_of(got[3 * i]));
        out.names.push_back(property_string(got[3 * i + 1]));
        auto states = states_of(got[3 * i + 2]);
        // A frame whose state could not be read counts as not active, which keeps the list as long
        // as the others.
        out.active.push_back(states && has(*states, state::active));
    }
    return out;
}

std::optional<double> number(std::string const& text) {
    double d = 0;
    // The whole text has to be a number: "12.5" passes, while "12px", " 12" and an empty text do
    // not. The decimal sign is a point in every locale.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return d;
}

}  // namespace

// The connection and the lock around opening it. Callers receive a reference of their own and use
// it after the lock is released, so replacing `connection` does not pull it from under them.
struct Accessibility::Bus {
    std::mutex mutex;
    Ref<GDBusConnection> connection;  // guarded by mutex

    // A connection to the bus at `address`, or none within the limit.
    static Ref<GDBusConnection> open(std::string const& address) {
        // Lives on this stack and is written by the callback; `context.run` returns only after
        // `done` is set, so the pointer stays valid.
        struct Opening {
            Ref<GDBusConnection> connection;
            bool done = false;
        } opening;

        ThreadContext context;
        Ref<GCancellable> cancellable(g_cancellable_new());
        // Opens a private connection rather than GIO's shared one, so closing it disturbs no other
        // user in the process. The message bus flag makes GIO register with the bus, which gives
        // the connection its name.
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Opening*>(data);
                GError* error = nullptr;
                // On failure or cancellation the finish call returns null, and the empty `Ref`
                // tells the caller so.
                o->connection =
                    Ref<GDBusConnection>(g_dbus_connection_new_for_address_finish(result, &error));
                if (error != nullptr) {
                    g_error_free(error);
                }
                o->done = true;
            },
            &opening);
        context.run([&] { return opening.done; }, connect_limit, cancellable.get());
        return std::move(opening.connection);
    }

    // The live connection to the accessibility bus, opened when there is none.
    Ref<GDBusConnection> get(std::string const& session_bus) {
        // Held for the whole opening, so threads that arrive together wait for one connection
        // instead of each making their own.
        std::lock_guard lock(mutex);
        if (connection && !g_dbus_connection_is_closed(connection.get())) {
            return Ref<GDBusConnection>::shared(connection.get());
        }
        // Dropped first, so that a failure below leaves no closed connection behind and the next
        // call tries again.
        connection = Ref<GDBusConnection>();
        std::string address = session_bus;
        if (address.empty()) {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (found == nullptr) {
                return {};
            }
            address = found;
            g_free(found);
        }
        // Opening this, asking for the address and opening the second bus each have 1500 ms, so
        // together they can take about 4.5 s while other callers wait on the lock.
        auto session = open(address);
        if (!session) {
            return {};
        }
        // The session bus starts the accessibility bus when asked.
        GError* error = nullptr;
        // Automatic start is allowed here, unlike in `run`, because the service may not be running
        // yet.
        Variant reply(g_dbus_connection_call_sync(
            session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(connect_limit.count()),
            nullptr, &error));
        if (error != nullptr) {
            g_error_free(error);
        }
        // The session bus was needed only for the address. The reply is already held and does not
        // depend on the connection.
        g_dbus_connection_close(session.get(), nullptr, nullptr, nullptr);
        if (!reply) {
            return {};
        }
        gchar const* a11y = nullptr;
        // `a11y` points into `reply`, which lives to the end of the function.
        g_variant_get(reply.get(), "(&s)", &a11y);
        connection = open(a11y);
        if (!connection) {
            return {};
        }
        return Ref<GDBusConnection>::shared(connection.get());
    }

    // Closes the connection instead of only dropping this reference, so another holder would find
    // it closed too.
    ~Bus() {
        if (connection) {
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        }
    }
};

Accessibility::Accessibility(Options options)
    : options_(std::move(options)), bus_(std::make_unique<Bus>()) {}

// Defined here because `Bus` is complete only in this file, and deleting through the `unique_ptr`
// needs the complete type.
Accessibility::~Accessibility() = default;

// Not a mere look at a flag: with no open connection this opens one and can block for as long as
// that takes.
bool Accessibility::answers() { return static_cast<bool>(bus_->get(options_.session_bus)); }

backend::Outcome<backend::Tree> Accessibility::publish(Ax const& root,
                                                       std::optional<std::uint64_t> window,
                                                       std::uint32_t depth,
                                                       std::uint32_t max_elements) {
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    auto limit = options_.reply_limit;
    // The limit applies to each element, not to the walk as a whole, so a large tree may take many
    // times as long.
    auto walk = outline::walk<Ax>(
        root, depth, max_elements, [&](Ax const& ax) { return read_element(c.get(), ax, limit); },
        options_.now);
    backend::Tree tree;
    tree.window = window;
    // The count and the truncation reason are read before the walk is moved into the tracker
    // below.
    tree.elements = static_cast<std::uint32_t>(
        std::min<std::size_t>(walk.nodes.size(), std::numeric_limits<std::uint32_t>::max()));
    tree.truncated = walk.truncated;
    tree.text = tracker_.publish(std::move(walk));
    return tree;
}

backend::Outcome<backend::Tree> Accessibility::tree_of(WindowRef const& window, std::uint32_t depth,
                                                       std::uint32_t max_elements) {
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    auto bus = app_of_pid(c.get(), window.pid, options_.reply_limit);
    // A missing application and an unmatched frame give the same message, since for the caller the
    // window has no element in both cases.
    if (!bus) {
        return std::unexpected(ToolError{ErrorCode::not_found, not_in_window(window.number)});
    }
    auto frames = frames_of(c.get(), *bus, options_.reply_limit);
    auto chosen = match_frame(window, frames.extents, frames.names);
    if (!chosen) {
        return std::unexpected(ToolError{ErrorCode::not_found, not_in_window(window.number)});
    }
    return publish(frames.frames[*chosen], window.number, depth, max_elements);
}

backend::Outcome<backend::Tree> Accessibility::tree_of_front(std::optional<WindowRef> const& front,
                                                             std::uint32_t depth,
                                                             std::uint32_t max_elements) {
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    // Checked after the connection, so a session without accessibility is told that first.
    if (!front) {
        return std::unexpected(
            ToolError{ErrorCode::failed, "no frontmost app to read the tree of"});
    }
    auto bus = app_of_pid(c.get(), front->pid, options_.reply_limit);
    if (!bus) {
        return std::unexpected(ToolError{ErrorCode::failed, std::string(no_front_window)});
    }
    auto frames = frames_of(c.get(), *bus, options_.reply_limit);
    // Also guarantees that index 0, the fallback below, exists.
    if (frames.frames.empty()) {
        return std::unexpected(ToolError{ErrorCode::failed, std::string(no_front_window)});
    }
    if (auto chosen = match_frame(*front, frames.extents, frames.names)) {
        return publish(frames.frames[*chosen], front->number, depth, max_elements);
    }
    auto active = std::find(frames.active.begin(), frames.active.end(), true);
    std::size_t const i = active == frames.active.end()
                              ? 0
                              : static_cast<std::size_t>(active - frames.active.begin());
    // No window number is given because this frame was chosen as active or first and was not
    // matched to the X window.
    return publish(frames.frames[i], std::nullopt, depth, max_elements);
}

// When the interfaces are unknown the answer is true, so the operation is tried and the
// application's own error decides.
bool Accessibility::Live::offers(std::string_view name) const {
    return !interfaces ||
           std::find(interfaces->begin(), interfaces->end(), name) != interfaces->end();
}

// Turns an id of the latest tree into an object that can be called. An unknown id fails in the
// tracker before anything is sent.
backend::Outcome<Accessibility::Live> Accessibility::alive(std::string const& id) {
    auto ax = tracker_.find(id);
    if (!ax) {
        return std::unexpected(ax.error());
    }
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    // The interfaces also tell whether the element is still there.
    auto offered = run_one(
        c.get(), Call{ax->bus, ax->path, accessible_iface, "GetInterfaces", nullptr, "(as)"},
        options_.reply_limit);
    if (!offered) {
        // Only these two faults prove that the element cannot be used. After another one, such as
        // a time-out, it is returned with its interfaces unknown.
        if (offered.error().fault == Fault::gone || offered.error().fault == Fault::closed) {
            return std::unexpected(action_error(offered.error(), "reading the element"));
        }
        return Live{std::move(*ax), std::nullopt};
    }
    return Live{std::move(*ax), strings_of(offered)};
}

backend::Outcome<backend::ScreenPoint> Accessibility::element_center(std::string const& id) {
    // Asked before the id is looked up, so a missing bus is reported as such and not as an unknown
    // element.
    if (!bus_->get(options_.session_bus)) {
        return std::unexpected(permission_error());
    }
    auto ax = alive(id);
    if (!ax) {
        return std::unexpected(ax.error());
    }
    // Taken again because the connection may have closed while `alive` was waiting.
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    std::optional<Frame> frame;
    if (ax->offers("org.a11y.atspi.Component")) {
        frame = frame_of(run_one(c.get(), extents(ax->ax), options_.reply_limit));
    }
    // A missing interface and a failed read both end here with the same message.
    if (!frame) {
        return std::unexpected(ToolError{
            ErrorCode::failed,
            fmt::format("element {} has no position (it may be off screen or not drawn)", id)});
    }
    // Halves are kept: x 100 with width 51 gives 125.5.
    return backend::ScreenPoint{frame->x + frame->width * 0.5, frame->y + frame->height * 0.5};
}

// Does not go through `alive`, so an element that has vanished can still be named while its
// application runs. Only an unknown id is an error; a missing bus gives an empty `AppName`.
backend::Outcome<AppName> Accessibility::app_of(std::string const& id) {
    auto ax = tracker_.find(id);
    if (!ax) {
        return std::unexpected(ax.error());
    }
    AppName out;
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return out;
    }
    std::vector<Call> calls;
    calls.push_back(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", ax->bus.c_str()),
                         "(u)"});
    // The name is read from the application's root object, not from the element.
    calls.push_back(get_property(Ax{ax->bus, root_path}, accessible_iface, "Name"));
    auto got = run(c.get(), std::move(calls), options_.reply_limit);
    if (got[0]) {
        guint32 pid = 0;
        g_variant_get(got[0]->get(), "(u)", &pid);
        out.pid = pid;
    }
    out.name = property_string(got[1]);
    return out;
}

namespace {

using Done = std::expected<void, CallError>;
using Live = Accessibility::Live;

// Builds a fault found on this side, in the same form as one from the bus, so `action_error` words
// both alike.
CallError unsupported(std::string what) { return CallError{Fault::unsupported, std::move(what)}; }

// Performs the first of the element's actions whose name is in `wanted` (in that order of
// preference); with `any`, the element's first action when none is.
Done perform(GDBusConnection* c, Live const& live, std::vector<std::string_view> const& wanted,
             bool any, milliseconds limit) {
    if (!live.offers("org.a11y.atspi.Action")) {
        return std::unexpected(unsupported("no actions"));
    }
    Ax const& ax = live.ax;
    auto count = inner(run_one(c, get_property(ax, "org.a11y.atspi.Action", "NActions"), limit));
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
        return std::unexpected(unsupported("no actions"));
    }
    // A count of zero or less skips the loops, and the fallback below requires `n > 0`, so it ends
    // as "no such action".
    gint32 const n = g_variant_get_int32(count.get());
    std::vector<Call> calls;
    for (gint32 i = 0; i < n; ++i) {
        calls.push_back(Call{ax.bus, ax.path, "org.a11y.atspi.Action", "GetName",
                             g_variant_new("(i)", i), "(s)"});
    }
    auto names = run(c, std::move(calls), limit);
    std::optional<gint32> chosen;
    // The outer loop runs over the wishes, so their order decides and not the element's. With
    // "click" wanted before "press", an element listing press, click gets index 1.
    for (auto want : wanted) {
        for (gint32 i = 0; i < n && !chosen; ++i) {
            auto name = string_answer(names[static_cast<std::size_t>(i)]);
            // Equal lengths are required first, because comparing a prefix alone would let
            // "expand" match "expand or contract". Case is ignored.
            if (name && name->size() == want.size() &&
                ::strncasecmp(name->data(), want.data(), want.size()) == 0) {
                chosen = i;
            }
        }
    }
    if (!chosen && any && n > 0) {
        chosen = 0;
    }
    if (!chosen) {
        return std::unexpected(unsupported("no such action"));
    }
    auto did = run_one(c,
                       Call{ax.bus, ax.path, "org.a11y.atspi.Action", "DoAction",
                            g_variant_new("(i)", *chosen), "(b)"},
                       limit);
    if (!did) {
        return std::unexpected(did.error());
    }
    // The call went through but the application answered false, which is reported as unsupported.
    if (bool_answer(did) != true) {
        return std::unexpected(unsupported("the action did nothing"));
    }
    return {};
}

// For methods that answer with a boolean: an error passes through unchanged, while false becomes
// the fault the caller picks for it.
Done answered_true(Answer const& answer, Fault when_false) {
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (bool_answer(answer) != true) {
        return std::unexpected(CallError{when_false, "refused"});
    }
    return {};
}

Done open_or_close(GDBusConnection* c, Live const& live, bool open, milliseconds limit) {
    Ax const& ax = live.ax;
    auto states = states_of(
        run_one(c, Call{ax.bus, ax.path, accessible_iface, "GetState", nullptr, "(au)"}, limit));
    // Already as wished, so nothing is done. This check matters because "expand or contract" is in
    // both lists below and would reverse an element that is already right.
    if (states && has(*states, state::expandable) && has(*states, state::expanded) == open) {
        return {};
    }
    if (open) {
        // The names run from the most exact to the most general. `any` is false, so an element
        // with none of them fails instead of doing something unrelated.
        return perform(c, live,
                       {"expand", "expand or contract", "expand or collapse", "popup", "show menu",
                        "open", "click", "press", "activate"},
                       false, limit);
    }
    return perform(c, live,
                   {"collapse", "expand or contract", "expand or collapse", "cancel", "close"},
                   false, limit);
}

Done select_all(GDBusConnection* c, Live const& live, milliseconds limit) {
    if (!live.offers("org.a11y.atspi.Text")) {
        return std::unexpected(unsupported("no text"));
    }
    Ax const& ax = live.ax;
    auto count =
        inner(run_one(c, get_property(ax, "org.a11y.atspi.Text", "CharacterCount"), limit));
    gint32 length = 0;
    if (count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
        length = g_variant_get_int32(count.get());
    }
    // The arguments are selection 0, start 0 and the end. This changes an existing selection, and
    // an application may refuse when there is none.
    auto set = answered_true(run_one(c,
                                     Call{ax.bus, ax.path, "org.a11y.atspi.Text", "SetSelection",
                                          g_variant_new("(iii)", 0, 0, length), "(b)"},
                                     limit),
                             Fault::unsupported);
    // After these two faults a second call would fail as well or wait out another limit, so the
    // result is returned at once.
    if (set || set.error().fault == Fault::gone || set.error().fault == Fault::timed_out) {
        return set;
    }
    // Without a selection to change, a new one is made.
    return answered_true(run_one(c,
                                 Call{ax.bus, ax.path, "org.a11y.atspi.Text", "AddSelection",
                                      g_variant_new("(ii)", 0, length), "(b)"},
                                 limit),
                         Fault::unsupported);
}

// A slider or spin button takes a number.
Done set_number(GDBusConnection* c, Live const& live, std::string const& value,
                milliseconds limit) {
    if (!live.offers("org.a11y.atspi.Value")) {
        return std::unexpected(unsupported("no value"));
    }
    // Parsed before anything is sent, so a bad number is refused here and the application sees no
    // call.
    auto n = number(value);
    if (!n) {
        return std::unexpected(CallError{Fault::refused, "not a number"});
    }
    // Setting a property has an empty reply, so the absence of an error is the only sign of
    // success.
    auto set = run_one(c,
                       Call{live.ax.bus, live.ax.path, properties_iface, "Set",
                            g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue",
                                          g_variant_new_double(*n)),
                            "()"},
                       limit);
    if (!set) {
        return std::unexpected(set.error());
    }
    return {};
}

Done set_value(GDBusConnection* c, Live const& live, std::string const& value, milliseconds limit) {
    // Editable text comes first. With unknown interfaces `offers` is true, so the text call is the
    // one tried then.
    if (!live.offers("org.a11y.atspi.EditableText")) {
        return set_number(c, live, value, limit);
    }
    return answered_true(
        run_one(c,
                Call{live.ax.bus, live.ax.path, "org.a11y.atspi.EditableText", "SetTextContents",
                     g_variant_new("(s)", value.c_str()), "(b)"},
                limit),
        Fault::refused);
}

}  // namespace

backend::Outcome<void> Accessibility::ui_act(std::string const& id, tc::UiAction action,
                                             std::optional<std::string> const& value) {
    if (!bus_->get(options_.session_bus)) {
        return std::unexpected(permission_error());
    }
    auto ax = alive(id);
    if (!ax) {
        return std::unexpected(ax.error());
    }
    auto c = bus_->get(options_.session_bus);
    if (!c) {
        return std::unexpected(permission_error());
    }
    // Applies to each call, so an action of several steps may take several times as long.
    // `perform` makes up to three rounds.
    auto const limit = options_.reply_limit;
    Done done;
    switch (action) {
        // Both use the same names, and when none matches they fall back to the element's first
        // action, unlike expand and collapse.
        case tc::UiAction::invoke:
        case tc::UiAction::toggle:
            done = perform(c.get(), *ax, {"click", "press", "activate", "toggle"}, true, limit);
            break;
        case tc::UiAction::set_value:
            // Returned directly, since this is a mistake in the arguments and not a fault of the
            // element.
            if (!value) {
                return std::unexpected(ToolError::bad_args("set_value needs a value"));
            }
            done = set_value(c.get(), *ax, *value, limit);
            break;
        case tc::UiAction::focus:
            if (!ax->offers("org.a11y.atspi.Component")) {
                done = std::unexpected(unsupported("no component"));
                break;
            }
            done = answered_true(run_one(c.get(),
                                         Call{ax->ax.bus, ax->ax.path, "org.a11y.atspi.Component",
                                              "GrabFocus", nullptr, "(b)"},
                                         limit),
                                 Fault::unsupported);
            break;
        case tc::UiAction::expand:
            done = open_or_close(c.get(), *ax, true, limit);
            break;
        case tc::UiAction::collapse:
            done = open_or_close(c.get(), *ax, false, limit);
            break;
        case tc::UiAction::select_text:
            done = select_all(c.get(), *ax, limit);
            break;
    }
    // The context becomes, for example, "SetValue on e4", and leads the message for all faults but
    // a closed bus.
    if (!done) {
        return std::unexpected(
            action_error(done.error(), fmt::format("{} on {}", action_name(action), id)));
    }
    return {};
}

}  // namespace norvo_eye_x11::atspi
