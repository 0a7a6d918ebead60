#include "exec/childenv.hpp"

#include <gtest/gtest.h>

namespace norvo_exec {
namespace {

TEST(ChildEnvInBase, PassesTheAllowListAndItsPrefixesOnly) {
    struct Case {
        char const* name;
        bool passes;
    };

    Case const cases[] = {
        {"PATH", true},
        {"HOME", true},
        {"TZ", true},
        {"TMP", true},
        {"LC_ALL", true},
        {"LC_CTYPE", true},
        {"LC_", false},
        {"XDG_RUNTIME_DIR", true},
        {"XDG_", false},
        {"Path", false},
        {"path", false},
        {"HOME2", false},
        {"SSH_AUTH_SOCK", false},
        {"LD_PRELOAD", false},
        {"DYLD_INSERT_LIBRARIES", false},
        {"NORVO_ACCEPT_AGREEMENT", false},
        {"HTTP_PROXY", false},
        {"COMSPEC", true},
        {"DBUS_SESSION_BUS_ADDRESS", true},
        {"LC_\xff", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(childenv::in_base(c.name), c.passes);
    }
}

TEST(ChildEnvBase, KeepsTheEnvironmentsOrderAndValuesAsTheyAre) {
    char const* block[] = {"SSH_AUTH_SOCK=/s", "TZ=",      "PATH=/bin", "LANG=\xff\xfe",
                           "XDG_X=1",          "NOEQUALS", nullptr};
    Env expected = {{"TZ", ""}, {"PATH", "/bin"}, {"LANG", "\xff\xfe"}, {"XDG_X", "1"}};
    EXPECT_EQ(childenv::base_of(block), expected);
    char const* none[] = {"A=1", nullptr};
    EXPECT_TRUE(childenv::base_of(none).empty());
}

}  // namespace
}  // namespace norvo_exec
