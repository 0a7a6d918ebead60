// Window calls: the bytes up to the first line feed are the method, the rest the params text.
// Whatever parses, the reply text of the parse must read back as strict JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "local-api/call.hpp"
#include "local-api/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto cut = input.find('\n');
    std::string_view method = input.substr(0, cut);
    std::string_view params_text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
    boost::json::value params;
    if (!params_text.empty()) {
        auto v = norvo_json::parse(params_text,
                                   {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
        if (!v) {
            return 0;
        }
        params = std::move(*v);
    }
    auto call = norvo_local_api::Call::parse(method, params);
    auto reply = call ? norvo_local_api::Reply::empty() : norvo_local_api::Reply::of(call.error());
    if (call) {
        if (call->name() != method) {
            std::abort();
        }
        (void)norvo_local_api::refuse_outside(*call, norvo_local_api::Window::main);
    }
    if (!norvo_json::parse(reply.to_json())) {
        std::abort();
    }
    return 0;
}
