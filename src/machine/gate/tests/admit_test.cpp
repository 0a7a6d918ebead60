/*
 * Checks which gate requests are admitted, what their heads look like afterwards, and how a
 * refusal goes out on the link. A table of cases runs through one parameterised test that pins
 * both the order of the rules and the rewritten headers. The refusal tests use a link harness and
 * read back the messages it sent, once with room in the control queue and once with none. The last
 * test goes through ServiceGate, to show that the ports this process holds are looked up afresh at
 * each call.
 */
#include "machine/gate/admit.hpp"

#include <gtest/gtest.h>

#include "link/tests/support/link_harness.hpp"
#include "machine/gate/service_gate.hpp"
#include "wire/gate_refused.hpp"

namespace norvo_machine::gate {
namespace {

using norvo_wire::Exposure;
using norvo_wire::gate::GateBody;
using norvo_wire::gate::GateOpen;
using norvo_wire::gate::Header;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A request that admission accepts as it stands; each case below changes only what it is about.
// Without a host header the admitted head gets one made from the exposure's port.
GateOpen request(std::vector<Header> headers = {}, GateBody body = GateBody::none(),
                 std::optional<std::string> upgrade = std::nullopt) {
    return GateOpen{.stream = norvo_wire::StreamId(5),
                    .exposure = "web",
                    .method = "GET",
                    .path_and_query = "/a?b=c",
                    .headers = std::move(headers),
                    .body = body,
                    .upgrade = std::move(upgrade)};
}

// Keeps the order in which the head iterates its fields, so comparing the result checks the order
// of the headers as well as their values.
Pairs pairs_of(RequestHead const& head) {
    Pairs out;
    for (auto const& f : head) {
        out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
}

// An empty refusal means that the request must be admitted, and only then is headers compared, as
// the complete list. A refused case leaves it empty.
struct AdmitCase {
    std::string name;
    GateOpen open;
    bool paused = false;
    std::optional<GateRefusal> refusal{};
    Pairs headers{};  // of the admitted head
};

std::vector<AdmitCase> cases() {
    auto unknown = request();
    unknown.exposure = "nothing";
    // Breaks two rules at once, an unknown exposure and a space in the method. With the gate
    // paused it breaks three, so the refusal that comes back shows which rule is looked at first:
    // paused, then malformed, then unknown.
    auto malformed_unknown = unknown;
    malformed_unknown.method = "GE T";
    auto upper = request();
    upper.exposure = "Web";
    auto own = request();
    own.exposure = "own";
    auto bad_target = request();
    bad_target.path_and_query = "/a%zz";
    // A method outside the common set must come through by its text, which the test compares
    // through method_string.
    auto extension = request({{"Host", "h"}});
    extension.method = "PURGE";
    return {
        {"paused_before_malformed", malformed_unknown, true, GateRefusal::Paused},
        {"malformed_before_unknown", malformed_unknown, false, GateRefusal::BadRequest},
        {"unknown_exposure", unknown, false, GateRefusal::NotAllowed},
        {"names_match_exactly", upper, false, GateRefusal::NotAllowed},
        {"own_port", own, false, GateRefusal::OwnPort},
        {"hop_by_hop_connection", request({{"Connection", "x"}}), false, GateRefusal::BadRequest},
        {"hop_by_hop_upgrade", request({{"UpGrade", "websocket"}}), false, GateRefusal::BadRequest},
        {"hop_by_hop_te", request({{"TE", "trailers"}}), false, GateRefusal::BadRequest},
        {"hop_by_hop_transfer_encoding", request({{"Transfer-Encoding", "chunked"}}), false,
         GateRefusal::BadRequest},
        {"carriage_return", request({{"a", "x\ry"}}), false, GateRefusal::BadRequest},
        {"delete_byte", request({{"a", "x\x7Fy"}}), false, GateRefusal::BadRequest},
        {"bad_target", bad_target, false, GateRefusal::BadRequest},
        {"upgrade_with_control", request({}, GateBody::none(), "web\x01socket"), false,
         GateRefusal::BadRequest},
        {"tab_passes",
         request({{"A", "x\ty"}}),
         false,
         std::nullopt,
         {{"a", "x\ty"}, {"host", "127.0.0.1:3000"}}},
        {"repeats_keep_their_order_by_name",
         request({{"b", "1"}, {"A", "2"}, {"b", "3"}}),
         false,
         std::nullopt,
         {{"b", "1"}, {"b", "3"}, {"a", "2"}, {"host", "127.0.0.1:3000"}}},
        {"length_replaces_content_length",
         request({{"content-length", "99"}, {"Host", "h"}}, GateBody::length(10)),
         false,
         std::nullopt,
         {{"host", "h"}, {"content-length", "10"}}},
        {"chunked_drops_content_length",
         request({{"Content-Length", "5"}, {"host", "h"}}, GateBody::chunked()),
         false,
         std::nullopt,
         {{"host", "h"}}},
        {"none_drops_content_length",
         request({{"content-length", "5"}, {"host", "h"}}),
         false,
         std::nullopt,
         {{"host", "h"}}},
        {"upgrade_field",
         request({{"host", "h"}}, GateBody::none(), "websocket"),
         false,
         std::nullopt,
         {{"host", "h"}, {"upgrade", "websocket"}, {"connection", "upgrade"}}},
        {"extension_method", extension, false, std::nullopt, {{"host", "h"}}},
    };
}

class Admit : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(Admit, DecidesByTheFirstRuleThatFails) {
    auto const& c = GetParam();
    // Port 4000 is also the one port passed as this process's own, so "own" is known and still
    // refused, while "web" on 3000 can be admitted.
    std::vector<Exposure> exposures{{"web", 3000, false}, {"own", 4000, true}};
    auto admitted = admit(c.open, exposures, {4000}, c.paused);
    if (c.refusal) {
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), *c.refusal);
        return;
    }
    ASSERT_TRUE(admitted) << norvo_wire::gate::word(admitted.error());
    EXPECT_EQ(admitted->port, 3000);
    EXPECT_EQ(admitted->upgrade, c.open.upgrade.has_value());
    EXPECT_EQ(admitted->head.version(), 11);
    EXPECT_EQ(admitted->head.method_string(), c.open.method);
    EXPECT_EQ(admitted->head.target(), "/a?b=c");
    EXPECT_EQ(pairs_of(admitted->head), c.headers);
}

INSTANTIATE_TEST_SUITE_P(Gate, Admit, ::testing::ValuesIn(cases()),
                         [](auto const& info) { return info.param.name; });

TEST(Refuse, QueuesTheRefusalAndRefusesTheStream) {
    norvo_link::testing::LinkHarness h;
    h.start();
    auto open =
        h.envelope(norvo_wire::StreamOpen{.stream = norvo_wire::StreamId(5),
                                          .purpose = norvo_wire::Purpose::Http,
                                          .receive_window = *norvo_wire::WindowSize::of(65536)});
    ASSERT_TRUE(refuse(*h.outbox, open, GateRefusal::NotAllowed));
    h.run();
    auto kinds = h.kinds();
    // The order counts: the refusal carries the reason and has to go out before the reset that
    // ends the stream.
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "gate_refused");
    EXPECT_EQ(kinds[1], "stream_reset");
    auto texts = h.texts();
    EXPECT_EQ(std::get<norvo_wire::gate::GateRefused>(texts[0].body),
              (norvo_wire::gate::GateRefused{norvo_wire::StreamId(5), GateRefusal::NotAllowed}));
    EXPECT_FALSE(texts[0].id);
}

