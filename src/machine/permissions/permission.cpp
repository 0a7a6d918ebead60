#include "machine/permissions/permission.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace norvo_machine::permissions {

namespace {

boost::json::array to_array(std::vector<std::string> const& items) {
    boost::json::array a;
    for (auto const& s : items) {
        a.emplace_back(s);
    }
    return a;
}

}  // namespace

std::string_view word(Id id) {
    constexpr std::array<std::string_view, 5> words{"screen", "accessibility", "notifications",
                                                    "automation", "full_disk"};
    return words[static_cast<std::size_t>(id)];
}

std::string_view word(State state) {
    constexpr std::array<std::string_view, 5> words{"granted", "denied", "unknown", "needs_restart",
                                                    "not_applicable"};
    return words[static_cast<std::size_t>(state)];
}

std::string_view word(Need need) {
    constexpr std::array<std::string_view, 4> words{"required", "recommended", "optional",
                                                    "not_applicable"};
    return words[static_cast<std::size_t>(need)];
}

std::optional<Id> parse_id(std::string_view text) {
    for (auto id : all_ids) {
        if (word(id) == text) {
            return id;
        }
    }
    return std::nullopt;
}

// Built JSON values carry their keys in byte order, so each object is filled in that order.
boost::json::value Permission::to_value() const {
    boost::json::object o;
    o["changed_at"] = changed_at;
    o["checked_at"] = checked_at;
    o["deep_link"] = deep_link ? boost::json::value(*deep_link) : boost::json::value(nullptr);
    o["detail"] = detail ? boost::json::value(*detail) : boost::json::value(nullptr);
    o["holder"] = holder;
    o["human_action"] = human_action;
    o["id"] = word(id);
    o["label"] = label;
    o["need"] = word(need);
    o["state"] = word(state);
    o["unlocks"] =
        boost::json::object{{"risks", to_array(unlocks.risks)}, {"tools", to_array(unlocks.tools)}};
    o["why"] = why;
    return o;
}

boost::json::value NextAction::to_value() const {
    return boost::json::object{{"id", word(id)}, {"kind", kind}};
}

boost::json::value PermissionList::to_value() const {
    boost::json::array rows;
    for (auto const& p : permissions) {
        rows.push_back(p.to_value());
    }
    boost::json::object o;
    o["checked_at"] = checked_at;
    o["next_action"] = next_action ? next_action->to_value() : boost::json::value(nullptr);
    o["permissions"] = std::move(rows);
    o["source"] = source;
    return o;
}

boost::json::value Change::to_value() const {
    return boost::json::object{
        {"cause", cause}, {"id", word(id)}, {"new", word(new_state)}, {"old", word(old_state)}};
}

std::vector<Change> diff(std::optional<PermissionList> const& older, PermissionList const& newer) {
    std::vector<Change> out;
    for (auto const& p : newer.permissions) {
        Permission const* before = nullptr;
        if (older) {
            for (auto const& q : older->permissions) {
                if (q.id == p.id) {
                    before = &q;
                    break;
                }
            }
        }
        if (before == nullptr) {
            if (p.state != State::unknown) {
                out.push_back({"first_read", p.id, State::unknown, p.state});
            }
            continue;
        }
        if (before->state == p.state) {
            continue;
        }
        std::string cause = "changed";
        if (p.state == State::granted) {
            cause = "granted";
        } else if (p.state == State::denied && p.detail == "revoked_while_running") {
            cause = "revoked_while_running";
        }
        out.push_back({std::move(cause), p.id, before->state, p.state});
    }
    return out;
}

Facts const& facts(Id id, norvo_platform::Os os) {
    static std::array<Facts, 5> const macos_table{{
        {"Screen Recording",
         "app",
         "So an agent can see the screen.",
         "Open norvo > Permissions and switch on Screen Recording (System Settings > Privacy & "
         "Security > Screen & System Audio Recording). macOS may ask to quit and reopen norvo.",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
         {"screen"},
         {"screen_capture"}},
        {"Accessibility",
         "app",
         "So an agent can read app windows as text and click, type and press keys.",
         "Open norvo > Permissions and switch on Accessibility (System Settings > Privacy & "
         "Security > Accessibility).",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
         {"control"},
         {"ui_snapshot", "ui_wait", "app_open", "ui_act", "pointer_click", "pointer_move",
          "pointer_drag", "pointer_scroll", "key_press", "text_type"}},
        {"Notifications",
         "app",
         "So norvo can tell you when an agent starts or stops controlling this computer.",
         "Open norvo > Permissions and allow Notifications (System Settings > Notifications > "
         "norvo).",
         "x-apple.systempreferences:com.apple.preference.notifications",
         {},
         {}},
        {"Automation",
         "machine",
         "So an agent's commands can drive a specific app through its scripting interface "
         "(osascript), one app at a time. macOS files this under the machine program, "
         "example.norvo.machine.",
         "Allow the dialog that names norvo when an agent first scripts an app, or switch it on "
         "in System Settings > Privacy & Security > Automation.",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation",
         {},
         {}},
        {"Full Disk Access",
         "machine",
         "So file and command tools reach protected folders (Mail, Safari, Messages) without a "
         "prompt nobody is there to answer.",
         "Open norvo > Permissions and switch on Full Disk Access for norvo (System Settings > "
         "Privacy & Security > Full Disk Access), then restart norvo.",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
         {"read", "write", "exec"},
         {"fs_list", "fs_read", "fs_stat", "fs_search", "fs_write", "fs_edit", "fs_delete",
          "exec_run"}},
    }};
    // The same rows as the X11 session and the AT-SPI bus see them; the last three have no
    // Linux permission behind them.
    static std::array<Facts, 5> const linux_table{{
        {"Screen (X11 session)",
         "app",
         "So an agent can see the screen.",
         "Sign in to an X11 session (not Wayland) and start the norvo desktop app there; the X "
         "server lets it read the screen, there is nothing to switch on.",
         "",
         {"screen"},
         {"screen_capture"}},
        {"Accessibility (AT-SPI)",
         "app",
         "So an agent can read app windows as text and click, type and press keys.",
         "Switch on the desktop's accessibility bus (AT-SPI; in GNOME: `gsettings set "
         "org.gnome.desktop.interface toolkit-accessibility true`), then sign out and in again.",
         "",
         {"control"},
         {"ui_snapshot", "ui_wait", "app_open", "ui_act", "pointer_click", "pointer_move",
          "pointer_drag", "pointer_scroll", "key_press", "text_type"}},
        {"Notifications",
         "app",
         "So norvo can tell you when an agent starts or stops controlling this computer.",
         "Nothing to do: the desktop shows norvo's notifications without a permission.",
         "",
         {},
         {}},
        {"Automation",
         "machine",
         "So an agent's commands can drive a specific app through its scripting interface.",
         "Nothing to do: this system has no per-app scripting permission.",
         "",
         {},
         {}},
        {"File access",
         "machine",
         "So file and command tools reach the folders of your account.",
         "Nothing to do: file and command tools reach what your user account can read.",
         "",
         {"read", "write", "exec"},
         {"fs_list", "fs_read", "fs_stat", "fs_search", "fs_write", "fs_edit", "fs_delete",
          "exec_run"}},
    }};
    auto const& table = os == norvo_platform::Os::macos ? macos_table : linux_table;
    return table[static_cast<std::size_t>(id)];
}

std::vector<std::string> strings(std::vector<std::string_view> const& words) {
    return {words.begin(), words.end()};
}

}  // namespace norvo_machine::permissions
