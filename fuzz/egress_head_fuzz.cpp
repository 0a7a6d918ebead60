// Egress request heads: the first byte picks the read sizes (1 to 512), the rest is what the
// client sends. A head that completes ends with its blank line, is UTF-8 and at most 8192
// bytes plus one read; what it admits is one of the allowed names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "machine/egress/admitted.hpp"
#include "machine/egress/head_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_machine::egress;
    if (size == 0) {
        return 0;
    }
    std::size_t const read_size = 1 + data[0] % head_read_bytes;
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    std::vector<std::string> const allowed{"api.test", "example.com"};
    HeadReader reader;
    while (!rest.empty()) {
        auto n = std::min(read_size, rest.size());
        auto state = reader.add(rest.substr(0, n));
        rest.remove_prefix(n);
        if (std::holds_alternative<HeadReader::Failed>(state)) {
            return 0;
        }
        if (auto const* head = std::get_if<Head>(&state)) {
            if (!head->head.ends_with("\r\n\r\n") || !norvo_base::utf8::is_valid(head->head) ||
                head->head.size() > max_head_bytes + head_read_bytes) {
                std::abort();
            }
            if (auto host = admitted(head->head, allowed)) {
                if (*host != allowed[0] && *host != allowed[1]) {
                    std::abort();
                }
            }
            return 0;
        }
    }
    return 0;
}
