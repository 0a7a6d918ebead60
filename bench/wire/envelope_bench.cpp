// Encoding and decoding of link messages against plain Boost.JSON on the same texts, in the
// same run: throughput, the ratio to the plain parse and serialise, and the peak memory that
// one decode or encode takes beside its text.
#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json/parse.hpp"
#include "wire/envelope.hpp"

// Every allocation of the program is counted, so the peak of one operation can be read.
namespace {

// Counting costs time, so it is on only while a peak is measured.
std::atomic<bool> counting{false};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_alloc(void* p) {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) {
        return;
    }
    std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void* p) {
    if (p != nullptr && counting.load(std::memory_order_relaxed)) {
        live_bytes.fetch_sub(malloc_usable_size(p));
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    note_alloc(p);
    return p;
}

void* operator new[](std::size_t n) { return operator new(n); }

void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}

void operator delete[](void* p) noexcept { operator delete(p); }

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using norvo_wire::Envelope;

// Tool output as it travels: the JSON text of an outcome, itself inside a JSON string, so
// quotes and line ends are escaped.
std::string outcome_text(std::size_t size) {
    std::string content;
    for (int line = 1; content.size() < size; ++line) {
        content += "    let value = compute(\"line " + std::to_string(line) +
                   "\", 42);\t// a comment with \\ and \"quotes\"\n";
    }
    content.resize(size);
    // Cut on a character boundary of the ASCII text, then wrap it as an outcome.
    boost::json::value v = {{"ok", {{"content", content}, {"size", size}}}};
    return boost::json::serialize(v);
}

Envelope call_with_payload(std::size_t size) {
    return Envelope{.epoch = 7,
                    .id = 42,
                    .body = norvo_wire::Call{.tool = "fs_read",
                                             .caller = {.token = 9, .author = "ana"},
                                             .grant = {"read"},
                                             .payload = outcome_text(size)}};
}

Envelope result_with_payload(std::size_t size) {
    return Envelope{.epoch = 7,
                    .id = 42,
                    .body = norvo_wire::CallResult{.payload = outcome_text(size), .outcome = "ok"}};
}

// The largest call_result whose text still fits the message limit.
Envelope largest_result() {
    std::size_t size = norvo_wire::MAX_MESSAGE_BYTES;
    for (;;) {
        auto env = result_with_payload(size);
        auto text = env.to_json();
        if (text) {
            return env;
        }
        // Shrink by how much the escapes grew the text, and a little more.
        size = size * norvo_wire::MAX_MESSAGE_BYTES / text.error().size - 1024;
    }
}

struct Message {
    std::string name;
    Envelope env;
    std::string text;
    boost::json::value value;
};

std::vector<Message>& messages() {
    static std::vector<Message> all = [] {
        std::vector<Message> out;
        auto add = [&](std::string name, Envelope env) {
            auto text = env.to_json().value();
            auto value = boost::json::parse(text);
            out.push_back({std::move(name), std::move(env), std::move(text), std::move(value)});
        };
        add("ping", Envelope{.epoch = 7, .body = norvo_wire::Ping{}});
        add("call_4k", call_with_payload(4096));
        add("call_result_1m", result_with_payload(1 << 20));
        add("call_result_16m", largest_result());
        return out;
    }();
    return all;
}

void set_bytes(benchmark::State& state, Message const& m) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
    state.counters["text_bytes"] = static_cast<double>(m.text.size());
}

void BM_Decode(benchmark::State& state) {
    auto const& m = messages()[state.range(0)];
    for (auto _ : state) {
        auto env = Envelope::from_json(m.text);
        benchmark::DoNotOptimize(env);
    }
    set_bytes(state, m);
}

void BM_BoostParse(benchmark::State& state) {
    auto const& m = messages()[state.range(0)];
    for (auto _ : state) {
        auto v = boost::json::parse(m.text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, m);
}

// The strict reader alone, without mapping the value onto the envelope.
void BM_StrictParse(benchmark::State& state) {
    auto const& m = messages()[state.range(0)];
    for (auto _ : state) {
        auto v = norvo_json::parse(m.text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, m);
}

void BM_Encode(benchmark::State& state) {
    auto const& m = messages()[state.range(0)];
    for (auto _ : state) {
        auto text = m.env.to_json();
        benchmark::DoNotOptimize(text);
    }
    set_bytes(state, m);
}

void BM_BoostSerialize(benchmark::State& state) {
    auto const& m = messages()[state.range(0)];
    for (auto _ : state) {
        auto text = boost::json::serialize(m.value);
        benchmark::DoNotOptimize(text);
    }
    set_bytes(state, m);
}

void each_message(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < 4; ++i) {
        b->Arg(static_cast<std::int64_t>(i));
    }
}

BENCHMARK(BM_Decode)->Apply(each_message);
BENCHMARK(BM_BoostParse)->Apply(each_message);
BENCHMARK(BM_StrictParse)->Apply(each_message);
BENCHMARK(BM_Encode)->Apply(each_message);
BENCHMARK(BM_BoostSerialize)->Apply(each_message);

// The time one call of `op` takes, at best: calls in batches of about 20 ms.
template <class Op>
double best_batch(Op& op, std::size_t calls) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
        op();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(calls);
}

