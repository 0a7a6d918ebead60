// Journey 2, computer use: `norvo run` answers the screen and pointer tools over the link through
// the computer-use helper of the built `norvo-app`, on a virtual display (Xvfb). The journey
// keeps a window of its own there, a flat patch of a known colour: the capture must show it where
// it is, and a click on the capture's pixel must reach the window at that place.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <optional>
#include <png.h>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/gtk/tests/support/virtual_display.hpp"
#include "base/std_base64.hpp"
#include "e2e/support/desk_app.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "e2e/support/private_world.hpp"

// Xlib last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using norvo_app::gtk::testing::VirtualDisplay;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;

// The journey's own window: a flat patch in the display's lower right corner, clear of the app's
// window, whose background the X server paints.
constexpr int patch_x = 1240;
constexpr int patch_y = 720;
constexpr int patch_w = 300;
constexpr int patch_h = 200;
constexpr unsigned long patch_rgb = 0x3c78d2;

struct Pixel {
    unsigned r = 0, g = 0, b = 0;

    bool operator==(Pixel const&) const = default;
};

std::string text_of(Pixel p) { return fmt::format("#{:02x}{:02x}{:02x}", p.r, p.g, p.b); }

// A decoded PNG, RGB.
struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgb;

    Pixel at(unsigned x, unsigned y) const {
        auto const i = (std::size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

std::optional<Picture> decode_png(std::string const& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGB;
    Picture out{.width = image.width, .height = image.height};
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// One window of the journey's own on the display, and the button presses it receives.
class PatchWindow {
public:
    explicit PatchWindow(std::string const& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) {
            return;
        }
        int const screen = DefaultScreen(dpy_);
        window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), patch_x, patch_y, patch_w,
                                      patch_h, 0, 0, patch_rgb);
        XStoreName(dpy_, window_, "Journey patch");
        XClassHint hint{};
        std::string name = "e2e-patch";
        std::string klass = "E2e-patch";
        hint.res_name = name.data();
        hint.res_class = klass.data();
        XSetClassHint(dpy_, window_, &hint);
        XSelectInput(dpy_, window_, ButtonPressMask | StructureNotifyMask);
        XMapRaised(dpy_, window_);
        XFlush(dpy_);
    }

    ~PatchWindow() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }

    PatchWindow(PatchWindow const&) = delete;
    PatchWindow& operator=(PatchWindow const&) = delete;

    bool opened() const { return dpy_ != nullptr; }

    // Waits until the window is mapped.
    bool mapped() {
        return norvo_e2e::wait_until([&] {
            take();
            return mapped_;
        });
    }

    // The next button press the window received (its button and place in the window), waiting
    // at most `bound`.
    std::optional<XButtonEvent> next_press(std::chrono::milliseconds bound = norvo_e2e::generous) {
        std::optional<XButtonEvent> out;
        norvo_e2e::wait_until(
            [&] {
                take();
                if (!presses_.empty()) {
                    out = presses_.front();
                    presses_.erase(presses_.begin());
                }
                return out.has_value();
            },
            bound);
        return out;
    }

private:
    void take() {
        while (XPending(dpy_) > 0) {
            XEvent event{};
            XNextEvent(dpy_, &event);
            if (event.type == MapNotify) {
                mapped_ = true;
            } else if (event.type == ButtonPress) {
                presses_.push_back(event.xbutton);
            }
        }
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    bool mapped_ = false;
    std::vector<XButtonEvent> presses_;
};

