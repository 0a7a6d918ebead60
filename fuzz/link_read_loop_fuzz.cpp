// What a server sends on a link: the frames first go to the wait for welcome and, once one
// came, to the read loop. Any frames end the wait with an error that has a sentence or with a
// welcome, and end the read loop with an outcome; nothing it spawned outlives the link.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "machine/link/connect.hpp"
#include "machine/link/live.hpp"
#include "machine/link/read_loop.hpp"

using namespace norvo_machine::link;
namespace net = boost::asio;

namespace {

// The frames of the input: lines, binary when they start with 0x01.
class Frames final : public RecvHalf {
public:
    // An empty line between newlines becomes an empty text frame, while a final newline adds none:
    // "a\n\n\x01b\n" gives text "a", text "" and a binary frame holding "b".
    explicit Frames(std::string_view input) {
        while (!input.empty()) {
            auto end = input.find('\n');
            auto line = input.substr(0, end);
            if (!line.empty() && line[0] == '\x01') {
                auto bytes = line.substr(1);
                frames_.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            } else {
                frames_.emplace_back(std::string(line));
            }
            if (end == std::string_view::npos) {
                break;
            }
            input.remove_prefix(end + 1);
        }
    }

    // Completes without suspending. Once the frames are used up every further call reports closed,
    // so a reader that stops on that error ends on any input.
    net::awaitable<std::expected<norvo_link::Frame, CarrierError>> recv() override {
        if (frames_.empty()) {
            co_return std::unexpected(CarrierError::closed());
        }
        auto f = std::move(frames_.front());
        frames_.pop_front();
        co_return f;
    }

    // Every frame is read already: the next one, or the end.
    std::optional<std::expected<norvo_link::Frame, CarrierError>> poll(
        norvo_link::WakePtr const&) override {
        // An answer is ready on each call, never nullopt, so the wake pointer can be ignored: no
        // caller is left waiting to be woken.
        if (frames_.empty()) {
            return std::unexpected(CarrierError::closed());
        }
        auto f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }

private:
    std::deque<norvo_link::Frame> frames_;
};

// Time stands still: only the frames move the loop.
class StillClock final : public LinkClock {
public:
    Instant now() const override { return Instant{std::chrono::hours{1}}; }

    // The token is local to this coroutine and nobody else holds it to cancel it, so the sleep
    // never completes by itself and no deadline can decide a run.
    net::awaitable<void> sleep_until(Instant at) const override {
        (void)at;
        norvo_link::CancelToken never;
        co_await never.wait();
    }

    std::uint64_t unix_seconds() const override { return 1'700'000'000; }
};

// A toolbox with nothing to announce that answers each call at once with the same result, so what
// a run does depends on the frames and not on a tool.
class Tools final : public SessionToolbox {
public:
    std::vector<norvo_wire::ToolInfo> announce() const override { return {}; }

    std::vector<std::string> unpaired_risks() const override { return {}; }

    std::vector<norvo_wire::Exposure> exposures() const override { return {}; }

    void record_exposures_taken(std::vector<std::string>) override {}

    net::awaitable<ToolAnswer> call(ToolCall call) override {
        (void)call;
        co_return ToolAnswer{R"({"ok":null})", "ok"};
    }

    // No error comes back whatever the arguments, so this gate stops no call and the frames can
    // get as far as call().
    std::optional<norvo_tools::ToolError> gate(
        std::string_view, std::span<std::string const>, bool,
        std::optional<norvo_wire::CapabilityRef> const&) const override {
        return std::nullopt;
    }

    norvo_seal::ReplayGuard& replay_guard() const override { return guard; }

    std::uint64_t ceiling_version() const override { return 1; }

    void on_ceiling_change(std::weak_ptr<void const>, std::function<void()>) override {}

    // Mutable because replay_guard() is const but hands out a non-const reference. Tools is built
    // anew for each input, so what the guard has recorded does not carry over to the next.
    mutable norvo_seal::ReplayGuard guard;
};

// No task ever starts or ends here: the take functions give empty lists, and the return functions
// drop what they are given.
class Tasks final : public LinkTasks {
public:
    std::vector<norvo_wire::TaskInfo> running() const override { return {}; }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_started() const override {
        return {};
    }

    void return_started(
        std::vector<std::pair<std::uint64_t, std::uint32_t>> const&) const override {}

    std::vector<Ended> take_endings() const override { return {}; }

    void return_endings(std::vector<Ended> const&) const override {}

    // Waits on a token that nothing cancels, as in StillClock::sleep_until, so this never reports
    // an ending.
    net::awaitable<void> ended() const override {
        norvo_link::CancelToken never;
        co_await never.wait();
    }
};

// A constant instead of chance, so that the same input takes the same path when it is replayed.
class Fixed final : public Random {
public:
    double uniform() override { return 0.3; }
};

norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Built once per process from fixed key bytes, a different fill for each key; the input has no
    // part in it.
    static auto const identity =
        norvo_machine::identity::Identity::from_keys(material(1), material(2), material(3));
    if (size == 0) {
        return 0;
    }
    // The lowest bit of the first byte turns streams on, so "1" (0x31) does and "0" (0x30) does
    // not. The frames start at the second byte.
    bool const streams = (data[0] & 1) != 0;
    std::string_view input(reinterpret_cast<char const*>(data + 1), size - 1);

    net::io_context io;
    Tools tools;
    Tasks tasks;
    StillClock clock;
    Fixed random;
    LinkConfig config;
    SessionServices services{.toolbox = tools, .tasks = tasks, .clock = clock, .random = random};
    StateWatch state;
    bool finished = false;
    // The coroutine reaches its captures through this closure, so the closure must be a named
    // variable that outlives io.run(); a temporary would be gone before the body first runs.
    auto body = [&]() -> net::awaitable<void> {
        auto recv = std::make_unique<Frames>(input);
        // The wait takes frames from the front of the same object that read() is given later, so
        // the loop goes on right after the frames the wait consumed.
        auto welcomed = co_await await_welcome(*recv);
        if (!welcomed) {
            if (welcomed.error().message().empty()) {
                std::abort();
            }
            finished = true;
            co_return;
        }
        // The queues take their epoch from the welcome, as Live does below, and so can only be
        // made once the wait has succeeded.
        auto [outbox, queues] = norvo_link::queues(streams, welcomed->epoch, clock);
        CeilingWatch ceiling{tools};
        Live live{.scope = "scope",
                  .outbox = outbox,
                  .config = config,
                  .services = services,
                  .link = outbox.ledger().token(),
                  .epoch = welcomed->epoch,
                  .streams = streams,
                  .pool = co_await net::this_coro::executor,
                  .ceiling = &ceiling};
        JoinSet joins;
        norvo_link::CancelToken stop;
        auto outcome = co_await read(live, std::move(recv), identity, state, stop, ceiling, joins);
        if (!outcome && outcome.error().message().empty()) {
            std::abort();
        }
        // Cancelling comes before reaping: work that waits on the link's token is told to end
        // first, since otherwise the reap could wait for work that has no reason to stop.
        live.link.cancel();
        co_await joins.reap();
        // Stays false if anything is left in the set, which the check after io.run() turns into an
        // abort.
        finished = joins.size() == 0;
    };
    // An exception that leaves the body arrives here as a pointer and counts as a failure.
    net::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) {
            std::abort();
        }
    });
    io.run();
    // run() also returns when the body is suspended with no work left to resume it, so this flag
    // catches a stalled link as well as leftover joins.
    if (!finished) {
        std::abort();
    }
    return 0;
}
