// The app's command line: NUL-separated words; parsing never throws, and a parse either gives
// arguments or an exit with text for one stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/args.hpp"
#include "base/assert.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::vector<std::string> words{"norvo-app"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    auto r = norvo_app::shell::parse_args(words);
    if (auto const* exit = std::get_if<norvo_app::shell::ParseExit>(&r)) {
        NORVO_ASSERT(exit->status == 0 || exit->status == 2);
    } else {
        auto const& a = std::get<norvo_app::shell::Args>(r);
        NORVO_ASSERT(!a.isolated || a.config_dir);
        (void)norvo_app::shell::window_size(a.size);
    }
    return 0;
}
