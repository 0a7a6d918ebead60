// Journey 4, signing in from the desktop app: the owner opens the built `norvo-app` on a virtual
// display on a computer not signed in yet, types their email and the code into the page's form
// and clicks its buttons; the app signs the computer in through `norvo signin` against the fake
// sign-in entrance, and once the owner starts `norvo run` the page shows it linked.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gtk/tests/support/virtual_display.hpp"
#include "e2e/support/desk_app.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "e2e/support/keyboard.hpp"
#include "e2e/support/private_world.hpp"
#include "machine/signin/tests/support/fake_entrance.hpp"

namespace {

namespace fs = std::filesystem;
using norvo_app::gtk::testing::at;
using norvo_app::gtk::testing::Point;
using norvo_app::gtk::testing::Rgb;
using norvo_app::gtk::testing::VirtualDisplay;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;
using norvo_machine::signin::testing::FakeEntrance;

// One button of the page: a box of light grey face.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int middle_x() const { return (x0 + x1) / 2; }

    int middle_y() const { return (y0 + y1) / 2; }

    bool operator==(Box const&) const = default;
};

// The buttons of one line of the page, left to right.
using Row = std::vector<Box>;

bool face(Rgb p) { return p.r == p.g && p.g == p.b && p.r >= 230 && p.r <= 250; }

// The page's buttons right of the sidebar, by lines from the top: each a connected area of button
// face 30 to 400 pixels wide and 12 to 60 high.
std::vector<Row> button_rows(std::vector<Rgb> const& shot) {
    int constexpr w = VirtualDisplay::width;
    int constexpr h = VirtualDisplay::height;
    std::vector<char> seen(std::size_t(w) * h, 0);
    std::vector<Box> boxes;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[std::size_t(y) * w + x] || !face(at(shot, x, y))) {
                continue;
            }
            Box b{x, y, x, y};
            std::vector<Point> todo{{x, y}};
            seen[std::size_t(y) * w + x] = 1;
            while (!todo.empty()) {
                auto p = todo.back();
                todo.pop_back();
                b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x),
                     std::max(b.y1, p.y)};
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    int const nx = p.x + dx, ny = p.y + dy;
                    if (nx >= 0 && ny >= 0 && nx < w && ny < h && !seen[std::size_t(ny) * w + nx] &&
                        face(at(shot, nx, ny))) {
                        seen[std::size_t(ny) * w + nx] = 1;
                        todo.push_back({nx, ny});
                    }
                }
            }
            int const bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
            if (bw >= 30 && bw <= 400 && bh >= 12 && bh <= 60 && b.x0 > 150) {
                boxes.push_back(b);
            }
        }
    }
    std::sort(boxes.begin(), boxes.end(), [](Box const& a, Box const& b) {
        return a.y0 / 4 != b.y0 / 4 ? a.y0 < b.y0 : a.x0 < b.x0;
    });
    std::vector<Row> rows;
    for (auto const& b : boxes) {
        if (rows.empty() || std::abs(rows.back().front().y0 - b.y0) > 3) {
            rows.emplace_back();
        }
        rows.back().push_back(b);
    }
    return rows;
}

