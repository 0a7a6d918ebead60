// The accessibility outline: a tree shaped by the input is walked within its limits, and every
// title and value, whatever its bytes, renders as one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eye-macos/outline.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace outline = norvo_eye_macos::outline;
    if (size < 3) {
        return 0;
    }
    std::uint32_t depth = data[0] % 16;
    std::uint32_t most = data[1];
    std::string_view rest(reinterpret_cast<char const*>(data + 2), size - 2);
    // Element n has byte n's count of children, n+1 onwards, and the text after it as title.
    auto read = [&](std::size_t const& n) {
        outline::Attributes<std::size_t> a;
        if (n >= rest.size()) {
            return a;
        }
        a.role = std::string(rest.substr(n, 3));
        a.title = std::string(rest.substr(n, 40));
        a.value = std::string(rest.substr(rest.size() - (n % rest.size()) - 1));
        a.expanded = (rest[n] & 1) != 0;
        std::size_t const count = static_cast<unsigned char>(rest[n]) % 8;
        for (std::size_t i = 1; i <= count; ++i) {
            a.children.push_back(n + i);
        }
        return a;
    };
    std::chrono::steady_clock::time_point t{};
    auto w = outline::walk<std::size_t>(0, depth, most, read, [&] { return t; });
    if (w.nodes.size() > most || w.nodes.size() != w.handles.size()) {
        std::abort();
    }
    outline::Tracker<std::size_t> tracker;
    auto text = tracker.publish(std::move(w));
    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    if (text.empty() != (lines == 0)) {
        std::abort();
    }
    auto clipped = outline::clip(rest);
    if (clipped.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
