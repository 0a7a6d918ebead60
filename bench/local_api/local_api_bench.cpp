// Window calls and a large machine answer against plain Boost.JSON on the same texts, in the
// same run. Each line prints the best time per operation of both sides and their ratio (ours
// over Boost's); the goal for the calls is a ratio of at most 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json/parse.hpp"
#include "local-api/answer/usage.hpp"
#include "local-api/call.hpp"

namespace {

namespace api = norvo_local_api;
using Clock = std::chrono::steady_clock;

// The best time of one call of `f` over rounds of `n` calls each. Rounds of the two sides are
// interleaved by the caller, so both meet the same load of the shared machine.
template <class F>
double round_ns(F&& f, int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        f();
    }
    std::chrono::duration<double, std::nano> took = Clock::now() - start;
    return took.count() / n;
}

template <class Ours, class Theirs>
void compare(char const* name, Ours&& ours, Theirs&& theirs, int n) {
    double best_ours = 1e300;
    double best_theirs = 1e300;
    for (int round = 0; round < 9; ++round) {
        best_ours = std::min(best_ours, round_ns(ours, n));
        best_theirs = std::min(best_theirs, round_ns(theirs, n));
    }
    std::printf("%-22s %12.0f ns %12.0f ns %7.2f\n", name, best_ours, best_theirs,
                best_ours / best_theirs);
}

std::size_t sink = 0;

// Parse the posted params as the host does, read the call and visit it.
void call(std::string_view method, std::string const& params) {
    auto v = norvo_json::parse(params, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
    auto c = api::Call::parse(method, *v);
    sink += c->visit([](auto tag, auto const&) { return static_cast<std::size_t>(tag.value); });
}

std::string usage_answer(std::size_t size) {
    std::string out = R"({"from":0,"to":34560000,"slices":[)";
    for (int hour = 0; out.size() < size; ++hour) {
        if (hour > 0) {
            out += ',';
        }
        out += R"({"agent":"claude-code","hour":)" + std::to_string(hour * 3600) +
               R"(,"buckets":[{"agent_version":"1.0.)" + std::to_string(hour % 7) +
               R"(","model":"model-large","project":"/home/a/src/project","tokens":)"
               R"({"input_uncached":12345,"cache_read":678901,"cache_write":2345,"output":6789,)"
               R"("reasoning":0},"requests":12,"sessions":1,"cost_reported":null,)"
               R"("token_quality":"reported","reader_version":3}]})";
    }
    out += R"(],"ledger_events":100000,"ledger_files":12,"skipped_rows":0,"last_scan":{"at":1,)"
           R"("files":3,"read":3,"events":10,"rejected":0,"restarted":0,"skipped_sources":[]}})";
    return out;
}

}  // namespace

int main() {
    struct CallCase {
        char const* name;
        std::string_view method;
        std::string params;
    };

    std::string data(4096, 'x');
    std::vector<CallCase> calls{
        {"app.status", "app.status", "{}"},
        {"usage.get", "usage.get", R"({"from":0,"to":3600})"},
        {"ceiling.apply", "ceiling.apply",
         R"({"patch":{"risks":["read","write","exec"],"apps":{"allow":["Safari","Terminal"]}}})"},
        {"dock.write 4 KiB", "dock.write", R"({"id":7,"data":")" + data + R"("})"},
    };
    std::printf("%-22s %15s %15s %7s\n", "call", "ours", "boost parse", "ratio");
    for (auto const& c : calls) {
        compare(
            c.name, [&] { call(c.method, c.params); },
            [&] { sink += boost::json::parse(c.params).is_object(); }, 20000);
    }
    // The share of the strict parse alone, to tell the reader's cost from the parser's.
    std::printf("\n%-22s %15s %15s %7s\n", "call", "strict parse", "boost parse", "ratio");
    for (auto const& c : calls) {
        compare(
            c.name,
            [&] {
                sink += norvo_json::parse(c.params,
                                          {.duplicate_keys = norvo_json::DuplicateKeys::keep_last})
                            ->is_object();
            },
            [&] { sink += boost::json::parse(c.params).is_object(); }, 20000);
    }

    std::string answer = usage_answer(1 << 20);
    std::printf("\n%-22s %15s %15s %7s\n", "usage.get 1 MiB", "read+write", "parse+serial",
                "ratio");
    compare(
        "usage.get answer",
        [&] {
            auto v =
                norvo_json::parse(answer, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
            auto r = api::read<api::answer::usage::UsageGet>(*v);
            sink += api::to_json(*r).size();
        },
        [&] { sink += boost::json::serialize(boost::json::parse(answer)).size(); }, 5);
    std::printf("\nratio: our time over plain Boost.JSON's on the same text (%zu)\n", sink % 10);
    return 0;
}
