#include "local-tool/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-tool/pin.hpp"
#include "local-tool/run.hpp"
#include "platform/sys.hpp"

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
        auto& slot =
            r.slots_.emplace(std::move(name), Slot{std::move(state), std::move(t)}).first->second;
        slot.pinned_at_load = pins ? pins->size() : 0;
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

// A call is prepared on its caller's thread when its pins are at most this many files, each
// unchanged since it was last read, and its arguments' text at most this long: it then looks
// only at those files' status and writes one small file.
constexpr std::size_t pins_now_at_most = 16;
constexpr std::size_t arguments_now_at_most = 65536;

// The pins against the lock, then the arguments against the input schema, as their text.
std::expected<std::string, CallError> checked(Slot const& s, lock::Lock const& lock,
                                              LockKey const& key, std::string const& tool_name,
                                              pin::Pins const& pins, boost::json::value const& a,
                                              std::string_view written) {
    // A tool found ready at the load passed its entry's signature and its definition against
    // this same lock and key then; only its files can have changed since.
    auto changed = std::holds_alternative<Ready>(s.state) ? lock.check_files(s.tool, pins)
                                                          : lock.check(s.tool, pins, key);
    if (changed) {
        return std::unexpected(CallError::changed(tool_name, *changed));
    }
    auto bytes = run::arguments(s.schemas, a, written);
    if (!bytes) {
        return std::unexpected(CallError::run(std::move(bytes).error()));
    }
    return std::move(*bytes);
}

std::expected<run::Prepared, CallError> write_arguments(std::string bytes,
                                                        std::filesystem::path const& folder,
                                                        pin::Opened files) {
    auto written = run::write(std::move(bytes), folder);
    if (!written) {
        return std::unexpected(CallError::run(std::move(written).error()));
    }
    written->files = std::move(files);
    return std::move(*written);
}

}  // namespace

boost::asio::awaitable<std::expected<CallResult, CallError>> Registry::call(
    boost::asio::any_io_executor pool, std::string name, boost::json::value args,
    std::filesystem::path scratch, std::string written) const {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
        co_return std::unexpected(CallError::no_tool(name));
    }
    auto const& slot = it->second;
    if (!slot.permits->try_take()) {
        co_return std::unexpected(CallError::busy(name));
    }
    Permit held(slot.permits);
    std::optional<std::expected<run::Prepared, CallError>> prepared;
    // A tool that pinned more files than that at its load is not looked at here first.
    auto proven = slot.pinned_at_load <= pins_now_at_most
                      ? pin::kept(slot.tool, *digests_, pins_now_at_most)
                      : std::nullopt;
    if (proven) {
        // Nothing to read: the pins' check looked only at a few files' status.
        auto bytes = checked(slot, lock_, *key_, name, proven->pins, args, written);
        if (!bytes) {
            co_return std::unexpected(std::move(bytes).error());
        }
        if (bytes->size() <= arguments_now_at_most) {
            prepared.emplace(
                write_arguments(std::move(*bytes), scratch, std::move(proven->opened)));
        } else {
            auto writing = [](std::string b, std::filesystem::path folder, pin::Opened files)
                -> boost::asio::awaitable<std::expected<run::Prepared, CallError>> {
                co_return write_arguments(std::move(b), folder, std::move(files));
            };
            auto done = co_await boost::asio::co_spawn(
                pool, writing(std::move(*bytes), scratch, std::move(proven->opened)),
                boost::asio::use_awaitable);
            prepared.emplace(std::move(done));
        }
    } else {
        // The registry outlives its calls and never changes, so neither does its slot.
        auto preparing = [](Slot const& s, lock::Lock const& lock, LockKey const& key,
                            pin::Digests& digests, std::string const& tool_name,
                            boost::json::value const& a, std::string_view text,
                            std::filesystem::path const& folder)
            -> boost::asio::awaitable<std::expected<run::Prepared, CallError>> {
            std::expected<pin::Proven, pin::PinError> proof;
            try {
                proof = pin::prove(s.tool, norvo_platform::sys::geteuid(), &digests);
            } catch (std::exception const& e) {
                proof =
                    std::unexpected(pin::PinError{pin::PinErrorKind::io, s.tool.program, e.what()});
            }
            if (!proof) {
                co_return std::unexpected(CallError::pins(tool_name, proof.error()));
            }
            auto bytes = checked(s, lock, key, tool_name, proof->pins, a, text);
            if (!bytes) {
                co_return std::unexpected(std::move(bytes).error());
            }
            co_return write_arguments(std::move(*bytes), folder, std::move(proof->opened));
        };
        // The run's blocking part in one visit to the pool: the pins opened, read and checked,
        // then the arguments checked and written to their file.
        auto ready = co_await boost::asio::co_spawn(
            pool, preparing(slot, lock_, *key_, *digests_, name, args, written, scratch),
            boost::asio::use_awaitable);
        prepared.emplace(std::move(ready));
    }
    if (!*prepared) {
        co_return std::unexpected(std::move(*prepared).error());
    }
    // GCC 12 may destroy temporaries of a co_await expression twice: the operation first.
    auto running = run::run(slot.tool, slot.schemas, std::move(**prepared));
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
