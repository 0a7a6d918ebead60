#include "machine/link/read_loop.hpp"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <array>
#include <fmt/format.h>
#include <numeric>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "machine/link/calls.hpp"
#include "machine/link/resources.hpp"
#include "machine/link/server_pause.hpp"
#include "observe/log.hpp"
#include "seal/keys.hpp"
#include "secret/box_secret.hpp"
#include "tools/file_upload.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "norvo_machine::link";

constexpr std::string_view unknown_request =
    "this machine program does not know that request; update it";

/// The branches of one pass, in their table order.
enum Branch : std::size_t {
    b_stop,
    b_link,
    b_reset,
    b_pause,
    b_task,
    b_ceiling,
    b_ping,
    b_receive,
    branch_count
};

template <class T>
constexpr bool sent_only =
    std::is_same_v<T, norvo_wire::Hello> || std::is_same_v<T, norvo_wire::Welcome> ||
    std::is_same_v<T, norvo_wire::TaskStarted> || std::is_same_v<T, norvo_wire::TaskEnded> ||
    std::is_same_v<T, norvo_wire::Inventory> || std::is_same_v<T, norvo_wire::Sessions> ||
    std::is_same_v<T, norvo_wire::Usage> || std::is_same_v<T, norvo_wire::Attach> ||
    std::is_same_v<T, norvo_wire::Detach> || std::is_same_v<T, norvo_wire::Paused> ||
    std::is_same_v<T, norvo_wire::CallResult> || std::is_same_v<T, norvo_wire::CallResultPiece> ||
    std::is_same_v<T, norvo_wire::CallChunk> || std::is_same_v<T, norvo_wire::gate::GateHead> ||
    std::is_same_v<T, norvo_wire::gate::GateRefused>;

template <class T>
constexpr bool stream_control =
    std::is_same_v<T, norvo_wire::StreamOpen> || std::is_same_v<T, norvo_wire::StreamAccept> ||
    std::is_same_v<T, norvo_wire::FlowCredit> || std::is_same_v<T, norvo_wire::StreamReset> ||
    std::is_same_v<T, norvo_wire::StreamResetAck>;

// The gate of a machine without exposures; it keeps no state.
LinkGate& no_gate() {
    static LinkGate none;
    return none;
}

struct Held {
    norvo_wire::Envelope open;
    norvo_wire::StreamId stream;
};

/// One link's read loop state.
class Reader {
public:
    Reader(Live& live, RecvHalfPtr recv, identity::Identity const& identity, StateWatch& state,
           norvo_link::CancelToken stop, CeilingWatch& ceiling, JoinSet& joins)
        : live_(live)
        , recv_(std::move(recv))
        , state_(state)
        , stop_(std::move(stop))
        , ceiling_(ceiling)
        , joins_(joins)
        , machine_text_(std::make_shared<std::string const>(identity.public_key_text()))
        , keys_(std::make_shared<norvo_seal::Keys const>(
              norvo_secret::BoxSecret(identity.box_secret().bytes()))) {}

    net::awaitable<ReadOutcome> run();

private:
    using Clock = LinkClock;

    Clock const& clock() const { return live_.services.clock; }

    bool machine_paused() const { return machine_paused(live_.services.toolbox.is_paused()); }

    // With the pause file's state already looked at.
    bool machine_paused(bool file_paused) const {
        return file_paused || (pause_ && (pause_->has_changed() || pause_value_));
    }

    // Revokes open streams and marks the link paused.
    std::expected<void, LinkError> pause_link() {
        paused_ = true;
        auto revoked = live_.outbox.revoke_streams();
        if (!revoked) {
            return std::unexpected(LinkError::from_link(revoked.error()));
        }
        return {};
    }

