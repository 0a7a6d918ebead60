#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "local-tool/local_tool.hpp"
#include "local-tool/lock.hpp"
#include "local-tool/lock_key.hpp"
#include "local-tool/tool.hpp"

/// The loaded local tools with their approval states. Running them is not part of this library
/// yet.
namespace norvo_local_tool::registry {

struct Ready {};

struct Broken {
    std::string reason;  // the pin error's text
};

/// ready, changed (with why the approval does not hold) or broken.
using State = std::variant<Ready, lock::Changed, Broken>;

/// "ready", "changed" or "broken".
std::string_view word(State const& state);

struct Slot {
    State state;
    LocalTool tool;
};

/// Immutable once built.
class Registry {
public:
    /// Loads the folder, hashes every tool's pins and checks each against `lock`. Never fails.
    static Registry load(tool::LoadContext const& ctx, lock::Lock lock, LockKeyPtr key);

    /// The tools of every slot, in name order.
    std::vector<LocalTool> tools() const;

    std::map<std::string, Slot> const& slots() const { return slots_; }

    std::vector<tool::Refused> const& refused() const { return refused_; }

    lock::Lock const& lock() const { return lock_; }

private:
    std::vector<tool::Refused> refused_;
    LockKeyPtr key_;
    std::map<std::string, Slot> slots_;
    lock::Lock lock_;
};

}  // namespace norvo_local_tool::registry
