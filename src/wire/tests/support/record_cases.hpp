#pragma once

#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "json/codec.hpp"

// Checks shared by the record tests: exact text round trips and refusals.
namespace norvo_wire::testing {

/// `text` decodes, encodes back to exactly `text`, and the decoded value survives a second
/// round trip unchanged.
template <class T>
void expect_round_trip(std::string_view text) {
    SCOPED_TRACE(text);
    auto v = norvo_json::decode<T>(text);
    ASSERT_TRUE(v) << v.error().message();
    auto written = norvo_json::encode(*v);
    EXPECT_EQ(written, text);
    auto again = norvo_json::decode<T>(written);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == *v);
}

/// `v` encodes to exactly `text`, which decodes back to `v`.
template <class T>
void expect_encodes(T const& v, std::string_view text) {
    SCOPED_TRACE(text);
    EXPECT_EQ(norvo_json::encode(v), text);
    auto back = norvo_json::decode<T>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == v);
}

/// The reader's text for `text`, which must fail to decode as T.
template <class T>
std::string refusal(std::string_view text) {
    auto v = norvo_json::decode<T>(text);
    if (v) {
        ADD_FAILURE() << "decoded although it should be refused: " << text;
        return {};
    }
    return v.error().text;
}

/// A refused text and the start of the reader's sentence for it.
struct Refused {
    std::string text;
    std::string because;
};

template <class T>
void expect_refusals(std::initializer_list<Refused> cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto why = refusal<T>(c.text);
        EXPECT_TRUE(why.starts_with(c.because)) << "got: " << why;
    }
}

}  // namespace norvo_wire::testing