    // `reset` is the ledger's next reset deadline as looked at for this pass.
    bool ready(Branch b, Instant now, std::optional<Instant> reset) const;
    std::optional<ReadOutcome> take(Branch b, Instant now);
    std::optional<ReadOutcome> frame(std::expected<norvo_link::Frame, CarrierError> got);
    std::optional<ReadOutcome> envelope(norvo_wire::Envelope e, std::size_t text_size);
    std::optional<ReadOutcome> call(norvo_wire::Envelope& e, norvo_wire::Call& c);
    std::optional<ReadOutcome> streams(norvo_wire::Envelope& e);
    std::optional<ReadOutcome> gate_open(norvo_wire::Envelope& e, norvo_wire::gate::GateOpen& g);
    // Pauses the link when the machine is paused and the link is not yet; `file_paused`, when
    // given, is the pause file's state as just looked at, else the file is looked at here.
    std::optional<ReadOutcome> note_pause(std::optional<bool> file_paused = std::nullopt);
    std::optional<ReadOutcome> admission(std::optional<bool> file_paused = std::nullopt);
    std::optional<ReadOutcome> resolve_held();
    std::optional<ReadOutcome> refuse_held(std::optional<norvo_wire::gate::GateRefusal> code);
    void queue(norvo_wire::Body body, std::optional<std::uint64_t> id, std::string_view refused);

    Live& live_;
    RecvHalfPtr recv_;
    StateWatch& state_;
    norvo_link::CancelToken stop_;
    CeilingWatch& ceiling_;
    JoinSet& joins_;
    std::shared_ptr<std::string const> machine_text_;
    norvo_seal::KeysPtr keys_;

    FlagWatchPtr pause_{};
    bool pause_value_ = false;
    bool paused_ = false;
    std::uint32_t unanswered_ = 0;
    // Answers dropped since the control queue was last found full, told when it takes one again.
    std::uint64_t dropped_ = 0;
    std::uint32_t limit_ = 0;
    Instant next_tick_{};
    std::optional<std::expected<norvo_link::Frame, CarrierError>> pending_{};
    std::optional<Held> held_{};
};

bool Reader::ready(Branch b, Instant now, std::optional<Instant> reset) const {
    switch (b) {
        case b_stop:
            return stop_.cancelled();
        case b_link:
            return live_.link.cancelled();
        case b_reset:
            return reset && *reset <= now;
        case b_pause:
            return pause_ && (pause_->has_changed() || pause_->closed());
        case b_task:
            return joins_.has_failure();
        case b_ceiling:
            return ceiling_.changed();
        case b_ping:
            return now >= next_tick_;
        case b_receive:
            return pending_.has_value();
        default:
            return false;
    }
}

std::optional<ReadOutcome> Reader::take(Branch b, Instant now) {
    switch (b) {
        case b_stop:
            return ReadOutcome(ReadEnd::stopped);
        case b_link:
            return ReadOutcome(ReadEnd::link_token);
        case b_reset:
            return ReadOutcome(
                std::unexpected(LinkError::protocol("stream reset deadline elapsed")));
        case b_pause: {
            pause_value_ = pause_->look();
            if (pause_->closed()) {
                pause_.reset();
            }
            if (!paused_) {
                if (auto done = pause_link(); !done) {
                    return ReadOutcome(std::unexpected(std::move(done.error())));
                }
            }
            return std::nullopt;
        }
        case b_task:
            if (auto failure = joins_.take_failure()) {
                NORVO_WARN(target, "link task ended abnormally", {"error", *failure});
                return ReadOutcome(std::unexpected(LinkError::protocol("link call task failed")));
            }
            return std::nullopt;
        case b_ceiling:
            return ReadOutcome(ReadEnd::ceiling_changed);
        case b_ping: {
            auto period = live_.config.ping_every;
            next_tick_ += period;
            if (next_tick_ <= now) {
                next_tick_ = now + period;
            }
            if (unanswered_ >= limit_) {
                return ReadOutcome(std::unexpected(LinkError::silent(period * limit_)));
            }
            ++unanswered_;
            queue(norvo_wire::Ping{}, std::nullopt, "ping dropped");
            return std::nullopt;
        }
        case b_receive: {
            auto got = std::move(*pending_);
            pending_.reset();
            return frame(std::move(got));
        }
        default:
            return std::nullopt;
    }
}

