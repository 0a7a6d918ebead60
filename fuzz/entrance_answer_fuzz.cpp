// The sign-in entrance's answers: a status and a body, as the Door reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/signin/answer.hpp"

// The same status and body are read as three answer types in turn, and each refusal's message is
// built too, so a crash in reading or in wording the error shows.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // High byte first, folded into 100 to 599: bytes 0x01 0x2C make 300, so status 400.
    auto const status = static_cast<std::uint16_t>(100 + (data[0] << 8 | data[1]) % 500);
    // An input of exactly two bytes still runs, with an empty body.
    std::string_view body(reinterpret_cast<char const*>(data + 2), size - 2);
    namespace s = norvo_machine::signin;
    namespace w = norvo_wire::setup;
    auto a = s::read_answer<w::CodeSent>(status, body);
    auto b = s::read_answer<w::SignedIn>(status, body);
    auto c = s::read_answer<w::Left>(status, body);
    if (!a) {
        (void)a.error().message();
    }
    if (!b) {
        (void)b.error().message();
    }
    if (!c) {
        (void)c.error().message();
    }
    return 0;
}
