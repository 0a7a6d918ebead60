// The two files the app reads the server's links from: the input is status.json's text, a NUL,
// then machine.json's text (a missing NUL: no machine.json). Any texts give links or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/host/setup.hpp"
#include "wire/server_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view all(reinterpret_cast<char const*>(data), size);
    auto cut = all.find('\0');
    std::string_view status = all.substr(0, cut);
    std::optional<std::string_view> machine;
    if (cut != std::string_view::npos) {
        machine = all.substr(cut + 1);
    }
    auto links = norvo_app_host::setup::links_of_texts(status, machine);
    if (!links) {
        return 0;
    }
    // Every page hangs off the home page's base.
    std::string_view home = links->home_page;
    if (!home.ends_with('/')) {
        std::abort();
    }
    auto base = home.substr(0, home.size() - 1);
    for (std::string_view page :
         {links->agents_page, links->connect_page, links->sign_in_page, links->mcp_endpoint}) {
        if (!page.starts_with(base)) {
            std::abort();
        }
    }
    (void)norvo_wire::links::host_of(links->home_page);
    return 0;
}