// The size of a text message after whose reading the allocator gives memory back.
constexpr std::size_t give_back_after_bytes = std::size_t{1} << 20;

std::optional<ReadOutcome> Reader::frame(std::expected<norvo_link::Frame, CarrierError> got) {
    if (!got) {
        if (got.error().kind == CarrierErrorKind::closed) {
            return ReadOutcome(std::unexpected(LinkError::closed()));
        }
        return ReadOutcome(std::unexpected(LinkError::carrier_failed(std::move(got.error()))));
    }
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*got)) {
        auto routed = live_.outbox.receive_binary(std::move(*bytes));
        if (!routed) {
            return ReadOutcome(std::unexpected(LinkError::from_link(routed.error())));
        }
        return std::nullopt;
    }
    std::size_t text_size = 0;
    auto decoded = [&] {
        std::string const text = std::get<std::string>(std::move(*got));
        text_size = text.size();
        return norvo_wire::Envelope::from_json(text);
    }();
    if (text_size >= give_back_after_bytes) {
        // A large message of many small members leaves its parse's blocks freed in the middle
        // of the heap, which the allocator keeps unless asked: the service would stay that much
        // larger for good. The message's own text is freed by now, as it may lie in the heap
        // too once the allocator raised its threshold for mapping a block of its own.
#if defined(__GLIBC__)
        (void)malloc_trim(0);
#endif
    }
    if (!decoded) {
        NORVO_WARN(target, "bad message, ignored", {"error", decoded.error().message()});
        return std::nullopt;
    }
    if (decoded->epoch != live_.epoch) {
        NORVO_DEBUG(target, "older epoch, dropped", {"got", decoded->epoch},
                    {"epoch", live_.epoch});
        return std::nullopt;
    }
    return envelope(std::move(*decoded), text_size);
}

void Reader::queue(norvo_wire::Body body, std::optional<std::uint64_t> id,
                   std::string_view refused) {
    norvo_wire::Envelope e{.epoch = live_.epoch, .id = id, .body = std::move(body)};
    if (live_.outbox.control(std::move(e))) {
        if (dropped_ > 0) {
            NORVO_WARN(target, "control queue has room again", {"dropped", dropped_});
            dropped_ = 0;
        }
        return;
    }
    if (live_.outbox.control_closed()) {
        NORVO_DEBUG(target, refused, {"cause", "the link is ending"});
        return;
    }
    // Full: the server sends answers' causes faster than the socket takes them. The first
    // drop of a burst is told at once, the rest as a count when the queue has room again.
    if (dropped_++ == 0) {
        NORVO_WARN(target, refused,
                   {"cause", fmt::format("control queue full ({})", norvo_link::CONTROL_CAPACITY)});
    } else if (id) {
        NORVO_DEBUG(target, refused, {"id", *id});
    }
}

