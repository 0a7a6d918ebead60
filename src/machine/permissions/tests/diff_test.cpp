/*
 * Checks how two permission readings are compared, how a reading is copied and how id words are
 * parsed. A helper builds readings from bare state and detail pairs, and a table feeds pairs of
 * readings to `diff` and compares the whole list of changes. No hub, clock or backend takes part,
 * so a failure here points at the value types themselves.
 */
#include <gtest/gtest.h>

#include "machine/permissions/permission.hpp"

namespace norvo_machine::permissions {
namespace {

// Position decides the id: the first pair becomes `Id::screen`, the second `Id::accessibility`. To
// give a later id a state, the rows before it have to be filled, and there can be no more rows
// than `all_ids` has entries.
PermissionList reading(std::vector<std::pair<State, std::optional<std::string>>> rows) {
    PermissionList list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        list.permissions.push_back(
            Permission{.id = all_ids[i], .state = rows[i].first, .detail = rows[i].second});
    }
    return list;
}

TEST(Diff, FollowsTheRuleForEachMove) {
    using S = State;

    struct Row {
        char const* name;
        std::optional<PermissionList> older;
        PermissionList newer;
        std::vector<Change> want;
    };

    // Filler row for ids a case is not about; unknown on both sides yields no change.
    auto const u = std::pair<S, std::optional<std::string>>{S::unknown, std::nullopt};
    for (auto const& row : std::vector<Row>{
             {"first_reading",
              std::nullopt,
              reading({{S::granted, {}}, u, u, u, u}),
              {{"first_read", Id::screen, S::unknown, S::granted}}},
             {"identical", reading({{S::granted, {}}, u}), reading({{S::granted, {}}, u}), {}},
             {"revoked",
              reading({{S::granted, {}}}),
              reading({{S::denied, "revoked_while_running"}}),
              {{"revoked_while_running", Id::screen, S::granted, S::denied}}},
             {"denied_without_detail",
              reading({{S::granted, {}}}),
              reading({{S::denied, {}}}),
              {{"changed", Id::screen, S::granted, S::denied}}},
             {"granted_again",
              reading({u, {S::denied, {}}}),
              reading({u, {S::granted, {}}}),
              {{"granted", Id::accessibility, S::denied, S::granted}}},
             {"needs_restart",
              reading({u, {S::granted, {}}}),
              reading({u, {S::needs_restart, {}}}),
              {{"changed", Id::accessibility, S::granted, S::needs_restart}}},
             {"to_unknown_with_older_entry",
              reading({{S::granted, {}}}),
              reading({u}),
              {{"changed", Id::screen, S::granted, S::unknown}}},
             {"only_in_older", reading({u, {S::granted, {}}}), reading({u}), {}},
             {"new_id_is_first_read",
              reading({u}),
              reading({u, {S::denied, {}}}),
              {{"first_read", Id::accessibility, S::unknown, S::denied}}},
         }) {
        SCOPED_TRACE(row.name);
        // Compares whole vectors, so an extra, missing or reordered change fails too. The cause
        // for a denial comes from the newer row's detail: "revoked_while_running" is passed on,
        // while a denial without detail gives "changed".
        EXPECT_EQ(diff(row.older, row.newer), row.want);
    }
}

TEST(PermissionList, CopyIsIndependent) {
    auto original = reading({{State::granted, "x"}});
    original.permissions[0].unlocks.tools = {"screen_capture"};
    original.next_action = NextAction{.id = Id::screen};
    auto copy = original;
    copy.permissions[0].detail = "y";
    copy.permissions[0].unlocks.tools.push_back("more");
    copy.next_action->id = Id::full_disk;
    copy.source = "other";
    EXPECT_EQ(original.permissions[0].detail, "x");
    EXPECT_EQ(original.permissions[0].unlocks.tools.size(), 1u);
    EXPECT_EQ(original.next_action->id, Id::screen);
    // `source` was never set on the original, so this also pins its default.
    EXPECT_EQ(original.source, "machine");
}

TEST(Id, ParsesOnlyTheExactWords) {
    // Matching is by case and full length: a capital letter or a trailing space gives no id.
    EXPECT_EQ(parse_id("full_disk"), Id::full_disk);
    EXPECT_EQ(parse_id("Full_disk"), std::nullopt);
    EXPECT_EQ(parse_id("screen "), std::nullopt);
}

}  // namespace
}  // namespace norvo_machine::permissions