// With the control queue full nothing can answer the server: no gate_refused goes out, the
// offer is spent all the same, and the link goes on to answer the next one.
TEST(Refuse, AFullControlQueueDropsTheRefusalAndKeepsTheLink) {
    norvo_link::testing::LinkHarness h;
    // The link is not started yet, so nothing drains the queue and the pings take up its whole
    // capacity.
    for (std::size_t i = 0; i < norvo_link::CONTROL_CAPACITY; ++i) {
        ASSERT_TRUE(h.outbox->control(h.envelope(norvo_wire::Ping{})));
    }
    auto open = [&](std::uint64_t stream) {
        return h.envelope(
            norvo_wire::StreamOpen{.stream = norvo_wire::StreamId(stream),
                                   .purpose = norvo_wire::Purpose::Http,
                                   .receive_window = *norvo_wire::WindowSize::of(65536)});
    };
    // Reports success although neither message found room; a full queue is not an error of the
    // link.
    ASSERT_TRUE(refuse(*h.outbox, open(5), GateRefusal::Paused));
    h.start();
    auto kinds = h.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "gate_refused"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_reset"), 0);
    // Only the pings went out, which also shows that the refusal was not kept back for later.
    EXPECT_EQ(kinds.size(), norvo_link::CONTROL_CAPACITY);

    // The pings have been sent by now, so a refusal on another stream finds room and both of its
    // messages go out.
    ASSERT_TRUE(refuse(*h.outbox, open(6), GateRefusal::Paused));
    h.run();
    kinds = h.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "gate_refused"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_reset"), 1);
}

TEST(ServiceGate, AdmitsAgainstThePortsThisProcessHolds) {
    link::SystemLinkClock clock;
    ServiceGate gate(clock);
    std::vector<Exposure> exposures{{"web", 3000, false}};
    // This process holds no port yet, so the exposure on 3000 is admitted. The same call is
    // refused further down, where only the result of own_ports has changed.
    EXPECT_TRUE(gate.admit(request(), exposures, gate.own_ports(), false));
    auto held = exposures::OwnPort::hold(3000);
    EXPECT_EQ(gate.own_ports(), std::vector<std::uint16_t>{3000});
    auto refused = gate.admit(request(), exposures, gate.own_ports(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), GateRefusal::OwnPort);
}

}  // namespace
}  // namespace norvo_machine::gate