std::optional<ReadOutcome> Reader::envelope(norvo_wire::Envelope e, std::size_t text_size) {
    return std::visit(
        [&](auto& body) -> std::optional<ReadOutcome> {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, norvo_wire::ResourceProbe>) {
                if (!e.id && e.v == 1 && text_size <= 1024) {
                    resources::start(live_, body.ticket, joins_);
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::ResourceReport>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Pause>) {
                if (live_.streams && !paused_) {
                    if (auto done = pause_link(); !done) {
                        return ReadOutcome(std::unexpected(std::move(done.error())));
                    }
                }
                pause_from_server(live_.services.control, live_, joins_);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Plan>) {
                new_plan(state_, std::move(body.plan));
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Call>) {
                return call(e, body);
            } else if constexpr (std::is_same_v<T, norvo_wire::CallCredit>) {
                if (live_.streams) {
                    return ReadOutcome(std::unexpected(
                        LinkError::protocol("delta credit in negotiated stream mode")));
                }
                live_.credits->give(body.call, body.bytes);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::CallCancel>) {
                live_.calls->cancel(body.call);
                return std::nullopt;
            } else if constexpr (stream_control<T>) {
                if (!live_.streams) {
                    NORVO_DEBUG(target, "unnegotiated stream control ignored");
                    return std::nullopt;
                }
                return streams(e);
            } else if constexpr (std::is_same_v<T, norvo_wire::gate::GateOpen>) {
                if (!live_.streams) {
                    NORVO_DEBUG(target, "unnegotiated gate head ignored");
                    return std::nullopt;
                }
                return gate_open(e, body);
            } else if constexpr (std::is_same_v<T, norvo_wire::Ping>) {
                queue(norvo_wire::Pong{}, std::nullopt, "pong dropped");
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Pong>) {
                unanswered_ = 0;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Error>) {
                NORVO_WARN(target, "server error", {"code", norvo_wire::word(body.code)},
                           {"message", body.message});
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, norvo_wire::Unknown>) {
                NORVO_DEBUG(target, "unknown message type, ignored");
                return std::nullopt;
            } else {
                static_assert(sent_only<T>);
                if (e.id) {
                    queue(norvo_wire::Error{.code = norvo_wire::ErrorCode::BadRequest,
                                            .message = std::string(unknown_request)},
                          e.id, "refusal dropped");
                } else {
                    NORVO_DEBUG(target, "not handled yet",
                                {"other", norvo_wire::debug_text(e.body)});
                }
                return std::nullopt;
            }
        },
        e.body);
}

std::optional<ReadOutcome> Reader::call(norvo_wire::Envelope& e, norvo_wire::Call& c) {
    if (c.receive_window && !live_.streams) {
        if (e.id) {
            queue(norvo_wire::Error{.code = norvo_wire::ErrorCode::BadRequest,
                                    .message = "stream credit mode is not negotiated"},
                  e.id, "unnegotiated call refusal dropped");
        }
        return std::nullopt;
    }
    if (!e.id) {
        NORVO_DEBUG(target, "call without a request id, ignored");
        return std::nullopt;
    }
    if (live_.streams && c.stream != c.receive_window.has_value()) {
        return ReadOutcome(
            std::unexpected(LinkError::protocol("streamed call requires an exact receive window")));
    }
    CallIn in{
        .id = *e.id,
        .epoch = live_.epoch,
        .tool = std::move(c.tool),
        .caller = std::move(c.caller),
        .grant = std::move(c.grant),
        .payload = std::move(c.payload),
        .task = c.task,
        .stream = c.stream,
        .receive_window = c.receive_window,
        .quiet = c.quiet,
        .capability = std::move(c.capability),
    };
    if (c.deadline_ms) {
        in.deadline = std::chrono::milliseconds{*c.deadline_ms};
    }
    // Only the upload tools read the owner; a sealed call's comes from its sender.
    if (norvo_tools::file_upload::is_tool(in.tool)) {
        in.upload_owner = upload_owner::plain(live_.scope, in.caller.token);
    }
    auto started = start_call(live_, std::move(in), keys_, machine_text_, joins_);
    if (!started) {
        return ReadOutcome(std::unexpected(std::move(started.error())));
    }
    return std::nullopt;
}

std::optional<ReadOutcome> Reader::note_pause(std::optional<bool> file_paused) {
    if (!paused_ && (file_paused ? machine_paused(*file_paused) : machine_paused())) {
        if (auto done = pause_link(); !done) {
            return ReadOutcome(std::unexpected(std::move(done.error())));
        }
    }
    return std::nullopt;
}

