// Runs under in_session.sh: a private X display and D-Bus session. A fake desktop watcher on
// that bus takes the status item's registration and reads its title, icon and menu as a
// desktop would.
#include "app/tray/indicator.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <mutex>
#include <png.h>
#include <sstream>
#include <utility>

#include "app/tray/icon.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app::tray {
namespace {

using norvo_base::testing::TempDir;

char const* const watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Where to reach a status item: the bus name its registration came from and the object path it is
// exported at.
struct Registered {
    std::string sender;
    std::string path;
};

// What the watcher does with the first registration; the later ones it takes.
enum class FirstRegistration {
    taken,
    refused,
    // Answered, as taken, only when the next registration comes.
    held,
};

// The bus callbacks get a pointer to this object as their user data and change its fields while
// the main loop turns, so it must stay at one address; hence no copies.
struct FakeWatcher {
    GDBusConnection* bus = nullptr;
    // Set by a registration that was taken, and overwritten by a later one, so it names the newest
    // item. It stays empty after a refused or held first try.
    std::optional<Registered> item;
    bool named = false;
    int registrations = 0;
    FirstRegistration first = FirstRegistration::taken;
    GDBusMethodInvocation* held = nullptr;

    FakeWatcher() = default;
    FakeWatcher(FakeWatcher const&) = delete;
    FakeWatcher& operator=(FakeWatcher const&) = delete;

    // Leaves the bus, so that the desktop has no watcher any more.
    ~FakeWatcher() {
        // An answer still held is given before the connection closes, since returning a value is
        // also what releases the invocation.
        if (held) {
            g_dbus_method_invocation_return_value(held, nullptr);
        }
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    static void method(GDBusConnection*, char const* sender, char const*, char const*,
                       char const* name, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
        auto* w = static_cast<FakeWatcher*>(self);
        if (std::string_view(name) == "RegisterStatusNotifierItem") {
            // The count goes up before the checks, so 1 means the first registration. A refusal
            // returns before `item` is set, and a test that waits for `item` therefore waits for a
            // second registration.
            if (++w->registrations == 1 && w->first == FirstRegistration::refused) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.Failed", "not now");
                return;
            }
            if (w->registrations == 1 && w->first == FirstRegistration::held) {
                w->held = invocation;
                return;
            }
            // The second registration sets the first one free: its late answer goes out before the
            // new item is recorded. The exchange clears `held`, so neither a third registration
            // nor the destructor answers the same invocation twice.
            if (w->held) {
                g_dbus_method_invocation_return_value(std::exchange(w->held, nullptr), nullptr);
            }
            // "&s" lends a pointer into `params`; the string copy below is what may be changed and
            // kept.
            char const* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string path = service;
            // The argument may be an object path or a bus name. "/org/x/item" is kept as the path,
            // while "org.x.item" gives the default path "/StatusNotifierItem"; the sender is the
            // address in both cases.
            if (!path.starts_with("/")) {
                path = "/StatusNotifierItem";
            }
            w->item = Registered{sender, path};
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, char const*, char const*, char const*,
                              char const* name, GError**, gpointer) {
        std::string_view n = name;
        // Says that a host is there to show items, though none registers here, so an item that
        // asks has no cause to fall back to a plain tray icon.
        if (n == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(TRUE);
        }
        if (n == "ProtocolVersion") {
            return g_variant_new_int32(0);
        }
        // What is left is the list of registered items, which reads as empty even after a
        // registration.
        return g_variant_new_strv(nullptr, 0);
    }

    void start() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(address, nullptr) << error->message;
        // A private connection, not the process's shared one: the watcher is then a peer of its
        // own on the bus, and closing it in the destructor does not cut off the tray's connection.
        // The message bus flag makes GDBus say hello to the bus, without which no name could be
        // owned.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        ASSERT_NE(bus, nullptr) << error->message;
        auto* info = g_dbus_node_info_new_for_xml(watcher_xml, &error);
        ASSERT_NE(info, nullptr);
        static GDBusInterfaceVTable const vtable{method, property, nullptr, {}};
        // The object is exported before the name is asked for, so whoever sees the name appear
        // finds the object behind it.
        ASSERT_NE(
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, this, nullptr, &error),
            0u);
        // The registration holds its own reference to the interface's description, so the parsed
        // node can go.
        g_dbus_node_info_unref(info);
        // Only asks for the name. The answer comes through the main loop, which sets `named`, so a
        // caller must turn the loop before it relies on the watcher.
        g_bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, char const*, gpointer self) {
                static_cast<FakeWatcher*>(self)->named = true;
            },
            nullptr, this, nullptr);
    }
};

