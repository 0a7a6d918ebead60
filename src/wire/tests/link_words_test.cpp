/*
 * Pins the exact text forms of error codes, machine kinds, risks and stream identities. Values go
 * through the plain word functions and through the JSON codec, and the results are compared with
 * the same literals, so the two routes cannot drift apart. Unknown strings are handled in two
 * ways: an error code reads them as Other, while a machine kind or a risk is refused. Refused
 * inputs are given to expect_refusals as pairs of JSON text and expected error text.
 */
#include <gtest/gtest.h>

#include "wire/debug.hpp"
#include "wire/error_code.hpp"
#include "wire/machine_kind.hpp"
#include "wire/risk.hpp"
#include "wire/stream_id.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::ErrorCode;
using norvo_wire::Risk;
using norvo_wire::StreamId;
using norvo_wire::machine_kind::MachineKind;
using norvo_wire::testing::expect_refusals;

TEST(LinkWords, ErrorCodesAreSpelledAndNamedAsTheLinkWantsThem) {
    struct Case {
        ErrorCode code;
        std::string_view word;
        std::string_view name;
    };

    for (auto const& c :
         {Case{ErrorCode::NotFound, "not_found", "NotFound"},
          Case{ErrorCode::BadRequest, "bad_request", "BadRequest"},
          Case{ErrorCode::SpawnFailed, "spawn_failed", "SpawnFailed"},
          Case{ErrorCode::Busy, "busy", "Busy"}, Case{ErrorCode::Other, "other", "Other"}}) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(norvo_wire::word(c.code), c.word);
        EXPECT_EQ(norvo_wire::diagnostic_name(c.code), c.name);
        EXPECT_EQ(fmt::format("{}", c.code), c.name);
        auto text = "\"" + std::string(c.word) + "\"";
        EXPECT_EQ(norvo_json::decode<ErrorCode>(text), c.code);
        EXPECT_EQ(norvo_json::encode(c.code), text);
    }
}

TEST(LinkWords, AnyOtherErrorCodeStringReadsAsOther) {
    // Matching neither folds case nor trims. "Busy" is the diagnostic name rather than the word,
    // and " busy" has a leading space, so both become Other instead of Busy, and neither is an
    // error.
    for (auto text : {R"("teapot")", R"("Busy")", R"(" busy")", R"("")"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(norvo_json::decode<ErrorCode>(text), ErrorCode::Other);
    }
    // The fallback to Other covers strings only; a number or null is still a type error.
    expect_refusals<ErrorCode>({{"3", "invalid type: integer `3`"}, {"null", "invalid type"}});
}

TEST(LinkWords, MachineKindWordsParseExactly) {
    using norvo_wire::machine_kind::parse;
    using norvo_wire::machine_kind::word;
    for (auto kind : {MachineKind::Container, MachineKind::Vm, MachineKind::Laptop,
                      MachineKind::Desktop, MachineKind::Server}) {
        EXPECT_EQ(parse(word(kind)), kind);
        EXPECT_EQ(norvo_json::decode<MachineKind>("\"" + std::string(word(kind)) + "\""), kind);
    }
    EXPECT_EQ(word(MachineKind::Vm), "vm");
    EXPECT_EQ(word(MachineKind::Container), "container");
    for (auto text : {"Laptop", " laptop", "laptop\n", "", "notebook"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text));
    }
    expect_refusals<MachineKind>({{R"("tablet")", "unknown variant `tablet`"}});
}

TEST(LinkWords, RiskWordsFollowTheFixedOrder) {
    std::string joined;
    for (auto risk : norvo_wire::all_risks) {
        joined += norvo_wire::word(risk);
        joined += ' ';
        EXPECT_EQ(norvo_wire::parse_risk(norvo_wire::word(risk)), risk);
    }
    // Each word adds a trailing space, so adding, dropping or reordering an entry of all_risks
    // changes this string.
    EXPECT_EQ(joined, "read write destructive exec network screen control agent capability http ");
    EXPECT_EQ(norvo_json::decode<Risk>(R"("exec")"), Risk::Exec);
    EXPECT_EQ(norvo_json::encode(Risk::Http), R"("http")");
    EXPECT_FALSE(norvo_wire::parse_risk("Read"));
    expect_refusals<Risk>({{R"("root")", "unknown variant `root`, expected one of `read`"},
                           {"1", "invalid type: integer `1`"}});
}

TEST(LinkWords, StreamIdentitiesAreNonzero) {
    // This is 2^64 - 1, the largest 64-bit value. Reading it through a double would round it up to
    // 2^64, so the comparison also proves integer parsing.
    EXPECT_EQ(norvo_json::decode<StreamId>("18446744073709551615"),
              StreamId(18446744073709551615ull));
    EXPECT_EQ(norvo_json::encode(StreamId(7)), "7");
    EXPECT_FALSE(StreamId::from(0));
    EXPECT_LT(StreamId(1), StreamId(2));
    // Zero and -1 are integers outside the range and give value errors, while 1.5 and a quoted "1"
    // have the wrong JSON type.
    expect_refusals<StreamId>({{"0", "invalid value: integer `0`, expected a nonzero stream"},
                               {"-1", "invalid value: integer `-1`"},
                               {"1.5", "invalid type: floating point"},
                               {R"("1")", "invalid type: string"}});
    EXPECT_EQ(fmt::format("{}", StreamId(9)), "StreamId(9)");
}

}  // namespace
