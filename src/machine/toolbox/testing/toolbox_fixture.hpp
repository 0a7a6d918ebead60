#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/tests/support/fake_facts_source.hpp"
#include "tools/gate.hpp"

namespace norvo_machine::testing {

/// A temporary home with a machine folder, and a Toolbox over it whose blocking pool is a small
/// thread pool of its own.
class ToolboxFixture {
public:
    ToolboxFixture() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(machine());
        facts.environment["HOME"] = home().native();
        facts.environment["TMPDIR"] = tmp.path().native();
    }

    std::filesystem::path home() const { return tmp.path() / "home"; }

    std::filesystem::path machine() const { return home() / ".config" / "norvo"; }

    static norvo_tools::gate::Ceiling default_ceiling() {
        return norvo_tools::gate::Ceiling::from(norvo_tools::gate::CeilingFile{});
    }

    Toolbox make(norvo_tools::gate::Ceiling ceiling = default_ceiling(), bool with_folder = true) {
        ToolboxOptions options;
        options.blocking = pool.get_executor();
        options.facts = &facts;
        options.clock = clock;
        return Toolbox::make(std::move(ceiling),
                             with_folder ? std::optional(machine()) : std::nullopt, options);
    }

    /// Runs `a` on a fresh io_context to its end and returns its value.
    template <class T>
    T wait(boost::asio::awaitable<T> a) {
        boost::asio::io_context io;
        std::optional<T> out;
        boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
            if (e) {
                std::rethrow_exception(e);
            }
            out = std::move(v);
        });
        io.run();
        return std::move(*out);
    }

    norvo_base::testing::TempDir tmp;
    norvo_platform::testing::FakeFactsSource facts;
    tools::Clock const* clock = nullptr;  // null: the steady clock
    boost::asio::thread_pool pool{2};
};

}  // namespace norvo_machine::testing