// Runs the main loop until `done` holds; gives false when nothing changed for a long while (on
// a loaded machine the tray may make its item again after 5 and 10 s).
template <class F>
bool spin_until(F done) {
    // The limit is 60 s from the call, however many events arrive meanwhile. The timer also wakes
    // the blocking iteration below, which could otherwise sleep for ever when no event comes.
    bool gave_up = false;
    auto const source = g_timeout_add_seconds(
        60,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &gave_up);
    // `done` is asked before the first iteration, so a condition that already holds returns
    // without turning the loop. It may itself call spin_until, as wait_for_menu's does, since each
    // call has its own flag and timer.
    while (!done() && !gave_up) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // A timer that fired has removed itself, and removing it again would make GLib complain. One
    // that has not fired must go, as it points at a local of this call.
    if (!gave_up) {
        g_source_remove(source);
    }
    return !gave_up;
}

// The outcome of one call. `reply` belongs to whoever receives it and is null when the call
// failed, in which case `error` says why.
struct Reply {
    GVariant* reply = nullptr;
    bool done = false;
    std::string error;  // the D-Bus error's name and text
};

// Calls a method asynchronously, turning the main loop meanwhile so that the item can answer.
Reply try_call(GDBusConnection* bus, Registered const& to, char const* path, char const* iface,
               char const* method, GVariant* params) {
    Reply out;

    // A timeout of -1 is GDBus's default of 25 s, so a call without an answer ends with an error
    // before spin_until's 60 s are over. The callback writes into `out` on this stack, which is
    // why the function waits for `done`.
    g_dbus_connection_call(
        bus, to.sender.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Reply*>(data);
            GError* error = nullptr;
            o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                // For an error sent by the other side, GDBus puts the D-Bus error name in front of
                // the text; layout() searches for that name.
                o->error = error->message;
                g_error_free(error);
            }
            o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return out;
}

// For calls that must succeed: an error fails the test with its text, and the result is then null.
// The caller releases the reply.
GVariant* call(GDBusConnection* bus, Registered const& to, char const* path, char const* iface,
               char const* method, GVariant* params) {
    auto out = try_call(bus, to, path, iface, method, params);
    EXPECT_EQ(out.error, "");
    return out.reply;
}

std::string text_property(GVariant* all, char const* key) {
    char const* value = nullptr;
    // A lookup fails when the value has another type, so the key is tried as a string, such as
    // Title, and then as an object path, such as Menu. The result is a copy and outlives the
    // dictionary.
    if (!g_variant_lookup(all, key, "&s", &value) && !g_variant_lookup(all, key, "&o", &value)) {
        return "<absent>";
    }
    return value;
}

// One entry of the menu as read over the bus, with its submenu in `children`.
struct MenuItem {
    std::int32_t id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
    std::vector<MenuItem> children;
};

