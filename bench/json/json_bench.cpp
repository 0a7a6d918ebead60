// The strict reader (norvo_json::parse, which refuses a repeated key) beside a plain Boost.JSON
// parse of the same hostile texts, in the same run:
// - one object of about 1.38 million keys filling a 16 MiB message;
// - the same object with its first key repeated at the end, which the strict reader refuses;
// - an array of objects of 40 keys each, just past where a small object's keys are compared
//   one by one;
// - objects nested 100 deep, each with a few keys.
// Each figure is the median of interleaved rounds, so both parsers meet the same load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "../support/table_row.hpp"
#include "json/parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t message_bytes = 16'777'216;

// {"0":0,"1":0,...}: as many keys as fit the message.
std::string many_keys(bool repeat_first) {
    std::string text = "{";
    std::string const tail = repeat_first ? "\"0\":1}" : "}";
    for (std::size_t k = 0;; ++k) {
        auto member = fmt::format("\"{}\":0,", k);
        if (text.size() + member.size() + tail.size() > message_bytes) {
            break;
        }
        text += member;
    }
    if (repeat_first) {
        text += tail;
    } else {
        text.back() = '}';
    }
    return text;
}

std::string objects_of(std::size_t keys) {
    std::string text = "[";
    std::string object = "{";
    for (std::size_t k = 0; k < keys; ++k) {
        object += fmt::format("\"field_{}\":{},", k, k);
    }
    object.back() = '}';
    while (text.size() + object.size() + 2 < message_bytes) {
        text += object;
        text += ',';
    }
    text.back() = ']';
    return text;
}

std::string nested(std::size_t depth) {
    std::string one;
    for (std::size_t d = 0; d < depth; ++d) {
        one += R"({"a":1,"b":"two","c":)";
    }
    one += "null";
    one.append(depth, '}');
    std::string text = "[";
    while (text.size() + one.size() + 2 < message_bytes) {
        text += one;
        text += ',';
    }
    text.back() = ']';
    return text;
}

std::size_t key_count(std::string const& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
}

double seconds_of(auto&& op) {
    auto start = Clock::now();
    op();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pair {
    double ours;
    double plain;
};

// Median of `rounds` turns of each.
Pair measure(std::string const& text, bool refused, int rounds) {
    std::vector<double> ours, plain;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(seconds_of([&] {
            auto v = norvo_json::parse(text);
            if (static_cast<bool>(v) == refused) {
                std::fprintf(stderr, "json_bench: the strict reader %s the text\n",
                             refused ? "accepted" : "refused");
                std::exit(1);
            }
        }));
        plain.push_back(seconds_of([&] {
            boost::system::error_code ec;
            boost::json::parse_options opt;
            opt.max_depth = 128;  // as the strict reader
            auto v = boost::json::parse(text, ec, {}, opt);
            if (ec) {
                std::fprintf(stderr, "json_bench: Boost.JSON refused the text\n");
                std::exit(1);
            }
        }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(plain.begin(), plain.end());
    return {ours[ours.size() / 2], plain[plain.size() / 2]};
}

}  // namespace

int main() {
    struct Case {
        char const* name;
        std::string text;
        bool refused;
    };

    std::vector<Case> cases;
    cases.push_back({"one object of many keys", many_keys(false), false});
    cases.push_back({"the same, first key repeated last", many_keys(true), true});
    cases.push_back({"objects of 40 keys", objects_of(40), false});
    cases.push_back({"objects nested 100 deep", nested(100), false});
    std::printf("%-36s %10s %10s %10s %10s %7s\n", "text", "MiB", "keys", "strict ms", "plain ms",
                "ratio");
    Pair headline{};
    std::size_t headline_keys = 0;
    for (auto const& c : cases) {
        auto p = measure(c.text, c.refused, 7);
        std::size_t keys = key_count(c.text);
        std::printf("%-36s %10.2f %10zu %10.1f %10.1f %6.2fx\n", c.name,
                    static_cast<double>(c.text.size()) / (1 << 20), keys, p.ours * 1e3,
                    p.plain * 1e3, p.ours / p.plain);
        if (&c == &cases.front()) {
            headline = p;
            headline_keys = keys;
        }
    }
    std::printf(
        "strict: norvo_json::parse; plain: boost::json::parse of the same text; median "
        "of 7 interleaved rounds.\n");
    double ratio = headline.ours / headline.plain;
    norvo_bench::table_row(
        fmt::format("hostile 16 MiB message, {:.2f} M keys (duplicate-key check)",
                    static_cast<double>(headline_keys) / 1e6),
        fmt::format("{:.0f} ms", headline.ours * 1e3),
        fmt::format("{:.0f} ms (plain Boost.JSON parse)", headline.plain * 1e3), ratio,
        "within 1.5x", ratio <= 1.5);
    return 0;
}
