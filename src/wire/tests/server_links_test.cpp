/*
 * Pins the conversions between web addresses and WebSocket link addresses. machine_link and links
 * go from a web address to the link address, base_of_server goes back from a link address to its
 * web base, and host_of picks out the host with its port.
 */
#include "wire/server_links.hpp"

#include <gtest/gtest.h>

namespace {

using norvo_wire::links::base_of_server;
using norvo_wire::links::host_of;
using norvo_wire::links::links;
using norvo_wire::setup::machine_link;

TEST(ServerLinks, MachineLinkTurnsAWebAddressIntoTheLinkAddress) {
    struct Case {
        std::string_view address;
        std::string_view link;
    };

    Case const cases[] = {
        {"https://norvo.example", "wss://norvo.example/ws/machine"},
        {"https://norvo.example/", "wss://norvo.example/ws/machine"},
        {"https://norvo.example///", "wss://norvo.example/ws/machine"},
        {"http://localhost:8080", "ws://localhost:8080/ws/machine"},
        {"https://norvo.example/team/", "wss://norvo.example/team/ws/machine"},
        {"norvo.example", "ws://norvo.example/ws/machine"},
        {"", "ws:///ws/machine"},
        {"///", "ws:///ws/machine"},
        {"HTTPS://norvo.example", "ws://HTTPS://norvo.example/ws/machine"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(machine_link(c.address), c.link);
    }
}

TEST(ServerLinks, BaseOfServerTakesOnlyWebSocketAddressesWithAHost) {
    // The port is kept; path and query are dropped.
    EXPECT_EQ(base_of_server("wss://norvo.example:8443/ws/machine"), "https://norvo.example:8443");
    EXPECT_EQ(base_of_server("ws://localhost:8080/ws/machine?x=1"), "http://localhost:8080");
    EXPECT_EQ(base_of_server("wss://norvo.example"), "https://norvo.example");
    EXPECT_FALSE(base_of_server("https://norvo.example/ws/machine"));
    // A scheme with no host after it is refused, with or without a path.
    EXPECT_FALSE(base_of_server("wss://"));
    EXPECT_FALSE(base_of_server("wss:///ws/machine"));
    EXPECT_FALSE(base_of_server("WSS://norvo.example"));
    EXPECT_FALSE(base_of_server("norvo.example"));
}

TEST(ServerLinks, LinksBuildEveryPageFromOneBase) {
    auto l = links("http://localhost:8080/");
    EXPECT_EQ(l.home_page, "http://localhost:8080/");
    EXPECT_EQ(l.agents_page, "http://localhost:8080/m/all/agents");
    EXPECT_EQ(l.connect_page, "http://localhost:8080/m/all/agents/connect");
    EXPECT_EQ(l.sign_in_page, "http://localhost:8080/sign-in");
    EXPECT_EQ(l.mcp_endpoint, "http://localhost:8080/mcp");
    EXPECT_EQ(l.link_address, "ws://localhost:8080/ws/machine");

    EXPECT_EQ(links("https://norvo.example/team").link_address,
              "wss://norvo.example/team/ws/machine");
    // A bare host gets wss here, whereas machine_link gives it ws, so the two are not
    // interchangeable for such input. The page addresses stay without a scheme.
    auto bare = links("norvo.example");
    EXPECT_EQ(bare.home_page, "norvo.example/");
    EXPECT_EQ(bare.link_address, "wss://norvo.example/ws/machine");
    EXPECT_EQ(links("ftp://x").link_address, "wss://x/ws/machine");
}

TEST(ServerLinks, HostOfIsAViewOfTheHostPart) {
    std::string address = "wss://norvo.example:8443/ws/machine";
    auto host = host_of(address);
    EXPECT_EQ(host, "norvo.example:8443");
    EXPECT_EQ(host.data(), address.data() + 6);
    EXPECT_EQ(host_of("norvo.example/path"), "norvo.example");
    EXPECT_EQ(host_of(""), "");
    EXPECT_EQ(host_of("https://"), "");
}

}  // namespace
