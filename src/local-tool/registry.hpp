#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-tool/call_error.hpp"
#include "local-tool/local_tool.hpp"
#include "local-tool/lock.hpp"
#include "local-tool/lock_key.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/run.hpp"
#include "local-tool/tool.hpp"

/// The loaded local tools with their approval states, and their runs: each call checks the
/// approval and the pinned files again before the program starts.
namespace norvo_local_tool::registry {

struct Ready {};

struct Broken {
    std::string reason;  // the pin error's text
};

/// ready, changed (with why the approval does not hold) or broken.
using State = std::variant<Ready, lock::Changed, Broken>;

/// "ready", "changed" or "broken".
std::string_view word(State const& state);

/// How many runs of one tool may proceed at once; taken without waiting.
class Permits {
public:
    explicit Permits(std::uint32_t count) : free_(count) {}

    /// Takes one permit; false when none is free.
    bool try_take();

    void give_back() { free_.fetch_add(1); }

    std::uint32_t free() const { return free_.load(); }

private:
    std::atomic<std::uint32_t> free_;
};

struct Slot {
    State state;
    LocalTool tool;
    std::shared_ptr<Permits> permits = std::make_shared<Permits>(tool.concurrency);
    run::Schemas schemas = run::Schemas::of(tool);
    std::size_t pinned_at_load = 0;  // how many files its pins were then
};

/// Immutable once built, but for the digests of the files it has read.
class Registry {
public:
    /// Loads the folder, hashes every tool's pins and checks each against `lock`. Never fails.
    static Registry load(tool::LoadContext const& ctx, lock::Lock lock, LockKeyPtr key);

    /// The tools of every slot, in name order.
    std::vector<LocalTool> tools() const;

    std::map<std::string, Slot> const& slots() const { return slots_; }

    std::vector<tool::Refused> const& refused() const { return refused_; }

    lock::Lock const& lock() const { return lock_; }

    /// Checks the tool's approval and pins afresh (a pinned file unchanged since it was last
    /// read is not read again: its descriptor's status is as it was when its digest was kept)
    /// and runs it with `args`, its arguments file in `scratch`; the program receives
    /// `written`, the text `args` was read from, when given. What runs is the files as they
    /// were opened and hashed for this call (`pin::prove`), never their paths again. The
    /// reading of pinned files and the writing of large arguments are done on `pool`; a call
    /// with nothing to read and small arguments does not go there. Dropped by its caller,
    /// the run's process group is killed, its arguments file removed and its permit returned
    /// before it completes.
    boost::asio::awaitable<std::expected<CallResult, CallError>> call(
        boost::asio::any_io_executor pool, std::string name, boost::json::value args,
        std::filesystem::path scratch, std::string written = {}) const;

private:
    std::vector<tool::Refused> refused_;
    LockKeyPtr key_;
    std::map<std::string, Slot> slots_;
    lock::Lock lock_;
    std::shared_ptr<pin::Digests> digests_ = std::make_shared<pin::Digests>();
};

}  // namespace norvo_local_tool::registry