// Reads a node of type (ia{sv}av) and, by recursion, all below it. The "@" formats hand out
// references of their own, which are released at the end.
MenuItem read_layout(GVariant* node) {
    MenuItem out;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
    char const* label = nullptr;
    char const* type = nullptr;
    // The menu protocol leaves out properties that have their default value, so a missing
    // "enabled" means true. The "b" format writes a whole gboolean, wider than a bool, so the
    // field cannot be passed directly.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
        out.label = "-";
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
        out.label = label;
    }
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        out.enabled = enabled;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    // Each child comes boxed in a variant and has to be unboxed before it is a node again. Both
    // the box and its content are new references.
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        GVariant* inner = g_variant_get_variant(child);
        out.children.push_back(read_layout(inner));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

// Takes the place of the app's loop and keeps the identifiers of menu events in the order they
// come; other events are dropped. The list is touched under the mutex, by post() and by the tests
// while they poll.
struct Posted final : norvo_app_host::Proxy {
    std::mutex mutex;
    std::vector<std::string> menu;

    void post(norvo_app_host::Ev ev) override {
        if (auto* m = std::get_if<norvo_app_host::ev::Menu>(&ev)) {
            std::lock_guard lock(mutex);
            menu.push_back(m->id);
        }
    }
};

// Gives each test a temporary folder, a watcher that already owns its name and a recorder for
// posted events. A tray made in a test's body is destroyed before TearDown runs, so complaints
// raised while it is let go are still counted.
struct IndicatorTest : ::testing::Test {
    TempDir dir;
    FakeWatcher watcher;
    std::shared_ptr<Posted> posted = std::make_shared<Posted>();
    // GObject's complaints while the test ran, such as an object released once too often when
    // an item is let go.
    std::vector<std::string> gobject_criticals;
    guint gobject_log = 0;

    void SetUp() override {
        gobject_log = g_log_set_handler(
            "GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
            [](char const*, GLogLevelFlags, char const* message, gpointer self) {
                static_cast<IndicatorTest*>(self)->gobject_criticals.emplace_back(message);
            },
            this);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        watcher.start();
        // A tray made before the watcher has its name could find no watcher and fall back, so the
        // test body must not start earlier.
        ASSERT_TRUE(spin_until([&] { return watcher.named; }));
    }

    void TearDown() override {
        g_log_remove_handler("GLib-GObject", gobject_log);
        EXPECT_EQ(gobject_criticals, std::vector<std::string>{});
    }

