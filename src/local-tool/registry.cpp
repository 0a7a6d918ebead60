#include "local-tool/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-tool/pin.hpp"
#include "local-tool/run.hpp"

namespace norvo_local_tool::registry {

std::string_view word(State const& state) {
    if (std::holds_alternative<Ready>(state)) {
        return "ready";
    }
    if (std::holds_alternative<lock::Changed>(state)) {
        return "changed";
    }
    return "broken";
}

Registry Registry::load(tool::LoadContext const& ctx, lock::Lock lock, LockKeyPtr key) {
    Registry r;
    auto loaded = tool::load_dir(ctx);
    r.refused_ = std::move(loaded.refused);
    for (auto& t : loaded.tools) {
        State state = Ready{};
        auto pins = pin::hash(t, *r.digests_);
        if (!pins) {
            state = Broken{pins.error().message()};
        } else if (auto changed = lock.check(t, *pins, *key)) {
            state = *changed;
        }
        auto name = t.name;
        r.slots_.emplace(std::move(name), Slot{std::move(state), std::move(t)});
    }
    r.lock_ = std::move(lock);
    r.key_ = std::move(key);
    return r;
}

bool Permits::try_take() {
    auto n = free_.load();
    while (n > 0) {
        if (free_.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

namespace {

// Returns the permit however the call ends.
struct Permit {
    explicit Permit(std::shared_ptr<Permits> p) : permits(std::move(p)) {}

    Permit(Permit const&) = delete;
    std::shared_ptr<Permits> permits;

    ~Permit() { permits->give_back(); }
};

}  // namespace

boost::asio::awaitable<std::expected<CallResult, CallError>> Registry::call(
    boost::asio::any_io_executor pool, std::string name, boost::json::value args,
    std::filesystem::path scratch) const {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
        co_return std::unexpected(CallError::no_tool(name));
    }
    auto const& slot = it->second;
    if (!slot.permits->try_take()) {
        co_return std::unexpected(CallError::busy(name));
    }
    Permit held(slot.permits);
    // The registry outlives its calls and never changes, so neither does its slot.
    auto preparing = [](Slot const& s, lock::Lock const& lock, LockKey const& key,
                        pin::Digests& digests, std::string const& tool_name,
                        boost::json::value const& a, std::filesystem::path const& folder)
        -> boost::asio::awaitable<std::expected<run::Prepared, CallError>> {
        std::expected<pin::Pins, pin::PinError> pins;
        try {
            pins = pin::hash(s.tool, digests);
        } catch (std::exception const& e) {
            pins = std::unexpected(pin::PinError{pin::PinErrorKind::io, s.tool.program, e.what()});
        }
        if (!pins) {
            co_return std::unexpected(CallError::pins(tool_name, pins.error()));
        }
        // A tool found ready at the load passed its entry's signature and its definition
        // against this same lock and key then; only its files can have changed since.
        auto changed = std::holds_alternative<Ready>(s.state) ? lock.check_files(s.tool, *pins)
                                                              : lock.check(s.tool, *pins, key);
        if (changed) {
            co_return std::unexpected(CallError::changed(tool_name, *changed));
        }
        auto prepared = run::prepare(s.schemas, a, folder);
        if (!prepared) {
            co_return std::unexpected(CallError::run(std::move(prepared.error())));
        }
        co_return std::move(*prepared);
    };
    // The run's blocking part in one visit to the pool: the pins hashed and checked, then the
    // arguments checked and written to their file.
    auto prepared = co_await boost::asio::co_spawn(
        pool, preparing(slot, lock_, *key_, *digests_, name, args, scratch),
        boost::asio::use_awaitable);
    if (!prepared) {
        co_return std::unexpected(std::move(prepared).error());
    }
    // GCC 12 may destroy temporaries of a co_await expression twice: the operation first.
    auto running = run::run(slot.tool, slot.schemas, std::move(*prepared));
    auto ran = co_await std::move(running);
    if (!ran) {
        co_return std::unexpected(CallError::run(std::move(ran.error())));
    }
    co_return std::move(*ran);
}

std::vector<LocalTool> Registry::tools() const {
    std::vector<LocalTool> out;
    for (auto const& [name, slot] : slots_) {
        out.push_back(slot.tool);
    }
    return out;
}

}  // namespace norvo_local_tool::registry
