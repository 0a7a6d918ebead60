// One request line of app.sock: any bytes get at most one answer, and only a line ending in a
// line feed of at most 128 bytes gets one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/app_socket.hpp"
#include "base/assert.hpp"

namespace {

struct Sink : norvo_app::shell::AppSocketSink {
    bool show() override { return true; }

    bool stage() override { return true; }

    bool quit() override { return true; }

    std::optional<norvo_app::shell::AppHealth> health() override {
        return norvo_app::shell::AppHealth{};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view line(reinterpret_cast<char const*>(data), size);
    Sink sink;
    auto answer = norvo_app::shell::answer_request(line, sink);
    if (answer) {
        NORVO_ASSERT(!line.empty() && line.size() <= 128 && line.back() == '\n');
        NORVO_ASSERT(!answer->empty() && answer->back() == '\n');
    }
    return 0;
}