    // The reply is a tuple around one dictionary, so callers take child 0 and release both.
    // `watcher.item` must be set, as it is dereferenced here.
    GVariant* properties() {
        return call(watcher.bus, *watcher.item, watcher.item->path.c_str(),
                    "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    }

    // The menu as the desktop reads it; none while the item has not exported it yet (the menu's
    // server fetches the bus on its own, so it may come after the item's registration).
    std::optional<MenuItem> layout(std::string const& menu_path) {
        // Asks from node 0, the root, with depth -1 for the whole tree and an empty name list for
        // every property.
        auto out =
            try_call(watcher.bus, *watcher.item, menu_path.c_str(), "com.canonical.dbusmenu",
                     "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!out.reply) {
            // The one error let through is that no object exists at the path yet, which callers
            // may retry. Any other error fails the test at once instead of being polled until the
            // time limit.
            EXPECT_NE(out.error.find("org.freedesktop.DBus.Error.UnknownMethod: Object does not "
                                     "exist at path"),
                      std::string::npos)
                << out.error;
            return std::nullopt;
        }
        guint32 revision = 0;
        GVariant* root = nullptr;
        // Only the outer pair is unpacked; the "@" keeps the root node whole for read_layout.
        g_variant_get(out.reply, "(u@(ia{sv}av))", &revision, &root);
        auto menu = read_layout(root);
        g_variant_unref(root);
        g_variant_unref(out.reply);
        return menu;
    }

    // Waits until the exported menu's top items read `want`, as the GTK menu is followed while
    // the main loop turns.
    MenuItem wait_for_menu(std::string const& menu_path, std::vector<std::string> const& want);
};

// Top level only: a submenu counts as its own label, and its entries are not listed.
std::vector<std::string> labels(MenuItem const& m) {
    std::vector<std::string> out;
    for (auto const& c : m.children) {
        out.push_back(c.label);
    }
    return out;
}

MenuItem IndicatorTest::wait_for_menu(std::string const& menu_path,
                                      std::vector<std::string> const& want) {
    // Keeps the last layout that could be read, so that after a time-out the failure message shows
    // what the menu held instead.
    MenuItem root;
    EXPECT_TRUE(spin_until([&] {
        g_main_context_iteration(nullptr, FALSE);
        auto read = layout(menu_path);
        if (!read) {
            return false;
        }
        root = std::move(*read);
        return labels(root) == want;
    })) << ::testing::PrintToString(labels(root));
    return root;
}

TEST_F(IndicatorTest, TheWatcherReadsTitleIconAndMenu) {
    auto made = make_indicator(posted, "NORVO 0.1.25 (abcdef0)", dir.path());
    ASSERT_TRUE(made) << made.error();
    auto& tray = **made;
    tray.show(shell::Light::grey);
    tray.set_agents({});
    // The item registers on its own while the loop turns; properties() may be called only after
    // this.
    ASSERT_TRUE(spin_until([&] { return watcher.item.has_value(); }));

    auto* all = properties();
    ASSERT_NE(all, nullptr);
    GVariant* dict = g_variant_get_child_value(all, 0);
    EXPECT_EQ(text_property(dict, "Title"), "norvo");
    EXPECT_EQ(text_property(dict, "IconName"), "norvo-grey-light");
    auto const folder = text_property(dict, "IconThemePath");
    EXPECT_EQ(folder, (dir / "tray").string());
    auto const menu_path = text_property(dict, "Menu");
    g_variant_unref(dict);
    g_variant_unref(all);

    struct stat st {};

    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // libpng's simplified reader wants the version set before it opens the file and the output
    // format set between the header and the pixels.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (folder + "/norvo-grey-light.png").c_str()));
    image.format = PNG_FORMAT_RGBA;
    Image pixels{};
    // The finishing call writes width * height * 4 bytes into `pixels`, so a picture of another
    // size must stop the test first.
    ASSERT_EQ(image.width * image.height * 4, pixels.size());
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    // The file must hold the drawn icon byte for byte, alpha and the colour under clear pixels
    // included.
    EXPECT_EQ(pixels, icon(shell::Light::grey, false));

    tray.apply(shell::Light::grey, "signed out", "NORVO 0.1.25", {.signed_out = true});
    std::vector<std::string> const want{"Open norvo",
                                        "-",
                                        "norvo: signed out",
                                        "NORVO 0.1.25",
                                        "Pause access",
                                        "-",
                                        "Copy MCP address",
                                        "Copy setup for an agent (with its token)",
                                        "Open the page (who is connected, tasks)",
                                        "Open log",
                                        "-",
                                        "Sign in to NORVO…",
                                        "Quit norvo (the machine stays online)"};
    auto const root = wait_for_menu(menu_path, want);
    // wait_for_menu reports a mismatch but lets the test go on, so this assertion guards the fixed
    // indexes below: 7 is the agents' submenu and 9 is the log entry.
    ASSERT_EQ(labels(root), want);
    std::vector<std::string> disabled;
    for (auto const& c : root.children) {
        if (!c.enabled) {
            disabled.push_back(c.label);
        }
    }
    EXPECT_EQ(disabled, (std::vector<std::string>{"norvo: signed out", "NORVO 0.1.25",
                                                  "Pause access", "Copy MCP address",
                                                  "Copy setup for an agent (with its token)",
                                                  "Open the page (who is connected, tasks)"}));
    // With no agents the submenu still has one entry, a disabled line that says so.
    ASSERT_EQ(root.children[7].children.size(), 1u);
    EXPECT_EQ(root.children[7].children[0].label, "No agent has a token yet");
    EXPECT_FALSE(root.children[7].children[0].enabled);

    // Read anew, since the earlier reply is a snapshot: the status text given to apply() must now
    // follow the name in the title.
    all = properties();
    dict = g_variant_get_child_value(all, 0);
    EXPECT_EQ(text_property(dict, "Title"), "norvo: signed out");
    g_variant_unref(dict);
    g_variant_unref(all);

    // A click as the desktop reports it reaches the loop as the item's identifier.
    auto const log_id = root.children[9].id;
    g_variant_unref(call(watcher.bus, *watcher.item, menu_path.c_str(), "com.canonical.dbusmenu",
                         "Event",
                         g_variant_new("(isvu)", log_id, "clicked", g_variant_new_int32(0), 0u)));
    // The answer to Event does not say that the click was handled, so the loop turns until
    // something is posted.
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(posted->mutex);
        return !posted->menu.empty();
    }));
    EXPECT_EQ(posted->menu, std::vector<std::string>{"log"});
}