std::optional<ReadOutcome> Reader::admission(std::optional<bool> file_paused) {
    if (ceiling_.changed()) {
        return ReadOutcome(ReadEnd::ceiling_changed);
    }
    return note_pause(file_paused);
}

std::optional<ReadOutcome> Reader::refuse_held(std::optional<norvo_wire::gate::GateRefusal> code) {
    if (!held_) {
        return std::nullopt;
    }
    auto held = std::move(*held_);
    held_.reset();
    auto* gate = live_.services.gate;
    std::expected<void, LinkError> refused;
    if (gate != nullptr) {
        refused = gate->refuse(live_.outbox, held.open, code);
    } else {
        refused = no_gate().refuse(live_.outbox, held.open, code);
    }
    if (!refused) {
        return ReadOutcome(std::unexpected(std::move(refused.error())));
    }
    return std::nullopt;
}

// An offer held for its gate head has the machine's pause looked at only when the head comes,
// once for the admission and the gate's answer; one that ends another way (a reset, a later
// offer, a head of another stream) has that look as it is refused.
std::optional<ReadOutcome> Reader::resolve_held() {
    if (!held_) {
        return std::nullopt;
    }
    if (auto end = note_pause()) {
        return end;
    }
    return refuse_held(std::nullopt);
}

std::optional<ReadOutcome> Reader::streams(norvo_wire::Envelope& e) {
    if (auto* open = std::get_if<norvo_wire::StreamOpen>(&e.body)) {
        if (open->purpose == norvo_wire::Purpose::Http) {
            if (ceiling_.changed()) {
                return ReadOutcome(ReadEnd::ceiling_changed);
            }
            if (auto end = resolve_held()) {
                return end;
            }
            held_ = Held{e, open->stream};
            return std::nullopt;
        }
        if (auto end = admission()) {
            return end;
        }
        if (auto end = refuse_held(std::nullopt)) {
            return end;
        }
    } else if (auto* reset = std::get_if<norvo_wire::StreamReset>(&e.body)) {
        if (held_ && held_->stream == reset->stream) {
            if (auto end = resolve_held()) {
                return end;
            }
        }
    }
    auto applied = live_.outbox.stream_control(e, std::nullopt);
    if (!applied) {
        return ReadOutcome(std::unexpected(LinkError::from_link(applied.error())));
    }
    return std::nullopt;
}