class ComputerUse : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey lays logind's record of a session in a mount namespace "
                            "of its own";
        }
        if (auto why = norvo_e2e::no_private_mounts()) {
            GTEST_SKIP() << *why;
        }
        auto entered = norvo_e2e::enter_private_network({});
        ASSERT_TRUE(entered) << entered.error();
        // No login manager started the virtual display: logind's record of the owner's session
        // on it stands in, so the helper's own check of the session reads it as active.
        auto logind = norvo_e2e::stand_in_logind(owner.uid());
        ASSERT_TRUE(logind) << logind.error();
        ASSERT_NO_FATAL_FAILURE(start_system_bus());
        server_ = std::make_unique<FakeServer>();

        // The owner allows the screen and input classes, and input into the journey's window.
        owner.write(fs::relative(owner.config(), owner.home()) / "ceiling.json",
                    R"({"off":[],"apps":{"allow":["e2e-patch"]}})");
        ca_file_ = owner.write("server-ca.pem", server_->ca_pem());
        watch("messages the server received", [this] { return link_ ? link_->record() : ""; });
        auto set = norvo({"config", "set", "server", server_->url()});
        ASSERT_EQ(set.status, 0) << set.err;

        display_ = std::make_unique<VirtualDisplay>(owner.root());
        ASSERT_TRUE(display_->up()) << norvo_e2e::read_text(owner.root() / "xvfb.err");
        patch_ = std::make_unique<PatchWindow>(display_->name());
        ASSERT_TRUE(patch_->opened());
        ASSERT_TRUE(patch_->mapped()) << "the journey's window was not mapped";

        start({.program = norvo_e2e::program("norvo"),
               .args = {"run", "--ca-file", ca_file_.string()},
               .label = "norvo-run"});
        link_ = server_->accept();
        ASSERT_TRUE(link_) << "no link came";
        ASSERT_TRUE(link_->welcome(server_->url(), 3));
        ASSERT_TRUE(link_->next("Paused"));

        // The owner's desktop app serves the helper socket on the display.
        auto& app = start(norvo_e2e::desk_app(owner, display_->name(), {"--background"},
                                              {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_}}));
        ASSERT_TRUE(norvo_e2e::wait_for_socket(owner.config() / "helper.sock")) << app.err();
    }

    // A system bus of the journey's own, and on it logind's answer to the lock hint of the
    // owner's session: locked while `locked_file()` exists.
    void start_system_bus() {
        auto const socket = owner.folder("system-bus") / "socket";
        auto const config = owner.root() / "system-bus.conf";
        std::ofstream(config) << fmt::format(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path={}</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
            "</busconfig>\n",
            socket.string());
        fs::permissions(config, fs::perms(0644));
        start({.program = "/usr/bin/dbus-daemon",
               .args = {"--nofork", "--config-file=" + config.string()},
               .label = "system-bus"});
        ASSERT_TRUE(norvo_e2e::wait_for_socket(socket));
        system_bus_ = "unix:path=" + socket.string();
        auto env = owner.environment();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_;
        auto& logind = start({.program = NORVO_E2E_FAKE_LOGIND,
                              .args = {norvo_e2e::logind_session, locked_file().string()},
                              .environment = env,
                              .label = "fake-logind"});
        ASSERT_TRUE(logind.wait_for_output("ready\n")) << logind.err();
    }

    fs::path locked_file() const { return owner.root() / "session-locked"; }

    void TearDown() override {
        norvo_e2e::Journey::TearDown();
        patch_.reset();
        display_.reset();
    }

    struct Answer {
        std::string outcome;
        std::string text;
        json::object ok;
    };

    Answer call(std::string tool, std::vector<std::string> grant, std::string payload) {
        auto result = link_->call(++next_id_, {.tool = std::move(tool),
                                               .caller = {.token = 7, .author = "e2e-agent"},
                                               .grant = std::move(grant),
                                               .payload = std::move(payload)});
        if (!result) {
            ADD_FAILURE() << "no answer to call " << next_id_;
            return {};
        }
        Answer a{.outcome = result->outcome.value_or(""), .text = result->payload};
        if (auto parsed = json::parse(result->payload); parsed.is_object()) {
            if (auto const* ok = parsed.as_object().if_contains("ok"); ok && ok->is_object()) {
                a.ok = ok->as_object();
            }
        }
        return a;
    }

    // The text of a call's answer, its long image data cut.
    static std::string shown(Answer const& a) { return a.text.substr(0, 600); }

    std::unique_ptr<FakeServer> server_;  // made inside the private network
    std::string system_bus_;
    fs::path ca_file_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PatchWindow> patch_;

private:
    std::uint64_t next_id_ = 200;
};

