// The input's valid UTF-8 prefix is cut into reads at places the input's first bytes choose and
// flushed after each read as the live stream would be: the chunks' text must be that prefix.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "machine/tools/exec/chunk.hpp"

using namespace norvo_machine::tools::exec;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t cuts = data[0] % 16;
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    auto bad = norvo_base::utf8::first_invalid(rest);
    std::string_view text = rest.substr(0, bad == std::string_view::npos ? rest.size() : bad);

    std::atomic<std::uint64_t> dropped{0};
    Batches batches;
    std::string seen;
    auto take = [&](bool final) {
        for (auto const& chunk : flush(batches, dropped, final)) {
            auto v = boost::json::parse(chunk);
            auto const& o = v.as_object();
            if (o.at("stream").as_string() != "stdout" || o.contains("dropped")) {
                std::abort();
            }
            seen += std::string_view(o.at("data").as_string());
        }
    };
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts && at < text.size(); ++i) {
        std::size_t step = 1 + (static_cast<unsigned char>(text[at]) * 7 + i) % 5;
        step = std::min(step, text.size() - at);
        batches.out.append(text.substr(at, step));
        at += step;
        take(false);
    }
    batches.out.append(text.substr(at));
    take(false);
    take(true);
    if (seen != text) {
        std::abort();
    }
    return 0;
}
