#include <gtest/gtest.h>

#include "app/assets/respond.hpp"

namespace norvo_app::assets {

// The app's own front end, compiled in from src/app/front.
std::span<Entry const> front_table();

namespace {

Response respond_front(std::string_view path, std::optional<std::string_view> range) {
    static Files const files = [] {
        std::vector<std::string_view> paths;
        for (auto const& entry : front_table()) {
            paths.push_back(entry.path);
        }
        return Files::from(paths);
    }();
    return respond(Table{front_table(), files}, path, range);
}

std::string content_type(Response const& r) {
    for (auto const& [name, value] : r.headers) {
        if (name == "Content-Type") {
            return value;
        }
    }
    return "<none>";
}

TEST(Front, ServesEveryPageAndTheScript) {
    struct Case {
        std::string_view path;
        int status;
        std::string_view type;
    };

    for (auto const& c : std::vector<Case>{
             {"/computer", 200, "text/html"},
             {"/computer/tools", 200, "text/html"},
             {"/computer/access", 200, "text/html"},
             {"/connections", 200, "text/html"},
             {"/activity/history", 200, "text/html"},
             {"/activity/tasks", 200, "text/html"},
             {"/activity/processes/", 200, "text/html"},
             {"/activity/usage", 200, "text/html"},
             {"/settings", 200, "text/html"},
             {"/settings/about", 200, "text/html"},
             {"/setup", 200, "text/html"},
             {"/stage", 200, "text/html"},
             {"/404", 200, "text/html"},
             {"/_not-found", 200, "text/html"},
             {"/_next/static/norvo.js", 200, "text/javascript"},
             {"/_next/static/norvo.css", 200, "text/css"},
             {"/", 404, "text/plain"},
             {"/computer.html", 404, "text/plain"},
         }) {
        auto r = respond_front(c.path, std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(content_type(r), c.type) << c.path;
    }
    EXPECT_NE(respond_front("/", std::nullopt).body.find("source=window-export"),
              std::string::npos);
}

TEST(Front, EveryPageLoadsTheOneScript) {
    for (auto const& e : front_table()) {
        if (e.path.ends_with(".html") && e.path != "404.html" && e.path != "_not-found.html") {
            std::string_view body(reinterpret_cast<char const*>(e.bytes.data()), e.bytes.size());
            EXPECT_NE(body.find(R"(<script src="/_next/static/norvo.js"></script>)"),
                      std::string_view::npos)
                << e.path;
        }
    }
    EXPECT_EQ(front_table().size(), 16u);
}

}  // namespace
}  // namespace norvo_app::assets