class DeskSignin : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey needs root for its private network";
        }
        if (auto why = norvo_e2e::no_private_mounts()) {
            GTEST_SKIP() << *why;
        }
        auto entered = norvo_e2e::enter_private_network({"app.norvo.example"});
        ASSERT_TRUE(entered) << entered.error();
        entrance_.emplace(FakeEntrance::Place{.names = "DNS:app.norvo.example", .port = 443});
        server_ = std::make_unique<FakeServer>();
        entrance_ca_ = owner.root() / "entrance-ca.pem";
        std::ofstream(entrance_ca_) << entrance_->ca_pem();
        fs::permissions(entrance_ca_, fs::perms(0644));
        server_ca_ = owner.write("server-ca.pem", server_->ca_pem());
        // The program is installed where the app runs it from, as set-up leaves it.
        auto const installed = owner.folder(".local/bin") / "norvo";
        norvo_e2e::install_copy(norvo_e2e::program("norvo"), installed);
        display_ = std::make_unique<VirtualDisplay>(owner.root());
        ASSERT_TRUE(display_->up()) << norvo_e2e::read_text(owner.root() / "xvfb.err");
    }

    void TearDown() override {
        norvo_e2e::Journey::TearDown();
        display_.reset();
    }

    norvo_e2e::Process& open_app() {
        return start(norvo_e2e::desk_app(owner, display_->name(), {"--page", "computer"},
                                         {{"SSL_CERT_FILE", entrance_ca_.string()}}));
    }

    std::vector<Rgb> shot(std::string const& name) {
        return display_->shot(owner.root() / (name + ".png"));
    }

    // The page's buttons once two shots in a row agree.
    std::vector<Row> steady_rows(std::string const& name) {
        auto a = button_rows(shot(name));
        auto b = button_rows(shot(name));
        return a == b ? a : std::vector<Row>{};
    }

    // Clicks into the field above `button`, types `text` there, and presses the button from the
    // keyboard: Tab to it, then Return. The keys reach the page in order, so the button reads the
    // whole text.
    void submit(Box const& button, std::string const& text) {
        // A click the page took before it was ready is clicked again, as a person would; every
        // click lands inside the field, so that one whose ring is drawn late does no harm.
        std::array<std::pair<int, int>, 2> const places = {
            std::pair{button.x0 + 20, button.y0 - 18}, std::pair{button.x0 + 20, button.y0 - 26}};
        std::size_t next = 0;
        EXPECT_TRUE(norvo_e2e::wait_until([&] {
            if (field_focused(button)) {
                return true;
            }
            auto const [x, y] = places[next++ % places.size()];
            display_->click(x, y);
            return false;
        })) << "the field above the button took no focus";
        EXPECT_TRUE(norvo_e2e::type_keys(display_->name(), text + "\t\n"));
    }

    // Whether the field above `button` shows the focus ring, in the accent's blue; the button's
    // own ring, around the button, does not count.
    bool field_focused(Box const& button) {
        auto const screen = shot("focus");
        for (int y = std::max(0, button.y0 - 70); y <= button.y0 - 6; ++y) {
            for (int x = std::max(0, button.x0 - 4); x < button.x0 + 240; ++x) {
                auto const p = at(screen, x, y);
                if (p.b > 160 && p.b - p.r > 80 && p.b - p.g > 30) {
                    return true;
                }
            }
        }
        return false;
    }

    std::optional<FakeEntrance> entrance_;  // made inside the private network
    std::unique_ptr<FakeServer> server_;
    fs::path entrance_ca_;
    fs::path server_ca_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(DeskSignin, TheOwnerAcceptsTheTermsSignsInThroughThePageAndTheMachineLinks) {
    std::string const email = "Owner.Name@mail.norvo.example";
    std::string const code = "204816";
    entrance_->answer("/api/setup/email", 200, R"({"expires_in":600,"resend_in":30})");
    entrance_->answer("/api/setup/code", 200,
                      fmt::format(R"({{"state":"added","server":"{}","base_url":)"
                                  R"("https://a.norvo.example/","contour_name":"Home",)"
                                  R"("email":"{}"}})",
                                  server_->url(), email));
    auto& app = open_app();
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();

    // A computer never set up: the page asks for the terms, then for the email.
    std::vector<Row> rows;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        rows = steady_rows("terms");
        return rows.size() > 2 && rows[1].size() == 2 && rows[2].size() == 1;
    })) << "the page shows no terms and email form";
    display_->click(rows[1][1].middle_x(), rows[1][1].middle_y());  // Accept
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        rows = steady_rows("accepted");
        return rows.size() > 1 && rows[1].size() == 1;
    })) << "the terms stayed on the page";

    // The email, typed into the field before its button, and the button pressed.
    auto const send = rows[1][0];
    submit(send, email);
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return !entrance_->requests().empty(); }))
        << "the entrance was not asked for a code";
    // The code's form has its own button, "Sign in", narrower than "Send the code".
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        rows = steady_rows("code-form");
        return rows.size() > 1 && rows[1].size() == 1 &&
               rows[1][0].x1 - rows[1][0].x0 < send.x1 - send.x0;
    })) << "the page does not ask for the code";
    auto requests = entrance_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/setup/email");
    EXPECT_NE(requests[0].body.find(fmt::format(R"("{}")", email)), std::string::npos)
        << requests[0].body;

    // The code, the same way: the app signs the computer in.
    auto const sign_in = rows[1][0];
    submit(sign_in, code);
    auto const machine = owner.config() / "machine.json";
    ASSERT_TRUE(norvo_e2e::wait_for_text(machine, server_->url())) << norvo_e2e::read_text(machine);
    requests = entrance_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/api/setup/code");
    EXPECT_NE(requests[1].body.find(fmt::format(R"("code":"{}")", code)), std::string::npos)
        << requests[1].body;
    for (auto const& r : requests) {
        EXPECT_TRUE(r.signature_ok) << r.path << " is not signed by the machine's key";
    }
    // The form's button goes; what the page shows in its place (a notice that the machine
    // program is not running, with its own button) is not counted on.
    EXPECT_TRUE(norvo_e2e::wait_until([&] {
        auto const now = steady_rows("signed-in");
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](Row const& row) {
            return std::find(row.begin(), row.end(), sign_in) != row.end();
        });
    })) << "the sign-in form stayed on the page";

    // The owner starts the machine: it links to the server the entrance named, and the page
    // shows it linked.
    start({.program = norvo_e2e::program("norvo"),
           .args = {"run", "--ca-file", server_ca_.string()},
           .label = "norvo-run"});
    link_ = server_->accept();
    ASSERT_TRUE(link_) << "no link came";
    watch("messages the server received", [this] { return link_->record(); });
    ASSERT_TRUE(link_->welcome(server_->url(), 2));
    EXPECT_TRUE(norvo_e2e::wait_until([&] {
        auto const screen = shot("linked");
        return std::any_of(screen.begin(), screen.end(),
                           [](Rgb p) { return p.r == 52 && p.g == 199 && p.b == 89; });
    })) << "no green light on the page";
}

}  // namespace
