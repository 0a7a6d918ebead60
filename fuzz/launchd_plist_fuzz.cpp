// Property lists rendered from outside texts: the label, three arguments and the session type
// are NUL-separated fields of the input. An accepted spec renders to the template's line count,
// and no value can add, remove or break a line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/launchd_plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= text.size() && fields.size() < 6) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        fields.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    fields.resize(6);
    namespace launchd = norvo_lifecycle::launchd;
    launchd::LaunchdPlistSpec spec{.label = fields[0],
                                   .program_arguments = {"/" + fields[1], fields[2], fields[3]},
                                   .restart_on_failure = !fields[5].empty(),
                                   .stdout_path = "/" + fields[4],
                                   .stderr_path = "/log"};
    if (!fields[5].empty()) {
        spec.session_type = fields[5];
        spec.bundle_identifier = fields[5];
        spec.process_type = fields[5];
    }
    auto rendered = launchd::render_plist(spec);
    if (!rendered) {
        return 0;
    }
    // 18 lines with one argument, two more here, 3 more for KeepAlive's dictionary, and 6 for
    // the three optional keys.
    std::size_t expected = 18 + 2 + (spec.restart_on_failure ? 3 : 0) + (spec.session_type ? 6 : 0);
    auto lines = static_cast<std::size_t>(std::count(rendered->begin(), rendered->end(), '\n'));
    if (lines != expected || rendered->back() != '\n') {
        std::abort();
    }
    return 0;
}
