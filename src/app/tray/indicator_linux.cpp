#include <cctype>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <map>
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
    if (auto made = sys::mkdir(folder, 0700); !made && made.error().code != EEXIST) {
        return std::unexpected(made.error().message());
    }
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
    if (auto mode = sys::fchmod(fd->get(), 0700); !mode) {
        return std::unexpected(mode.error().message());
    }
    return folder;
}

std::expected<void, std::string> write_png(fs::path const& path, std::span<std::uint8_t const> rgba,
                                           std::uint32_t width, std::uint32_t height) {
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
    if (!settings) {
        return false;
    }
    gchar* theme = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return prefer_dark || name.find("dark") != std::string::npos;
}

namespace {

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

class Indicator final : public Surface {
public:
    Indicator(std::shared_ptr<norvo_app_host::Proxy> proxy, fs::path folder)
        : proxy_(std::move(proxy)), folder_(std::move(folder)) {}

    ~Indicator() override {
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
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
        slot(Slot::billing, item("Account and billing…", "billing"));
        slot(Slot::stage_stop, item("Stop the demo (⌃⌥⌘.)", "stage_stop"));

        auto const name = icon_name(shell::Light::grey, false);
        auto const image = icon(shell::Light::grey, false);
        if (auto written = write_icon(name, image); !written) {
            return written;
        }
        // The plain tray icon a desktop without a watcher gets looks our folder up in the
        // theme's search path and reads past the end of that list unless it finds it there.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder_.c_str());
        indicator_ = app_indicator_new_with_path(
            "norvo", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
        if (!indicator_) {
            return std::unexpected(std::string("the status item could not be created"));
        }
        app_indicator_set_title(indicator_, "norvo");
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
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

    std::size_t count() override {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        auto const n = g_list_length(children);
        g_list_free(children);
        return n;
    }

    bool insert(Slot slot, std::size_t position) override {
        auto* w = slots_.at(slot);
        if (gtk_widget_get_parent(w) != nullptr || position > count()) {
            return false;
        }
        gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, static_cast<gint>(position));
        return true;
    }

    bool remove(Slot slot) override {
        auto* w = slots_.at(slot);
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
        app_indicator_set_icon_full(indicator_, name.c_str(), "norvo");
        return true;
    }

    bool set_tooltip(std::string const& text) override {
        app_indicator_set_title(indicator_, text.c_str());
        return true;
    }

    bool dark() override { return gtk_prefers_dark(); }

private:
    void connect(GtkWidget* w, std::string const& id) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new Click{proxy_, id},
                              forget_click, GConnectFlags{});
    }

    std::expected<void, std::string> write_icon(std::string const& name,
                                                std::span<std::uint8_t const> rgba) {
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
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* agents_menu_ = nullptr;
    std::map<Slot, GtkWidget*> slots_;
    std::map<std::uint64_t, GtkWidget*> agent_items_;
    std::uint64_t next_ = 1;
    std::map<std::string, bool> written_;
};

}  // namespace

std::expected<shell::loop::TrayPtr, std::string> make_indicator(
    std::shared_ptr<norvo_app_host::Proxy> proxy, std::string const& version_line,
    fs::path const& data) {
    auto folder = icon_folder(data);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto surface = std::make_unique<Indicator>(std::move(proxy), fs::absolute(*folder));
    if (auto built = surface->build(version_line); !built) {
        return std::unexpected(built.error());
    }
    return std::make_unique<Tray>(std::move(surface));
}

}  // namespace norvo_app::tray
