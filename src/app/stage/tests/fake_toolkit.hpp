/*
 * Lets tests run a stage without a screen. The fake hands out windows and keys that write to plain
 * fields, and tests set the failure fields beforehand and read the rest afterwards. They also play
 * the page by calling a window's on_message, and the user by calling press.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/stage/toolkit.hpp"

namespace norvo_app_stage::testing {

/// Records what the stage does to its windows, keys, pointer and focus.
struct FakeToolkit final : Toolkit {
    // Shared between the window and the toolkit's list, so a test can still read it, closed
    // included, after the stage has destroyed the window.
    struct WindowLog {
        std::string title;
        Frame frame;
        std::string url;
        std::function<void(std::string)> on_message;
        bool shown = false;
        bool click_through = false;
        bool closed = false;
        std::vector<std::string> scripts;
    };

    struct FakeWindow final : Window {
        std::shared_ptr<WindowLog> log;
        std::optional<std::string> load_error;

        std::expected<void, std::string> load(
            std::string const& url, std::function<void(std::string)> on_message) override {
            // A failed load returns before recording anything, so url and on_message stay empty.
            if (load_error) {
                return std::unexpected(*load_error);
            }
            log->url = url;
            log->on_message = std::move(on_message);
            return {};
        }

        void show() override { log->shown = true; }

        void set_click_through(bool through) override { log->click_through = through; }

        std::expected<void, std::string> run_script(std::string const& script) override {
            log->scripts.push_back(script);
            return {};
        }

        ~FakeWindow() override { log->closed = true; }
    };

    struct FakeKeys final : HotKeys {
        // Not owned: the toolkit must outlive the keys, which write to it.
        FakeToolkit* kit;

        std::expected<void, std::string> register_stop() override {
            if (kit->stop_taken) {
                return std::unexpected(std::string("the key is taken by another application"));
            }
            kit->stop_registered = true;
            return {};
        }

        void unregister_stop() override { kit->stop_registered = false; }

        std::expected<void, std::string> set_escape(bool on) override {
            // Keeps each switch in order, so a repeated one shows up even when escape_on ends with
            // the same value.
            kit->escape_switches.push_back(on);
            kit->escape_on = on;
            return {};
        }
    };

    std::vector<Display> screens{{0, 0, 1920, 1080, 1.0}};
    // Calls count from 0 and refused ones count too, so {1} makes only the second window fail.
    std::set<std::size_t> window_fails;  // by the order of make_window calls
    std::set<std::size_t> view_fails;
    bool stop_taken = false;
    bool can_hide = true;
    std::optional<std::uint64_t> front = 4242;

    std::vector<std::shared_ptr<WindowLog>> windows;
    std::size_t made = 0;
    std::function<void()> press;
    bool stop_registered = false;
    bool escape_on = false;
    std::vector<bool> escape_switches;
    int hides = 0;
    int shows = 0;
    bool hidden = false;
    std::vector<std::uint64_t> activated;

    std::vector<Display> displays() override { return screens; }

    std::expected<std::unique_ptr<Window>, std::string> make_window(std::string const& title,
                                                                    Frame frame) override {
        auto const n = made++;
        if (window_fails.contains(n)) {
            return std::unexpected(std::string("no window for you"));
        }
        auto w = std::make_unique<FakeWindow>();
        w->log = std::make_shared<WindowLog>();
        w->log->title = title;
        w->log->frame = frame;
        if (view_fails.contains(n)) {
            w->load_error = "no view for you";
        }
        // A window whose load will fail is listed, but a refused one is not. With window_fails
        // {0}, windows[0] therefore belongs to the second call.
        windows.push_back(w->log);
        return w;
    }

    std::expected<std::unique_ptr<HotKeys>, std::string> make_keys(
        std::function<void()> on_press) override {
        // Kept for the test to call; a later make_keys replaces it, so press belongs to the newest
        // keys.
        press = std::move(on_press);
        auto k = std::make_unique<FakeKeys>();
        k->kit = this;
        return k;
    }

    bool hide_pointer() override {
        // Counts attempts, including those that fail because can_hide is false; hidden changes
        // only on success.
        ++hides;
        if (can_hide) {
            hidden = true;
        }
        return can_hide;
    }

    void show_pointer() override {
        ++shows;
        hidden = false;
    }

    std::optional<std::uint64_t> front_app() override { return front; }

    bool activate(std::uint64_t app) override {
        activated.push_back(app);
        return true;
    }
};

}  // namespace norvo_app_stage::testing