std::optional<ReadOutcome> Reader::gate_open(norvo_wire::Envelope& e,
                                             norvo_wire::gate::GateOpen& g) {
    (void)e;
    if (!held_ || held_->stream != g.stream) {
        if (auto end = resolve_held()) {
            return end;
        }
        NORVO_DEBUG(target, "gate head without a held open, ignored");
        return std::nullopt;
    }
    auto held = std::move(*held_);
    held_.reset();
    // The gate is told whether the machine is paused now, not whether this link ever was.
    bool paused_now = live_.services.toolbox.is_paused();
    if (auto end = admission(paused_now)) {
        return end;
    }
    LinkGate& gate = live_.services.gate != nullptr ? *live_.services.gate : no_gate();
    if (pause_) {
        pause_value_ = pause_->look();
        paused_now = paused_now || pause_value_;
    }
    auto admitted = gate.admit(g, live_.services.toolbox.exposures(), gate.own_ports(), paused_now);
    if (!admitted) {
        auto refused = gate.refuse(live_.outbox, held.open, admitted.error());
        if (!refused) {
            return ReadOutcome(std::unexpected(std::move(refused.error())));
        }
        return std::nullopt;
    }
    auto pending = live_.outbox.admit_stream(held.open, *norvo_wire::WindowSize::of(131'072));
    if (!pending) {
        return ReadOutcome(std::unexpected(LinkError::from_link(pending.error())));
    }
    joins_.spawn(live_.pool, gate.forward(std::move(*admitted), live_.outbox, live_.link,
                                          live_.epoch, std::move(*pending)));
    return std::nullopt;
}

net::awaitable<ReadOutcome> Reader::run() {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    auto on_stop = stop_.subscribe(wake);
    auto on_link = live_.link.subscribe(wake);
    // Of the ledger the loop only needs its reset deadlines: it wakes when one comes earlier.
    auto on_reset = live_.outbox.ledger().subscribe_reset_deadline(wake);
    auto on_ceiling = ceiling_.subscribe(wake);
    // Of its tasks the loop only looks for failures: a task that ends well does not wake it.
    auto on_joins = joins_.subscribe_failures(wake);

    NORVO_ASSERT(live_.config.ping_every.count() > 0);
    limit_ = live_.config.missed_pings;
    next_tick_ = clock().now() + live_.config.ping_every;

    if (live_.streams && live_.services.control) {
        pause_ = live_.services.control->watch_paused();
        pause_->watch(wake);
        pause_value_ = pause_->look();
    }
    if (live_.streams && machine_paused()) {
        if (auto done = pause_link(); !done) {
            co_return std::unexpected(std::move(done.error()));
        }
    }

    std::array<std::size_t, branch_count> order{};
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto& random = live_.services.random;
    for (;;) {
        if (!paused_ && pause_ && pause_->has_changed()) {
            pause_value_ = pause_->look();
            if (auto done = pause_link(); !done) {
                co_return std::unexpected(std::move(done.error()));
            }
        }
        if (!pending_) {
            pending_ = recv_->poll(wake);
        }
        auto const now = clock().now();
        // Looked at once a pass: a change that brings a deadline before this one fires the wake.
        auto const reset = live_.outbox.ledger().next_reset_deadline();
        std::array<bool, branch_count> is_ready{};
        std::size_t ready_count = 0;
        std::size_t only = 0;
        for (std::size_t b = 0; b < branch_count; ++b) {
            is_ready[b] = ready(static_cast<Branch>(b), now, reset);
            if (is_ready[b]) {
                ++ready_count;
                only = b;
            }
        }
        if (ready_count > 0) {
            // A fair pick among the ready branches, drawn only when there is a choice.
            if (ready_count > 1) {
                for (std::size_t i = order.size() - 1; i > 0; --i) {
                    auto j =
                        std::min(i, static_cast<std::size_t>(random.uniform() * double(i + 1)));
                    std::swap(order[i], order[j]);
                }
                only = *std::find_if(order.begin(), order.end(),
                                     [&](std::size_t b) { return is_ready[b]; });
            }
            auto outcome = take(static_cast<Branch>(only), now);
            if (outcome) {
                co_return std::move(*outcome);
            }
            continue;
        }
        // Nothing ready: wait for a wake (a frame read fires it too) or the next timed event.
        auto until = next_tick_;
        if (reset) {
            until = std::min(until, *reset);
        }
        co_await clock().wake_or_sleep(*wake, until);
    }
}

}  // namespace

net::awaitable<ReadOutcome> read(Live& live, RecvHalfPtr recv, identity::Identity const& identity,
                                 StateWatch& state, norvo_link::CancelToken stop,
                                 CeilingWatch& ceiling, JoinSet& joins) {
    Reader reader{live, std::move(recv), identity, state, std::move(stop), ceiling, joins};
    co_return co_await reader.run();
}

std::expected<std::string, LinkError> control(norvo_wire::Envelope const& envelope) {
    auto text = envelope.to_json();
    if (!text) {
        return std::unexpected(LinkError::protocol(text.error().message()));
    }
    return std::move(*text);
}

void new_plan(StateWatch& state, norvo_wire::PlanView plan) {
    state.modify([&](LinkState& s) {
        auto* up = std::get_if<LinkState::Up>(&s.value);
        if (up == nullptr || !up->contour) {
            return false;
        }
        auto& current = up->contour->plan;
        if (current && *current == plan) {
            return false;
        }
        current = std::move(plan);
        return true;
    });
}

}  // namespace norvo_machine::link