// An item the watcher did not take stays unseen: a refused one falls back to a plain tray icon
// for good while the watcher is there, one whose library lost the race between the watcher and
// the bus never registers, one still waiting for its answer may never get it. The tray makes it
// again, with its icon, title and menu of now, and lets the old one go even when its answer
// comes after all.
struct UntakenCase {
    // Becomes part of the test's name, where googletest takes only letters, digits and
    // underscores.
    std::string name;
    FirstRegistration first;
};

struct UntakenItemTest : IndicatorTest, ::testing::WithParamInterface<UntakenCase> {};

INSTANTIATE_TEST_SUITE_P(Watchers, UntakenItemTest,
                         ::testing::Values(UntakenCase{"Refused", FirstRegistration::refused},
                                           UntakenCase{"AnsweredAfterTheNextCame",
                                                       FirstRegistration::held}),
                         [](auto const& info) { return info.param.name; });

TEST_P(UntakenItemTest, IsMadeAgain) {
    // Must be set before the tray is made, because the watcher looks at it when the first
    // registration arrives.
    watcher.first = GetParam().first;
    std::ostringstream err;
    auto made = make_indicator(posted, "NORVO 0.1.25", dir.path(), err);
    ASSERT_TRUE(made) << made.error();
    auto& tray = **made;
    tray.show(shell::Light::grey);
    tray.set_agents({});
    // Changes the state before the loop turns for a registration, so the item that is finally
    // taken has to carry this light, title and agent rather than the first ones.
    tray.apply(shell::Light::green, "Online", "NORVO 0.1.25", {.agents = {"a"}});
    ASSERT_TRUE(spin_until([&] { return watcher.item.has_value(); }));
    // The first registration never sets `item` in either case, so at least one more must have
    // come.
    EXPECT_GE(watcher.registrations, 2);
    // A loaded machine may need one more try; the first is told as such.
    auto const told = err.str();
    // Compares the first line only, its newline included. Without a newline, npos + 1 wraps to 0
    // and the comparison with an empty string fails, as it should.
    EXPECT_EQ(told.substr(0, told.find('\n') + 1),
              "norvo-app: tray: the desktop has not shown the tray icon after 5 s; made it again "
              "(1 of 5)\n");

    auto* all = properties();
    ASSERT_NE(all, nullptr);
    GVariant* dict = g_variant_get_child_value(all, 0);
    EXPECT_EQ(text_property(dict, "Title"), "norvo: Online");
    EXPECT_EQ(text_property(dict, "IconName"), "norvo-green-light");
    EXPECT_EQ(text_property(dict, "Status"), "Active");
    auto const menu_path = text_property(dict, "Menu");
    g_variant_unref(dict);
    g_variant_unref(all);

    auto const root = wait_for_menu(
        menu_path, {"Open norvo", "-", "norvo: Online", "NORVO 0.1.25", "Pause access", "-",
                    "Copy MCP address", "Copy setup for an agent (with its token)",
                    "Open the page (who is connected, tasks)", "Open log", "-", "Sign out…",
                    "Quit norvo (the machine stays online)"});
    ASSERT_EQ(root.children.size(), 13u);
    ASSERT_EQ(root.children[7].children.size(), 1u);
    // The agent's name is the label, and a click on it comes back below as "agent:" and that name.
    // The click also shows that the remade item's menu is still wired to the proxy.
    EXPECT_EQ(root.children[7].children[0].label, "a");
    auto const agent_id = root.children[7].children[0].id;
    g_variant_unref(call(watcher.bus, *watcher.item, menu_path.c_str(), "com.canonical.dbusmenu",
                         "Event",
                         g_variant_new("(isvu)", agent_id, "clicked", g_variant_new_int32(0), 0u)));
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(posted->mutex);
        return !posted->menu.empty();
    }));
    EXPECT_EQ(posted->menu, std::vector<std::string>{"agent:a"});
}

