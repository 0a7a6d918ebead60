// Reading large tool arguments against plain boost::json::parse of the same text, in the same
// run, and the cost of building the catalogue.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../support/table_row.hpp"
#include "tools/defs.hpp"
#include "tools/file_upload.hpp"
#include "tools/read_args.hpp"
#include "tools/tool_spec.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds_per_call(int calls, F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        f();
    }
    std::chrono::duration<double> took = Clock::now() - start;
    return took.count() / calls;
}

// The best time of one call over several turns: the machine is shared, the best turn is the
// least disturbed one.
template <class F>
double best_seconds(int turns, int calls, F&& f) {
    double best = 1e30;
    for (int t = 0; t < turns; ++t) {
        best = std::min(best, seconds_per_call(calls, f));
    }
    return best;
}

std::string text_of(std::string_view key, std::size_t size, std::string_view rest) {
    std::string data;
    for (int line = 1; data.size() < size; ++line) {
        data += "    let value = compute(\"line " + std::to_string(line) + "\", 42);\t// \\ \n";
    }
    data.resize(size);
    boost::json::object o;
    o[key] = data;
    std::string text = boost::json::serialize(o);
    text.insert(text.size() - 1, rest);
    return text;
}

template <class R>
void compare(char const* name, std::string const& text) {
    volatile std::size_t sink = 0;
    auto read_ours = [&] {
        auto r = norvo_tools::read_args<R>(text);
        sink = sink + (r ? 1 : 0);
    };
    auto read_plain = [&] {
        auto v = boost::json::parse(text);
        sink = sink + v.as_object().size();
    };
    // The turns alternate, so that a burst of other work on a shared machine cannot land on
    // one side only; each side keeps its best.
    double ours = 1e30;
    double plain = 1e30;
    for (int t = 0; t < 7; ++t) {
        ours = std::min(ours, seconds_per_call(5, read_ours));
        plain = std::min(plain, seconds_per_call(5, read_plain));
    }
    double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("%-16s %8.1f MB/s   boost::json::parse %8.1f MB/s   ratio %.2f\n", name, mb / ours,
                mb / plain, ours / plain);
    norvo_bench::table_row(std::string("arguments of ") + name + ", strict read",
                           norvo_bench::figure("%.1f MB/s", mb / ours),
                           norvo_bench::figure("%.1f MB/s boost::json::parse", mb / plain),
                           ours / plain, "within 1.5x", ours / plain <= 1.5);
}

}  // namespace

int main() {
    compare<norvo_tools::defs::FsWrite>(
        "fs_write 8 MiB", text_of("data", 8u << 20, R"(,"path":"/tmp/x","mkdirs":true)"));
    compare<norvo_tools::file_upload::FsUploadChunk>(
        "fs_upload_chunk 1 MiB",
        text_of("data", 1u << 20,
                R"(,"transfer":"0123456789abcdef0123456789abcdef","offset":0,"sha256":"00")"));
    double find = best_seconds(5, 20, [] { (void)norvo_tools::find("stage_show"); });
    double all = best_seconds(5, 5, [] { (void)norvo_tools::all(); });
    std::printf("find(\"stage_show\") %.1f us   all() %.1f us\n", find * 1e6, all * 1e6);
    std::printf(
        "ratio: our strict read over plain boost::json::parse of the same text (goal 1.5)\n");
}
