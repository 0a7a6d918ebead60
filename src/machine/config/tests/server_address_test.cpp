/*
 * Fixes the rules for server addresses: which ones check_server accepts, which host host_key reads
 * out of one, and when move_allowed lets a machine go from one address to another. User
 * information before an "@" comes up in the tests of all three, because the host that counts is
 * the one after it.
 */
#include "machine/config/server_address.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace norvo_machine::config {
namespace {

TEST(CheckServer, PassesMachineLinkAddresses) {
    for (auto const* ok :
         {"wss://h/ws/machine", "ws://localhost:8080/ws/machine", "wss://h:443/ws/machine",
          "wss://[::1]:9/ws/machine", "wss://b.p.q/ws/machine"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(check_server(ok));
    }
}

// The address is compared as written, not after decoding: %6D stands for "m", yet that path is
// refused. A trailing slash, a query, a fragment or a scheme in capitals is refused too. The
// message begins with the address exactly as given.
TEST(CheckServer, RefusesEverythingElseWithTheRemedy) {
    for (auto const* bad :
         {"tcp://h/ws/machine", "WSS://h/ws/machine", "wss:///ws/machine", "wss://h/ws/machine/",
          "wss://h/ws/machine?x=1", "wss://h", "h", "wss://h/ws/machine#top",
          "wss://h/ws/%6Dachine", "wss://h:x/ws/machine",
          // The dialler would connect to the host after the "@".
          "wss://b.p.q:1@other.example/ws/machine", "wss://u@b.p.q/ws/machine",
          "wss://b.p.q#x/ws/machine"}) {
        SCOPED_TRACE(bad);
        auto r = check_server(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  std::string(bad) +
                      ": give the machine address, wss://<address>.machines.norvo.example/"
                      "ws/machine");
    }
}

// With no address to quote, the usual message would begin with a bare colon, so the empty case has
// its own wording.
TEST(CheckServer, AnEmptyAddressSaysItIsEmpty) {
    auto r = check_server("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the server address is empty: give the machine address, "
              "wss://<address>.machines.norvo.example/ws/machine");
}

// These addresses have the right shape but a port or a scheme that can't be used, so the message
// gives that reason in place of the general remedy.
TEST(CheckServer, RefusesWhatTheLinkWouldRefuseWithTheLinksSentence) {
    struct Row {
        char const* server;
        char const* error;
    };

    for (auto const& row : std::vector<Row>{
             {"wss://h:99999/ws/machine", "bad server address: port 99999 is not in 1 to 65535"},
             {"wss://h:0/ws/machine", "bad server address: port 0 is not in 1 to 65535"},
             {"wss://h:/ws/machine", "bad server address: no port after the colon"},
             {"ws://10.0.0.1/ws/machine",
              "bad server address: plain ws:// only to this machine itself; use wss://10.0.0.1"},
         }) {
        SCOPED_TRACE(row.server);
        auto r = check_server(row.server);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(check_server("wss://h:65535/ws/machine"));
    EXPECT_TRUE(check_server("ws://127.0.0.1:1/ws/machine"));
}

// More lenient than check_server: other paths and user information still yield a host. In the
// third address "b.p.q:1" is a user and password, so the key is other.example. Brackets are
// dropped from an IPv6 host, and an address without a scheme has no key.
TEST(HostKey, IsTheDialledHostLowerCasedWithoutPort) {
    EXPECT_EQ(host_key("wss://B.P.Q:8443/ws/machine"), "b.p.q");
    EXPECT_EQ(host_key("wss://b.p.q/other/path"), "b.p.q");
    EXPECT_EQ(host_key("wss://b.p.q:1@other.example/ws/machine"), "other.example");
    EXPECT_EQ(host_key("wss://[::1]:9/ws/machine"), "::1");
    EXPECT_EQ(host_key("b.p.q/ws/machine"), std::nullopt);
}

TEST(MoveAllowed, FollowsOnlyWithinOneService) {
    struct Row {
        char const* from;
        char const* to;
        bool want;
    };

    // In the first row only the first label changes and p.q stays, so the move is allowed. Going
    // from a.q to b.q is refused, as only a single label is shared. The two machines.norvo.example
    // rows differ in the length of the first label: eight characters pass, seven do not. A change
    // of scheme and a target on the same host are refused as well.
    for (auto const& row : std::vector<Row>{
             {"wss://a.p.q/ws/machine", "wss://b.p.q/ws/machine", true},
             {"wss://a.p.q/ws/machine", "ws://b.p.q/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://A.p.q:444/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://a.p.q/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://b.r.q/ws/machine", false},
             {"wss://a.q/ws/machine", "wss://b.q/ws/machine", false},
             {"wss://abc.norvo.example/ws/machine",
              "wss://k3j9x0aa.machines.norvo.example/ws/machine", true},
             {"wss://abc.norvo.example/ws/machine",
              "wss://k3j9x0a.machines.norvo.example/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://b.p.q:1@other.example/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://u@b.p.q/ws/machine", false},
             {"wss://a.p.q/ws/machine", "wss://b.p.q#x/ws/machine", false},
             {"a.p.q", "wss://b.p.q/ws/machine", false},
         }) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        EXPECT_EQ(move_allowed(row.from, row.to), row.want);
    }
}

}  // namespace
}  // namespace norvo_machine::config