// Without a watcher the status item falls back to a plain tray icon, which looks its icon
// folder up in the theme's search path.
TEST(IndicatorWithoutWatcher, FallsBackAndKeepsWorking) {
    // Uses no fixture, so no fake watcher owns the name here.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    TempDir dir;
    auto made = make_indicator(std::make_shared<Posted>(), "NORVO 0.1.25", dir.path());
    ASSERT_TRUE(made) << made.error();
    auto& tray = **made;
    tray.show(shell::Light::grey);
    tray.set_agents({});
    // Long enough for the item to give up on a watcher.
    bool waited = false;
    g_timeout_add_seconds(
        3,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    // Each iteration may block, and the timer is what surely ends the wait.
    while (!waited) {
        g_main_context_iteration(nullptr, TRUE);
    }
    tray.apply(shell::Light::green, "Online", "NORVO 0.1.25", {.agents = {"a"}});
    // Handles what is already pending without blocking and stops when nothing is left; the cap of
    // 100 ends it even if some source is always ready.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // A plain tray icon has no item on the bus to read, so the icon file of the new light is the
    // sign that apply() still worked.
    EXPECT_TRUE(std::filesystem::exists(dir / "tray/norvo-green-light.png"));
}

TEST(IconFolder, RefusesALinkInItsPlace) {
    TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    // The link leads to a real, usable directory, so a check that follows links would accept it.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "tray");
    EXPECT_FALSE(icon_folder(dir.path()).has_value());
    // Removes the link and not its target. The same call then succeeds, which shows that the link
    // was the reason for the refusal.
    std::filesystem::remove(dir / "tray");
    auto made = icon_folder(dir.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir / "tray");
}

TEST(WritePng, ReplacesALinkAtTheIconsNameAndLeavesItsTargetAlone) {
    TempDir dir;
    dir.write("victim", "precious");
    std::filesystem::create_symlink(dir / "victim", dir / "norvo-green-light.png");
    // Four opaque white pixels: 2 * 2 * 4 = 16 bytes.
    std::vector<std::uint8_t> rgba(2 * 2 * 4, 0xff);
    auto r = write_png(dir / "norvo-green-light.png", rgba, 2, 2);
    ASSERT_TRUE(r) << r.error();
    // Writing through the link would have changed this file. The name itself must end up as a
    // regular file that starts with the PNG signature.
    EXPECT_EQ(*norvo_platform::sys::read_file(dir / "victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "norvo-green-light.png"));
    EXPECT_TRUE(norvo_platform::sys::read_file(dir / "norvo-green-light.png")
                    ->starts_with("\x89PNG\r\n\x1a\n"));
    // A 3 by 2 picture needs 24 bytes and the buffer has 16, so the size check must refuse it
    // rather than read past the end.
    EXPECT_FALSE(write_png(dir / "bad.png", rgba, 3, 2));
}

}  // namespace
}  // namespace norvo_app::tray
