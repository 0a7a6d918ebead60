/*
 * Fixes how a capability's fingerprint is computed and how the listing is put together from a
 * loaded folder. The fingerprint test rebuilds the hashed bytes by hand, so a change of layout
 * makes it fail. The row and listing tests load a temporary folder and check the fields, the JSON
 * text and the order of its keys.
 */
#include "machine/capabilities/listing.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "local-tool/canon.hpp"
#include "support/capability_folder.hpp"

namespace norvo_machine::capabilities::listing {
namespace {

using testing::CapabilityFolder;
using testing::test_key;

TEST(Fingerprint, CoversTheDefinitionAndEveryPinsPathAndContent) {
    LocalTool t;
    t.hash.fill(7);
    norvo_local_tool::pin::Pins none;
    // Without pins, only the definition's hash goes into the digest.
    EXPECT_EQ(fingerprint(t, none),
              norvo_local_tool::canon::hex(norvo_local_tool::canon::sha256_bytes(
                  std::string(reinterpret_cast<char const*>(t.hash.data()), t.hash.size()))));
    norvo_local_tool::canon::Digest d{};
    d.fill(1);
    norvo_local_tool::pin::Pins one{{"/x/a", d}};
    norvo_local_tool::pin::Pins moved{{"/x/b", d}};
    // The digests are equal and only the paths differ, so this fails if the path is left out of
    // the fingerprint.
    EXPECT_NE(fingerprint(t, one), fingerprint(t, moved));
    // The layout is the definition's hash, then the pin's path, a zero byte and the raw digest.
    // The zero byte marks where the path ends.
    std::string bytes(reinterpret_cast<char const*>(t.hash.data()), t.hash.size());
    bytes += "/x/a";
    bytes += '\0';
    bytes.append(reinterpret_cast<char const*>(d.data()), d.size());
    EXPECT_EQ(fingerprint(t, one),
              norvo_local_tool::canon::hex(norvo_local_tool::canon::sha256_bytes(bytes)));
}

TEST(Pins, OrderedComponentByComponent) {
    // Plain byte order would put `x/a.b` first, since `.` (0x2e) sorts before `/` (0x2f). By
    // component, `a` comes before `a.b`, so `x/a/b` leads.
    norvo_local_tool::pin::Pins pins{{"x/a.b", {}}, {"x/a/b", {}}};
    EXPECT_EQ(pins.begin()->first, "x/a/b");
}

TEST(Row, OutsideAndMissingPins) {
    CapabilityFolder f;
    f.declare("a", "inside");
    auto outside_script = f.dir.write("elsewhere/tool", "t");
    f.dir.write(
        "config/capabilities/b.json",
        testing::manifest("b", testing::tool("outside", "[\"" + outside_script.string() + "\"]")));
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto l = listing(f.config, *caps);
    ASSERT_EQ(l.capabilities.size(), 2u);
    auto const& inside = l.capabilities[0];
    auto const& outside = l.capabilities[1];
    EXPECT_EQ(inside.name, "inside");
    EXPECT_FALSE(inside.outside);
    EXPECT_TRUE(outside.outside);
    ASSERT_EQ(inside.pins.size(), 1u);
    EXPECT_EQ(inside.pins[0].path, (f.config / "capabilities/a/run").string());
    EXPECT_TRUE(inside.fingerprint);
    EXPECT_EQ(inside.why, "not approved yet");

    // The script goes away after loading. A row made now finds no pins and so has no fingerprint,
    // though the tool and state passed in are still those from the load.
    std::filesystem::remove(f.config / "capabilities/a/run");
    auto r = row(f.config, caps->registry()->slots().at("inside").tool,
                 caps->registry()->slots().at("inside").state);
    EXPECT_EQ(r.state, "changed");
    EXPECT_TRUE(r.pins.empty());
    EXPECT_FALSE(r.fingerprint);
    EXPECT_FALSE(r.outside);
}

TEST(Listing, JsonValueHasEveryKeyInByteOrder) {
    CapabilityFolder f;
    f.declare("a", "one");
    // A lone brace does not parse, so no tool name is known and the refusal has a null `tool`.
    f.dir.write("config/capabilities/bad.json", "{");
    auto caps = Capabilities::load(f.config, f.home, test_key());
    auto l = listing(f.config, *caps);
    auto const& r = l.capabilities.at(0);
    auto text = boost::json::serialize(l.to_value());
    // Paths, digests and the refusal's reason are taken from the listing itself, so this fixes the
    // keys, their order and the constant values only.
    EXPECT_EQ(
        text,
        R"({"capabilities":[{"cwd":")" + r.cwd + R"(","definition":")" + r.definition +
            R"(","description":"says one","file":"a.json","fingerprint":")" + *r.fingerprint +
            R"(","name":"one","outside":false,"pins":[{"path":")" + r.pins.at(0).path +
            R"(","sha256":")" + r.pins.at(0).sha256 + R"("}],"risk":"read","runs":[")" +
            r.runs.at(0) +
            R"("],"state":"changed","why":"not approved yet"}],"refused":[{"file":"bad.json","tool":null,"why":")" +
            l.refused.at(0).why + R"("}]})");
    // The pretty form starts with `name`, where the value above starts with `cwd`: the two orders
    // differ on purpose of the check.
    EXPECT_TRUE(
        l.pretty().starts_with("{\n  \"capabilities\": [\n    {\n      \"name\": \"one\",\n"));
}

}  // namespace
}  // namespace norvo_machine::capabilities::listing
