// The three JSON-lines usage readers over any bytes: the first byte picks Claude Code, Codex
// (whose saved state is the text before the first newline) or Qwen Code; the rest is cut into
// lines as the file reader cuts them. Readers never fail: every event has a time at or after
// the epoch, and a Codex state writes back to a state that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "usage/claude_code.hpp"
#include "usage/codex.hpp"
#include "usage/qwen_code.hpp"

namespace {

using namespace norvo_usage;

AgentId const& agent() {
    static AgentId const a = *AgentId::make("fuzz");
    return a;
}

SourceId const& source() {
    static SourceId const s = *SourceId::make(agent(), "logs");
    return s;
}

template <class Reader>
void feed(Reader& r, std::string_view text) {
    std::uint64_t n = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            break;  // a final piece without a newline waits
        }
        auto line = norvo_base::utf8::lossy(text.substr(0, nl + 1));
        r.line(++n, line);
        text.remove_prefix(nl + 1);
    }
}

void check(Reading const& reading) {
    for (auto const& e : reading.events) {
        if (e.at < 0) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto const file = FileHash::of_path("/fuzz");
    switch (data[0] % 3) {
        case 0: {
            claude_code::TranscriptReader r(agent(), source(), file);
            feed(r, text);
            check(std::move(r).finish());
            break;
        }
        case 1: {
            auto nl = text.find('\n');
            auto saved = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
            auto state = codex::RolloutState::from_json(saved).value_or(codex::RolloutState{});
            codex::RolloutReader r(agent(), source(), file, std::move(state));
            feed(r, nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
            auto done = std::move(r).finish();
            check(done.reading);
            auto again = codex::RolloutState::from_json(done.state.to_json());
            if (!again || *again != done.state) {
                std::abort();
            }
            break;
        }
        default: {
            qwen_code::ChatReader r(agent(), source(), file);
            feed(r, text);
            check(std::move(r).finish());
            break;
        }
    }
    return 0;
}
