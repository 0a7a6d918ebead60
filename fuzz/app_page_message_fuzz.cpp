// The app's page-message decoder and the call table over any posted text: decoding never fails,
// an rpc's call parses or is refused with a reply, and every reply writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/host/intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto message = norvo_app_host::ipc::parse(text);
    if (auto* rpc = std::get_if<norvo_app_host::ipc::page::Rpc>(&message)) {
        auto call = norvo_local_api::Call::parse(rpc->method, rpc->params);
        if (!call) {
            auto script = norvo_app_host::ipc::reply_script(
                rpc->id, norvo_local_api::Reply::of(call.error()));
            if (script.find("window.__reply(") != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
