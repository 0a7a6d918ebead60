#include "app/assets/respond.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vector>

namespace norvo_app::assets {
namespace {

std::span<unsigned char const> bytes_of(std::string_view s) {
    return {reinterpret_cast<unsigned char const*>(s.data()), s.size()};
}

std::vector<unsigned char> const& film() {
    static std::vector<unsigned char> const bytes = [] {
        std::vector<unsigned char> b(1'340'130);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<unsigned char>(i * 7 + i / 251);
        }
        return b;
    }();
    return bytes;
}

// A small table in the shipped layout, plus a dynamic folder and an empty file.
struct Fixture {
    std::vector<Entry> entries = {
        {"404.html", "text/html", bytes_of("<p>404 page</p>")},
        {"_next/static/chunks/0abc.js", "text/javascript", bytes_of("js()")},
        {"_not-found.html", "text/html", bytes_of("<p>nf</p>")},
        {"activity/tasks.html", "text/html", bytes_of("<p>tasks</p>")},
        {"activity/tasks.txt", "text/plain", bytes_of("tasks data")},
        {"activity/tasks/__next._tree.txt", "text/plain", bytes_of("tree")},
        {"computer.html", "text/html", bytes_of("<p>computer</p>")},
        {"empty.txt", "text/plain", bytes_of("")},
        {"stage/intro.mp4", "video/mp4", {film().data(), film().size()}},
        {"x/_/y.html", "text/html", bytes_of("<p>dynamic</p>")},
    };
    std::vector<std::string_view> paths = [this] {
        std::vector<std::string_view> p;
        for (auto const& e : entries) {
            p.push_back(e.path);
        }
        return p;
    }();
    Files files = Files::from(paths);
    Table table{entries, files};
};

Fixture const& fixture() {
    static Fixture const f;
    return f;
}

std::string header(Response const& r, std::string_view name) {
    for (auto const& [k, v] : r.headers) {
        if (k == name) {
            return v;
        }
    }
    return "";
}

TEST(Respond, ServesPagesAndFilesByTheLookupRules) {
    struct Case {
        std::string_view path;
        int status;
        std::string_view body;  // for 200
    };

    Case const cases[] = {
        {"/computer", 200, "<p>computer</p>"},
        {"/computer/", 200, "<p>computer</p>"},
        {"/computer//", 200, "<p>computer</p>"},
        {"/computer.html", 404, ""},
        {"/computer.HTM", 404, ""},
        {"/activity/tasks", 200, "<p>tasks</p>"},
        {"/activity/tasks.txt", 200, "tasks data"},
        {"/activity/tasks/__next._tree.txt", 200, "tree"},
        {"/_next/static/chunks/0abc.js", 200, "js()"},
        {"/x/anything/y", 200, "<p>dynamic</p>"},
        {"/404", 200, "<p>404 page</p>"},
        {"/_not-found", 200, "<p>nf</p>"},
        {"/", 404, ""},
        {"", 404, ""},
        {"computer", 404, ""},
        {"/activity//tasks", 404, ""},
        {"/activity/./tasks", 404, ""},
        {"/activity/../computer", 404, ""},
        {"/activity\\tasks", 404, ""},
        {"/a/b/c/d/e/f/g/h/i", 404, ""},
        {"/nowhere", 404, ""},
        {"/x/anything/", 404, ""},
    };
    for (auto const& c : cases) {
        auto r = respond(fixture().table, c.path, std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body) << c.path;
            EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
        }
    }
    EXPECT_EQ(respond(fixture().table, "/activity/tasks.txt", std::nullopt).headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                                {"Accept-Ranges", "bytes"}}));
}

TEST(Respond, NotFoundIsPlainTextNamingTheSource) {
    auto r = respond(fixture().table, "/a\nb\rc", std::nullopt);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(r.body,
              "norvo asset not found: path=/a\\nb\\nc; source=window-export; version=0.1.25; "
              "rebuild and reinstall the app bundle");

    std::vector<Entry> none;
    Files empty;
    EXPECT_NE(respond(Table{none, empty}, "/", std::nullopt).body.find("source=no-export"),
              std::string::npos);
}

TEST(Respond, RangesOnTheFilm) {
    auto const len = film().size();
    auto slice = [&](std::size_t from, std::size_t to) {
        return std::string(reinterpret_cast<char const*>(film().data()) + from, to - from + 1);
    };

    struct Case {
        std::string_view range;
        int status;
        std::size_t first, last;
    };

    Case const cases[] = {
        {"bytes=0-99", 206, 0, 99},
        {"bytes=-500", 206, len - 500, len - 1},
        {"bytes=1340000-", 206, 1'340'000, len - 1},
        {"bytes=0-99999999", 206, 0, len - 1},
        {"bytes= +10 - 20 ", 206, 10, 20},
        {"bytes=-99999999", 206, 0, len - 1},
        {"bytes=1340130-", 200, 0, len - 1},
        {"bytes=5-2", 200, 0, len - 1},
        {"bytes=0-1,5-9", 200, 0, len - 1},
        {"bytes=-", 200, 0, len - 1},
        {"bytes=-1-2", 200, 0, len - 1},
        {"bytes=99999999999999999999-", 200, 0, len - 1},
        {"items=0-9", 200, 0, len - 1},
    };
    for (auto const& c : cases) {
        auto r = respond(fixture().table, "/stage/intro.mp4", c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body == slice(c.first, c.last), true) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(header(r, "Content-Range"),
                      fmt::format("bytes {}-{}/{}", c.first, c.last, len))
                << c.range;
        } else {
            EXPECT_EQ(header(r, "Content-Range"), "") << c.range;
        }
    }
    auto empty = respond(fixture().table, "/empty.txt", "bytes=0-1");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
}

}  // namespace
}  // namespace norvo_app::assets