// The best time per call of each operation, measured in turns: the machine is shared, and
// turns expose every operation to the same load, so their ratios hold.
template <class... Ops>
std::array<double, sizeof...(Ops)> interleaved(Ops... ops) {
    constexpr int rounds = 9;
    std::array<double, sizeof...(Ops)> best;
    best.fill(1e30);
    std::array<std::size_t, sizeof...(Ops)> calls{};
    std::size_t i = 0;
    ((calls[i++] = std::max<std::size_t>(1, static_cast<std::size_t>(0.02 / best_batch(ops, 1)))),
     ...);
    for (int r = 0; r < rounds; ++r) {
        i = 0;
        ((best[i] = std::min(best[i], best_batch(ops, calls[i])), ++i), ...);
    }
    return best;
}

// The most memory that `op` held at once beyond what was live before it, in bytes.
template <class Op>
std::size_t peak_of(Op op) {
    live_bytes.store(0);
    peak_bytes.store(0);
    counting.store(true);
    op();
    counting.store(false);
    return peak_bytes.load();
}

void print_summary() {
    std::printf("\n%-16s %11s %11s %11s %7s %7s %11s %11s %7s %7s %9s %9s %9s %9s\n", "message",
                "decode MB/s", "parse MB/s", "strict MB/s", "ratio", "reader", "encode MB/s",
                "serial MB/s", "ratio", "both", "dec peak", "parse pk", "strict pk", "enc peak");
    for (auto const& m : messages()) {
        auto [dec, parse, strict, enc, ser] =
            interleaved([&] { benchmark::DoNotOptimize(Envelope::from_json(m.text)); },
                        [&] { benchmark::DoNotOptimize(boost::json::parse(m.text)); },
                        [&] { benchmark::DoNotOptimize(norvo_json::parse(m.text)); },
                        [&] { benchmark::DoNotOptimize(m.env.to_json()); },
                        [&] { benchmark::DoNotOptimize(boost::json::serialize(m.value)); });
        double mb = static_cast<double>(m.text.size()) / 1e6;
        double size = static_cast<double>(m.text.size());
        double dec_peak = static_cast<double>(peak_of([&] {
                              auto env = Envelope::from_json(m.text);
                              benchmark::DoNotOptimize(env);
                          })) /
                          size;
        double parse_peak = static_cast<double>(peak_of([&] {
                                auto v = boost::json::parse(m.text);
                                benchmark::DoNotOptimize(v);
                            })) /
                            size;
        double strict_peak = static_cast<double>(peak_of([&] {
                                 auto v = norvo_json::parse(m.text);
                                 benchmark::DoNotOptimize(v);
                             })) /
                             size;
        double enc_peak = static_cast<double>(peak_of([&] {
                              auto text = m.env.to_json();
                              benchmark::DoNotOptimize(text);
                          })) /
                          size;
        std::printf(
            "%-16s %11.1f %11.1f %11.1f %6.2fx %6.2fx %11.1f %11.1f %6.2fx %6.2fx %8.2fx %8.2fx "
            "%8.2fx %8.2fx\n",
            m.name.c_str(), mb / dec, mb / parse, mb / strict, dec / parse, strict / parse,
            mb / enc, mb / ser, enc / ser, (dec + enc) / (parse + ser), dec_peak, parse_peak,
            strict_peak, enc_peak);
    }
    std::printf(
        "\nratio: our time over plain Boost.JSON's (parse for decode, serialize for encode; "
        "both: decode+encode over parse+serialize; reader: the strict reader alone over plain "
        "parse); best of 9 interleaved rounds.\npeak: the most memory held at once "
        "during one operation beside its input, as a multiple of the text's length.\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    messages();
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