TEST_F(ComputerUse, ACaptureShowsThePatchAClickOnItsPixelLandsThereAndALockedScreenRefusesBoth) {
    // The screen needs the screen grant.
    auto refused_capture = call("screen_capture", {"read"}, "{}");
    EXPECT_EQ(refused_capture.outcome, "denied") << shown(refused_capture);
    EXPECT_EQ(refused_capture.text.find(R"("data")"), std::string::npos) << "pixels came back";

    // The service reaches the helper once the app serves it; until then it says so.
    Answer captured;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        captured = call("screen_capture", {"screen"}, "{}");
        return captured.text.find("the desktop helper is unavailable") == std::string::npos;
    })) << shown(captured);
    ASSERT_EQ(captured.outcome, "ok") << shown(captured);
    auto const& image = captured.ok.at("image").as_object();
    EXPECT_EQ(image.at("format").as_string(), "png") << shown(captured);
    auto png = norvo_base::std_unb64(std::string(image.at("data").as_string()));
    ASSERT_TRUE(png) << png.error();
    auto picture = decode_png(*png);
    ASSERT_TRUE(picture) << "the capture is not a PNG";
    ASSERT_EQ(picture->width, image.at("width").to_number<unsigned>());
    ASSERT_EQ(picture->height, image.at("height").to_number<unsigned>());
    ASSERT_GT(picture->width, 0u);

    // Where a point of the screen lies in the picture (the capture may be scaled down).
    auto in_picture = [&](int x, int y) {
        return std::pair{
            static_cast<unsigned>(std::int64_t(x) * picture->width / VirtualDisplay::width),
            static_cast<unsigned>(std::int64_t(y) * picture->height / VirtualDisplay::height)};
    };
    Pixel const patch{(patch_rgb >> 16) & 0xff, (patch_rgb >> 8) & 0xff, patch_rgb & 0xff};
    for (auto [x, y] : {std::pair{patch_x + 10, patch_y + 10},
                        std::pair{patch_x + patch_w / 2, patch_y + patch_h / 2},
                        std::pair{patch_x + patch_w - 10, patch_y + patch_h - 10}}) {
        auto [px, py] = in_picture(x, y);
        EXPECT_EQ(text_of(picture->at(px, py)), text_of(patch))
            << "screen (" << x << ", " << y << ") at picture (" << px << ", " << py << ")";
    }
    for (auto [x, y] : {std::pair{patch_x - 20, patch_y + patch_h / 2},
                        std::pair{patch_x + patch_w / 2, patch_y + patch_h + 20}}) {
        auto [px, py] = in_picture(x, y);
        EXPECT_NE(text_of(picture->at(px, py)), text_of(patch))
            << "the patch shows outside its window at screen (" << x << ", " << y << ")";
    }

    // A click without the control grant is refused and never reaches the window.
    auto [near_x, near_y] = in_picture(patch_x + 40, patch_y + 40);
    auto refused =
        call("pointer_click", {"screen"}, fmt::format(R"({{"x":{},"y":{}}})", near_x, near_y));
    EXPECT_EQ(refused.outcome, "denied") << shown(refused);

    // A click on the picture's pixel lands in the window at that place.
    int const aim_x = patch_x + 200;
    int const aim_y = patch_y + 120;
    auto [px, py] = in_picture(aim_x, aim_y);
    auto clicked = call("pointer_click", {"control"}, fmt::format(R"({{"x":{},"y":{}}})", px, py));
    ASSERT_EQ(clicked.outcome, "ok") << shown(clicked);
    EXPECT_EQ(json::serialize(clicked.ok.at("dispatched")), "true") << shown(clicked);
    auto press = patch_->next_press();
    ASSERT_TRUE(press) << "the window received no button press";
    EXPECT_EQ(press->button, 1u);
    // One picture pixel spans up to two screen points when the capture is scaled.
    int const slack = int(VirtualDisplay::width / picture->width) + 1;
    EXPECT_NEAR(press->x, aim_x - patch_x, slack);
    EXPECT_NEAR(press->y, aim_y - patch_y, slack);
    EXPECT_NEAR(press->x_root, aim_x, slack);
    EXPECT_NEAR(press->y_root, aim_y, slack);

    // The owner locks the screen (logind's lock hint): nothing is seen or done until unlocked.
    std::ofstream(locked_file()) << "locked\n";
    std::string const locked = "the screen is locked or asleep";
    auto refused_locked = call("screen_capture", {"screen"}, "{}");
    EXPECT_EQ(refused_locked.outcome, "screen_locked") << shown(refused_locked);
    EXPECT_NE(refused_locked.text.find(locked), std::string::npos) << shown(refused_locked);
    auto click_locked =
        call("pointer_click", {"control"}, fmt::format(R"({{"x":{},"y":{}}})", px, py));
    EXPECT_EQ(click_locked.outcome, "screen_locked") << shown(click_locked);
    fs::remove(locked_file());
    auto unlocked = call("screen_capture", {"screen"}, "{}");
    EXPECT_EQ(unlocked.outcome, "ok") << shown(unlocked);
    EXPECT_FALSE(patch_->next_press(std::chrono::milliseconds(0)))
        << "a click while locked reached the window";
}

}  // namespace
