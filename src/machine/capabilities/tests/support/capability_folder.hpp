/*
 * Gives the capability tests a temporary config folder and home folder, the manifests to fill them
 * and a fixed approvals key. `declare` covers the usual case; tests that need an odd or broken
 * file write it through `dir`.
 */
#pragma once

#include <array>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "local-tool/lock_key.hpp"

namespace norvo_machine::capabilities::testing {

/// The approvals key the tests and the command helper share.
inline norvo_local_tool::LockKeyPtr test_key() {
    // The key is constant so that an approval stored by the helper process is accepted in the test
    // process.
    std::array<std::uint8_t, 32> k{};
    k.fill(0x11);
    return std::make_shared<norvo_local_tool::LockKey const>(k);
}

// `tools` is pasted in as JSON text, so several tools need commas between them. Nothing is
// escaped.
inline std::string manifest(std::string_view alias, std::string_view tools) {
    return fmt::format(
        R"({{"schema_version":1,"id":"m-{}","alias":"{}","kind":"local","tools":[{}]}})", alias,
        alias, tools);
}

// `argv` is the text of a JSON array. `more` lands inside the tool object right after `transport`,
// so it has to begin with a comma.
inline std::string tool(std::string_view name, std::string_view argv, std::string_view more = "") {
    return fmt::format(
        R"({{"name":"{}","description":"says {}","risk":"read","transport":{{"kind":"process","argv":{}}}{}}})",
        name, name, argv, more);
}

/// A config folder with a home folder beside it.
struct CapabilityFolder {
    CapabilityFolder() : config(dir / "config"), home(dir / "home") {
        std::filesystem::create_directories(config / "capabilities");
        std::filesystem::create_directories(home);
        // Done after the folders are created, since `canonical` fails on a missing path. Links are
        // resolved here so that paths compare equal as text.
        config = std::filesystem::canonical(config);
        home = std::filesystem::canonical(home);
    }

    /// A manifest with one tool running its own script.
    void declare(std::string_view alias, std::string_view name, std::string_view script = "x") {
        dir.write(std::filesystem::path("config/capabilities") / alias / "run", script);
        dir.write(std::filesystem::path("config/capabilities") / (std::string(alias) + ".json"),
                  manifest(alias, tool(name, R"(["run"])")));
    }

    // Declared first because the constructor derives `config` and `home` from it.
    norvo_base::testing::TempDir dir;
    std::filesystem::path config;
    std::filesystem::path home;
};

}  // namespace norvo_machine::capabilities::testing
