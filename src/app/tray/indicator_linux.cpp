/*
 * Puts the app in the desktop's tray: it builds a GTK menu, writes the icons as PNG files and
 * gives both to a status item. A click only posts the item's identifier through the proxy; changes
 * come in through the `Surface` methods, by slot for fixed items and by handle for agents. Beside
 * that, the watcher's presence, the item's connection and a single timer decide when an item the
 * desktop has not taken is replaced. The menu, icon name and title are kept apart from the status
 * item, so that a new one looks the same.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <map>
#include <ostream>
#include <png.h>
#include <unistd.h>

#include "app/tray/icon.hpp"
#include "app/tray/indicator.hpp"
#include "app/tray/tray.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"

namespace norvo_app::tray {

namespace sys = norvo_platform::sys;
namespace fs = std::filesystem;

std::expected<fs::path, std::string> icon_folder(fs::path const& data) {
    auto const folder = data / "tray";
    // A folder left from an earlier start is fine here; whether it really is a folder, and whose,
    // is settled below on the opened descriptor.
    if (auto made = sys::mkdir(folder, 0700); !made && made.error().code != EEXIST) {
        return std::unexpected(made.error().message());
    }
    // The owner check and the mode change both go through this descriptor, so they apply to the
    // same folder even if the path is swapped meanwhile. `O_NOFOLLOW` makes the open fail on a
    // link.
    auto fd = sys::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        return std::unexpected(fd.error().message());
    }
    auto st = sys::fstat(fd->get());
    if (!st) {
        return std::unexpected(st.error().message());
    }
    if (st->st_uid != sys::geteuid()) {
        return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
    }
    // Needed even after `mkdir`: the folder may be an old one with a wider mode, and the umask may
    // have narrowed a new one.
    if (auto mode = sys::fchmod(fd->get(), 0700); !mode) {
        return std::unexpected(mode.error().message());
    }
    return folder;
}

std::expected<void, std::string> write_png(fs::path const& path, std::span<std::uint8_t const> rgba,
                                           std::uint32_t width, std::uint32_t height) {
    // libpng gets only a pointer and trusts the width and height, so a short span would be read
    // past its end. The first factor is widened to `size_t` so that the product is not computed in
    // 32 bits; a 44 x 44 icon needs 7744 bytes.
    if (rgba.size() != std::size_t{width} * height * 4) {
        return std::unexpected(
            fmt::format("{}: the image is not {}x{} RGBA", path.string(), width, height));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // Encoded in memory and replaced whole, so that a link planted in the folder is never
    // written through.
    png_alloc_size_t size = 0;
    // The first pass only works out the size, the second writes. The stride of 0 means that rows
    // follow each other without gaps.
    if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return std::unexpected(fmt::format("{}: {}", path.string(), why));
    }
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return std::unexpected(fmt::format("{}: {}", path.string(), why));
    }
    // The second pass sets `size` to the bytes it wrote, so anything left over is cut off before
    // the file is written.
    bytes.resize(size);
    // The panel reads the icon; it is drawn again at the next start, so it is not flushed.
    if (auto written = norvo_platform::replace_file(path, bytes, {.mode = 0644, .durable = false});
        !written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

bool gtk_prefers_dark() {
    auto* settings = gtk_settings_get_default();
    // There are no default settings when GTK has no default screen; that counts as light.
    if (!settings) {
        return false;
    }
    gchar* theme = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
    // `g_object_get` hands over a copy of the theme name, which may be null and has to be freed
    // here.
    std::string name = theme ? theme : "";
    g_free(theme);
    for (auto& c : name) {
        // Through `unsigned char`, because `tolower` is undefined for the negative values that
        // bytes outside ASCII can have. A theme called `Adwaita-Dark` thus matches.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return prefer_dark || name.find("dark") != std::string::npos;
}

namespace {

// What a menu item needs when it is clicked. The signal's closure owns it and frees it through
// `forget_click`, so it lives as long as the connection.
struct Click {
    std::shared_ptr<norvo_app_host::Proxy> proxy;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto const* click = static_cast<Click const*>(data);
    click->proxy->post(norvo_app_host::ev::Menu{click->id});
}

void forget_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

// Menu items stay owned by us while they are out of the menu.
GtkWidget* kept(GtkWidget* w) { return GTK_WIDGET(g_object_ref_sink(w)); }

// How long the desktop's watcher may take to take the status item before it is made again; the
// wait doubles after each try, up to the last.
constexpr std::chrono::milliseconds first_take_wait{5000};
constexpr std::chrono::milliseconds last_take_wait{60000};
constexpr int most_remakes = 5;

char const* const watcher_name = "org.kde.StatusNotifierWatcher";

// The GLib callbacks hold a plain pointer to this object, so it must not move, and the destructor
// has to remove the name watch, the timer and the signal handler before the fields go.
class Indicator final : public Surface {
public:
    Indicator(std::shared_ptr<norvo_app_host::Proxy> proxy, fs::path folder, std::ostream& err)
        : proxy_(std::move(proxy)), folder_(std::move(folder)), err_(err) {}

    ~Indicator() override {
        if (watch_ != 0) {
            g_bus_unwatch_name(watch_);
        }
        // A timer left armed would call `on_waited` on a destroyed object.
        stop_waiting();
        if (indicator_) {
            // The item goes before the menu, which it still uses.
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            drop_item();
        }
        // Drops only our own references. Items still in a menu live on until the menu is destroyed
        // below; those outside it, such as an unused billing item, are freed here.
        for (auto& [handle, w] : agent_items_) {
            g_object_unref(w);
        }
        for (auto& [slot, w] : slots_) {
            g_object_unref(w);
        }
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    // Runs once, before any other method, since those look up the slots filled here. When it fails
    // the object may only be destroyed, which copes with the parts not yet made.
    std::expected<void, std::string> build(std::string const& version_line) {
        menu_ = kept(gtk_menu_new());
        agents_menu_ = gtk_menu_new();
        auto item = [&](char const* label, std::optional<std::string> id, bool enabled = true) {
            auto* w = gtk_menu_item_new_with_label(label);
            if (id) {
                connect(w, *id);
            }
            gtk_widget_set_sensitive(w, enabled);
            gtk_widget_show(w);
            return w;
        };
        auto add = [&](GtkWidget* w) { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w); };
        auto separator = [&] {
            auto* w = gtk_separator_menu_item_new();
            gtk_widget_show(w);
            add(w);
        };
        // Registers an item under its slot with a reference of ours, whether or not it is then
        // added to the menu.
        auto slot = [&](Slot s, GtkWidget* w) {
            slots_[s] = kept(w);
            return w;
        };
        add(item("Open norvo", "open"));
        separator();
        add(slot(Slot::title, item("norvo", std::nullopt, false)));
        add(slot(Slot::version, item(version_line.c_str(), std::nullopt, false)));
        add(slot(Slot::pause, item("Pause access", "pause")));
        separator();
        add(slot(Slot::copy_mcp, item("Copy MCP address", "copy_mcp")));
        auto* agents =
            slot(Slot::agents, item("Copy setup for an agent (with its token)", std::nullopt));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(agents), agents_menu_);
        add(agents);
        add(slot(Slot::page, item("Open the page (who is connected, tasks)", "page")));
        add(item("Open log", "log"));
        separator();
        add(slot(Slot::account, item("Sign out…", "account")));
        add(item("Quit norvo (the machine stays online)", "quit"));
        // This item and the next are made but not added, so they stay hidden until `insert` places
        // them.
        slot(Slot::billing, item("Account and billing…", "billing"));
        slot(Slot::stage_stop, item("Stop the demo (⌃⌥⌘.)", "stage_stop"));

        // The file must exist before the status item is made, because the item gets only a name
        // and a folder to find it in.
        icon_ = icon_name(shell::Light::grey, false);
        auto const image = icon(shell::Light::grey, false);
        if (auto written = write_icon(icon_, image); !written) {
            return written;
        }
        // The plain tray icon a desktop without a watcher gets looks our folder up in the
        // theme's search path and reads past the end of that list unless it finds it there.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder_.c_str());
        if (!make_item()) {
            return std::unexpected(std::string("the status item could not be created"));
        }
        // Comes last, so that there is an item to wait for when the watcher is reported. If the
        // watcher is already running, the callback still comes, from the main loop.
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  on_watcher_appeared, on_watcher_vanished, this, nullptr);
        return {};
    }

    bool set_text(Slot slot, std::string const& text) override {
        gtk_menu_item_set_label(GTK_MENU_ITEM(slots_.at(slot)), text.c_str());
        return true;
    }

    bool set_enabled(Slot slot, bool enabled) override {
        gtk_widget_set_sensitive(slots_.at(slot), enabled);
        return true;
    }

    // Counts everything in the menu, separators included; `insert` uses the same positions.
    std::size_t count() override {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        auto const n = g_list_length(children);
        g_list_free(children);
        return n;
    }

    bool insert(Slot slot, std::size_t position) override {
        auto* w = slots_.at(slot);
        // An item can have only one parent, so one already in the menu is refused. A position
        // equal to the count is allowed and appends.
        if (gtk_widget_get_parent(w) != nullptr || position > count()) {
            return false;
        }
        gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, static_cast<gint>(position));
        return true;
    }

    bool remove(Slot slot) override {
        auto* w = slots_.at(slot);
        // False when the item is not in the menu. Otherwise the menu's reference goes and ours
        // keeps the widget for a later `insert`.
        if (gtk_widget_get_parent(w) != menu_) {
            return false;
        }
        gtk_container_remove(GTK_CONTAINER(menu_), w);
        return true;
    }

    std::optional<std::uint64_t> append_agent(std::string const& text,
                                              std::optional<std::string> const& id,
                                              bool enabled) override {
        auto* w = kept(gtk_menu_item_new_with_label(text.c_str()));
        if (id) {
            connect(w, *id);
        }
        gtk_widget_set_sensitive(w, enabled);
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(agents_menu_), w);
        agent_items_[next_] = w;
        // Handles start at 1 and are not used again after a removal, so an old handle cannot hit a
        // newer item.
        return next_++;
    }

    bool remove_agent(std::uint64_t handle) override {
        auto it = agent_items_.find(handle);
        if (it == agent_items_.end()) {
            return false;
        }
        gtk_container_remove(GTK_CONTAINER(agents_menu_), it->second);
        g_object_unref(it->second);
        agent_items_.erase(it);
        return true;
    }

    bool set_icon(std::string const& name, std::span<std::uint8_t const> rgba) override {
        if (!write_icon(name, rgba)) {
            return false;
        }
        // Kept after the file is written, so that `make_item` can give a remade item the current
        // icon instead of the grey one.
        icon_ = name;
        app_indicator_set_icon_full(indicator_, name.c_str(), "norvo");
        return true;
    }

    bool set_tooltip(std::string const& text) override {
        // Shown as the item's title and remembered for the next `make_item`.
        title_ = text;
        app_indicator_set_title(indicator_, text.c_str());
        return true;
    }

    bool dark() override { return gtk_prefers_dark(); }

private:
    // The status item's library looks for the desktop's watcher and fetches the session bus in
    // two separate asynchronous steps. When the watcher's answer comes first, as it can on a
    // loaded machine, the library asks for the watcher on no connection at all and then neither
    // registers the item nor falls back to a plain tray icon. A watcher that refuses the item
    // leaves it as unseen. So the tray watches the watcher itself and makes the item again when
    // the watcher is there but has not taken the item within a while.
    bool make_item() {
        indicator_ = app_indicator_new_with_path(
            "norvo", icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
        if (!indicator_) {
            return false;
        }
        // A new item starts as not taken. This is set before its signal is connected, so that a
        // report from it is not overwritten.
        taken_ = false;
        changed_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_changed), this);
        app_indicator_set_icon_full(indicator_, icon_.c_str(), "norvo");
        app_indicator_set_title(indicator_, title_.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    // The stuck item keeps a reference it will never drop, so it is disposed here, which takes
    // it and its menu off the bus for the next one. Its dispose releases the menu's server
    // without forgetting it; the server is let go through its property first, so that a second
    // dispose, at the last unreference, does not release it again.
    void drop_item() {
        // Disconnected first, so that disposing the item cannot call `on_changed` and arm a new
        // wait for it.
        g_signal_handler_disconnect(indicator_, changed_);
        g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
        g_object_run_dispose(G_OBJECT(indicator_));
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }

    static void on_changed(AppIndicator*, gboolean connected, gpointer self) {
        auto* me = static_cast<Indicator*>(self);
        me->taken_ = connected;
        if (connected) {
            me->stop_waiting();
            // An item once taken gets the full number of tries again if it is lost later. Losing
            // it starts a wait only while the watcher is there.
            me->remakes_ = 0;
        } else {
            me->wait_for_take();
        }
    }

    static void on_watcher_appeared(GDBusConnection*, char const*, char const*, gpointer self) {
        auto* me = static_cast<Indicator*>(self);
        me->watcher_ = true;
        // A watcher that starts again gets a fresh set of tries, even after the tray had given up.
        me->remakes_ = 0;
        me->wait_for_take();
    }

    static void on_watcher_vanished(GDBusConnection*, char const*, gpointer self) {
        auto* me = static_cast<Indicator*>(self);
        me->watcher_ = false;
        // Without a watcher nobody could take the item, so neither waiting nor remaking would
        // help.
        me->stop_waiting();
    }

    // Arms one wait more after the last remake, so that the giving up is told.
    void wait_for_take() {
        // At most one timer runs at a time. A count above `most_remakes` means that the tray has
        // given up, and no timer is armed until the count is reset.
        if (taken_ || !watcher_ || waiting_ != 0 || remakes_ > most_remakes) {
            return;
        }
        waiting_ = g_timeout_add(static_cast<guint>(take_wait().count()), on_waited, this);
    }

    void stop_waiting() {
        if (waiting_ != 0) {
            g_source_remove(waiting_);
            waiting_ = 0;
        }
    }

    std::chrono::milliseconds take_wait() const {
        // With two remakes behind it the wait is 5 s * 4 = 20 s; with four, 80 s is cut to 60.
        return std::min(first_take_wait * (1 << remakes_), last_take_wait);
    }

    static gboolean on_waited(gpointer self) {
        auto* me = static_cast<Indicator*>(self);
        // GLib removes this source when the callback returns, so its id must be forgotten first:
        // `stop_waiting` would otherwise remove a dead source, and `wait_for_take` below would
        // refuse to arm the next one.
        me->waiting_ = 0;
        if (me->taken_ || !me->watcher_) {
            return G_SOURCE_REMOVE;
        }
        // Worked out before the count goes up, since the message tells the wait just over: the
        // first one says 5 s and 1 of 5.
        auto const waited = std::chrono::duration_cast<std::chrono::seconds>(me->take_wait());
        // The fifth remake has had its wait too, so six items were tried in all. Raising the count
        // to 6 marks the giving up, so this is told once.
        if (me->remakes_ == most_remakes) {
            ++me->remakes_;
            me->err_ << fmt::format(
                            "norvo-app: tray: the desktop has not shown the tray icon after {} "
                            "tries; it is tried again when the desktop's watcher starts again\n",
                            most_remakes + 1)
                     << std::flush;
            return G_SOURCE_REMOVE;
        }
        me->drop_item();
        ++me->remakes_;
        if (!me->make_item()) {
            me->err_ << "norvo-app: tray: the status item could not be made again\n" << std::flush;
            return G_SOURCE_REMOVE;
        }
        me->err_ << fmt::format(
                        "norvo-app: tray: the desktop has not shown the tray icon after {} s; "
                        "made it again ({} of {})\n",
                        waited.count(), me->remakes_, most_remakes)
                 << std::flush;
        // Arms the next, longer wait for the new item, unless it has been taken already.
        me->wait_for_take();
        return G_SOURCE_REMOVE;
    }

    void connect(GtkWidget* w, std::string const& id) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new Click{proxy_, id},
                              forget_click, GConnectFlags{});
    }

    std::expected<void, std::string> write_icon(std::string const& name,
                                                std::span<std::uint8_t const> rgba) {
        // A name is written once per run, so it must stand for one fixed picture: different pixels
        // under a name already written are ignored. A failed write is not noted and is tried again
        // at the next call.
        if (written_.contains(name)) {
            return {};
        }
        auto done = write_png(folder_ / (name + ".png"), rgba, icon_side, icon_side);
        if (done) {
            written_[name] = true;
        }
        return done;
    }

    std::shared_ptr<norvo_app_host::Proxy> proxy_;
    fs::path folder_;
    // Used by later timer callbacks as well, so the stream must outlive the indicator.
    std::ostream& err_;
    AppIndicator* indicator_ = nullptr;
    // The handler's id on the current `indicator_`; each remake replaces both.
    gulong changed_ = 0;
    std::string icon_;
    std::string title_ = "norvo";
    guint watch_ = 0;
    guint waiting_ = 0;
    bool watcher_ = false;
    bool taken_ = false;
    // Remakes since the item was last taken or the watcher last appeared, from 0 to
    // `most_remakes`, and one more once given up.
    int remakes_ = 0;
    GtkWidget* menu_ = nullptr;
    // Not referenced by us: it belongs to the agents item it is attached to, which `slots_` keeps
    // alive.
    GtkWidget* agents_menu_ = nullptr;
    std::map<Slot, GtkWidget*> slots_;
    std::map<std::uint64_t, GtkWidget*> agent_items_;
    std::uint64_t next_ = 1;
    std::map<std::string, bool> written_;
};

}  // namespace

std::expected<shell::loop::TrayPtr, std::string> make_indicator(
    std::shared_ptr<norvo_app_host::Proxy> proxy, std::string const& version_line,
    fs::path const& data, std::ostream& err) {
    auto folder = icon_folder(data);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Made absolute because the desktop process that loads the icons need not share our working
    // directory.
    auto surface = std::make_unique<Indicator>(std::move(proxy), fs::absolute(*folder), err);
    if (auto built = surface->build(version_line); !built) {
        return std::unexpected(built.error());
    }
    return std::make_unique<Tray>(std::move(surface));
}

}  // namespace norvo_app::tray
