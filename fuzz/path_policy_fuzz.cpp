// Random path texts against a small home with links into and around a secret place: whatever
// the policy admits is absolute, free of NUL, "." and "..", under the one allowed root and not
// secret; a text holding a NUL is refused as bad arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "machine/toolbox/path.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/tests/support/fake_facts_source.hpp"

namespace {

namespace fs = std::filesystem;

// The directory tree and the toolbox that judges paths in it. The toolbox is given an executor of
// io and a pointer to facts, so box is declared after both and destroyed before them.
struct World {
    World() {
        std::string pattern = "/tmp/norvo-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // string.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root = pattern;
        fs::path const home = root / "home";
        fs::create_directories(home / ".ssh");
        fs::create_directories(home / "work/sub");
        fs::create_directories(home / ".config/gh");
        std::ofstream(home / ".ssh/id") << "k";
        std::ofstream(home / "work/a") << "a";
        // From inside the allowed root, keys leads to .ssh, up to the home above, pw to a file
        // outside the home, and loop to itself.
        fs::create_directory_symlink(home / ".ssh", home / "work/keys");
        fs::create_directory_symlink("..", home / "work/up");
        fs::create_symlink("/etc/passwd", home / "work/pw");
        fs::create_symlink("loop", home / "work/loop");
        facts.environment["HOME"] = home.native();
        norvo_machine::ToolboxOptions options;
        options.blocking = io.get_executor();
        options.facts = &facts;
        norvo_tools::gate::CeilingFile file;
        file.roots = {"~/work"};
        box.emplace(norvo_machine::Toolbox::make(norvo_tools::gate::Ceiling::from(file),
                                                 home / ".config/norvo", options));
        allowed = home / "work";
    }

    ~World() {
        // With an error code, a failed removal does not throw out of the destructor. Links are
        // removed, not followed, so their targets outside the tree stay.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    fs::path allowed;
    boost::asio::io_context io;
    norvo_platform::testing::FakeFactsSource facts;
    std::optional<norvo_machine::Toolbox> box;
};

// Aborts unless an admitted path keeps each promise of the policy.
void judge(World const& w, fs::path const& p) {
    if (p.native().find('\0') != std::string::npos) {
        std::abort();
    }
    auto const parts = norvo_machine::tools::components(p.native());
    if (parts.empty() || parts.front() != "/") {
        std::abort();
    }
    for (auto name : parts) {
        if (name == "." || name == "..") {
            std::abort();
        }
    }
    // The names were checked first because work/../.ssh also begins with the allowed root.
    if (!norvo_machine::tools::starts_with(p, w.allowed) || w.box->is_secret(p)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Built on the first input and shared by the later ones, which spares making the tree each
    // time. An abort skips its destructor and leaves the directory in /tmp.
    static World world;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    bool const nul = text.find('\0') != std::string_view::npos;
    for (int way = 0; way < 3; ++way) {
        // Way 0 is resolve, way 1 locate with false and way 2 locate with true.
        auto r = way == 0 ? world.box->resolve(text) : world.box->locate(text, way == 2);
        if (r) {
            judge(world, *r);
        }
        // With a NUL, success and any other error code both abort; error() is read only when r
        // holds no path.
        if (nul && (r || r.error().code != norvo_tools::ErrorCode::bad_args)) {
            std::abort();
        }
    }
    return 0;
}
