#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/outbox.hpp"

namespace norvo_link {

namespace net = boost::asio;

namespace {

/// What the writer commits after a successful send.
using WriteReceipt = std::variant<std::monostate, send::Receipt, receive::AcceptWrite,
                                  reset::ResetWrite, delivery::CreditWrite>;

std::expected<void, LinkError> commit(WriteReceipt& receipt) {
    return std::visit(
        [](auto& r) -> std::expected<void, LinkError> {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
                return {};
            } else {
                return std::move(r).commit();
            }
        },
        receipt);
}

/// One item made ready to send: its message, or a skip, or the error that stops the writer.
struct Prepared {
    enum class Next { Send, Skip, Stop } next = Next::Skip;
    Frame message{};
    std::optional<Envelope> keep{};  // a bulk envelope, kept for `unsent` if the send fails
    WriteReceipt receipt{};
    std::optional<WrittenSignal> written{};
    std::optional<LinkError> error{};
};

Prepared stop_with(std::string text) {
    Prepared p;
    p.next = Prepared::Next::Stop;
    p.error = LinkError::protocol(std::move(text));
    return p;
}

// With `previous`, the receipt is its final, begun for the same write.
Prepared begin_send(send::Receipt receipt, Frame message, Prepared p = {},
                    send::Receipt const* previous = nullptr) {
    auto begun = previous != nullptr ? receipt.begin_after(*previous) : receipt.begin();
    if (!begun) {
        return stop_with(begun.error().message());
    }
    if (*begun == send::Begin::Skip) {
        p.next = Prepared::Next::Skip;
        return p;
    }
    p.next = Prepared::Next::Send;
    p.message = std::move(message);
    p.receipt.emplace<send::Receipt>(std::move(receipt));
    return p;
}

Prepared prepare(Queued item, bool from_bulk, Clock const& clock) {
    Prepared p;
    auto& v = item.item;
    if (auto* r = std::get_if<Queued::Resource>(&v)) {
        auto current = std::move(r->report).into_current(clock);
        if (current) {
            p.next = Prepared::Next::Send;
            p.message = std::move(*current);
        }
        return p;
    }
    if (auto* t = std::get_if<Queued::Text>(&v)) {
        auto framed = frame(*t->envelope);
        if (!framed) {
            p.next = Prepared::Next::Stop;
            p.error = std::move(framed.error());
            if (from_bulk) {
                p.keep = std::move(*t->envelope);  // unsent if the run before it fails
            }
            return p;
        }
        if (!*framed) {
            return p;
        }
        p.next = Prepared::Next::Send;
        p.message = std::move(**framed);
        if (from_bulk) {
            p.keep = std::move(*t->envelope);
        }
        return p;
    }
    if (auto* r = std::get_if<Queued::Reserved>(&v)) {
        return begin_send(std::move(r->receipt), std::move(r->message));
    }
    if (auto* s = std::get_if<Queued::Signalled>(&v)) {
        Prepared q;
        q.written = std::move(s->written);
        if (s->receipt) {
            return begin_send(std::move(*s->receipt), std::move(s->message), std::move(q));
        }
        q.next = Prepared::Next::Send;
        q.message = std::move(s->message);
        return q;
    }
    if (auto* a = std::get_if<Queued::Accept>(&v)) {
        if (auto b = a->write.begin(a->message); !b) {
            return stop_with(b.error().message());
        }
        p.next = Prepared::Next::Send;
        p.message = std::move(a->message);
        p.receipt.emplace<receive::AcceptWrite>(std::move(a->write));
        return p;
    }
    if (auto* r = std::get_if<Queued::Reset>(&v)) {
        if (auto b = r->write.begin(); !b) {
            return stop_with(b.error().message());
        }
        p.next = Prepared::Next::Send;
        p.message = std::move(r->message);
        p.receipt.emplace<reset::ResetWrite>(std::move(r->write));
        return p;
    }
    auto& c = std::get<Queued::Credit>(v);
    if (auto b = c.write.begin(); !b) {
        return stop_with(b.error().message());
    }
    p.next = Prepared::Next::Send;
    p.message = std::move(c.message);
    p.receipt.emplace<delivery::CreditWrite>(std::move(c.write));
    return p;
}

// The receipt of a queued reserved send, if it has one.
send::Receipt const* receipt_of(Queued const& item) {
    if (auto const* r = std::get_if<Queued::Reserved>(&item.item)) {
        return &r->receipt;
    }
    if (auto const* s = std::get_if<Queued::Signalled>(&item.item); s && s->receipt) {
        return &*s->receipt;
    }
    return nullptr;
}

// The final taken by `Sources::final_after`, begun for the same write as `previous`.
Prepared prepare_final(Queued item, send::Receipt const& previous) {
    if (auto* r = std::get_if<Queued::Reserved>(&item.item)) {
        return begin_send(std::move(r->receipt), std::move(r->message), {}, &previous);
    }
    auto& s = std::get<Queued::Signalled>(item.item);
    Prepared q;
    q.written = std::move(s.written);
    return begin_send(std::move(*s.receipt), std::move(s.message), std::move(q), &previous);
}

// The most messages handed to a gathering carrier at once.
constexpr std::size_t run_most = 64;

/// The writer's view of its three queues, taken in fixed priority.
class Sources {
public:
    explicit Sources(Queues& queues) : q_(queues) {}

    /// The next item, and whether it came from the bulk queue; none when all are empty.
    std::pair<std::optional<Queued>, bool> next() {
        using Received = SlotQueue<Queued>::Received;
        if (control_open_) {
            auto r = q_.control.try_receive();
            if (r.first == Received::Item) {
                return {std::move(r.second), false};
            }
            if (r.first == Received::Closed) {
                control_open_ = false;
            }
        }
        if (bulk_open_) {
            auto r = q_.bulk.try_receive();
            if (r.first == Received::Item) {
                return {std::move(r.second), true};
            }
            if (r.first == Received::Closed) {
                bulk_open_ = false;
            }
        }
        if (reports_open_) {
            auto r = q_.reports.try_receive();
            if (r.first == SlotQueue<Report>::Received::Item) {
                return {Queued{Queued::Resource{std::move(*r.second)}}, false};
            }
            if (r.first == SlotQueue<Report>::Received::Closed) {
                reports_open_ = false;
            }
        }
        return {std::nullopt, false};
    }

    /// The final of `previous`'s owner when it is the next item `next` would give: the oldest
    /// of the bulk queue, with nothing waiting on the control queue. None otherwise.
    std::optional<Queued> final_after(send::Receipt const& previous) {
        if (!bulk_open_ || (control_open_ && q_.control.size() > 0)) {
            return std::nullopt;
        }
        return q_.bulk.try_receive_if([&](Queued const& item) {
            auto const* receipt = receipt_of(item);
            return receipt != nullptr && receipt->final_after(previous);
        });
    }

private:
    Queues& q_;
    bool control_open_ = true;
    bool bulk_open_ = true;
    bool reports_open_ = true;
};

}  // namespace

namespace {

// The writer's loop. It runs under the session's stop signal, so that the session's end
// cancels a send under way; its sends are awaited in place.
net::awaitable<Stopped> drain(Queues queues, SendHalfPtr send, CancelToken session) {
    co_await net::this_coro::throw_if_cancelled(false);
    auto executor = co_await net::this_coro::executor;
    auto wake = Wake::make(executor);
    auto s1 = session.subscribe(wake);
    auto s2 = queues.control.subscribe_items(wake);
    auto s3 = queues.bulk.subscribe_items(wake);
    auto s4 = queues.reports.subscribe_items(wake);
    Clock const& clock = queues.ledger.clock();
    Stopped out;
    Sources sources(queues);
    bool const gathers = send->gathers();
    std::vector<Prepared> run;
    WriteTurn& turn = *queues.turn;
    turn.attach(executor, wake, session);
    for (;;) {
        if (session.cancelled()) {
            break;
        }
        // What is ready now, in priority order, as one run: a begun write is committed once
        // sent and before the next is begun, so a run ends at the first item with a receipt.
        // A carrier that does not gather gets one message at a time.
        run.clear();
        std::optional<Prepared> stop;
        for (;;) {
            if (!run.empty() && session.cancelled()) {
                break;
            }
            auto [item, from_bulk] = sources.next();
            if (!item) {
                break;
            }
            auto prepared = prepare(std::move(*item), from_bulk, clock);
            item.reset();
            if (prepared.next == Prepared::Next::Skip) {
                if (session.cancelled()) {
                    break;
                }
                continue;
            }
            if (prepared.next == Prepared::Next::Stop) {
                stop = std::move(prepared);
                break;
            }
            bool const receipted = !std::holds_alternative<std::monostate>(prepared.receipt);
            run.push_back(std::move(prepared));
            // A data frame's final that comes next goes in the same write, begun as it will
            // be judged once the frame is committed: the frames and their order stay, with
            // one write and one turn fewer.
            auto const* previous = std::get_if<send::Receipt>(&run.back().receipt);
            if (previous != nullptr && gathers && run.size() < run_most) {
                if (auto fin = sources.final_after(*previous)) {
                    auto chained = prepare_final(std::move(*fin), *previous);
                    if (chained.next == Prepared::Next::Send) {
                        run.push_back(std::move(chained));
                    } else if (chained.next == Prepared::Next::Stop) {
                        stop = std::move(chained);
                    }
                }
            }
            if (receipted || !gathers || run.size() >= run_most) {
                break;
            }
        }
        if (run.empty()) {
            if (stop) {
                out.error = std::move(stop->error);
                break;
            }
            if (session.cancelled()) {
                break;
            }
            // While it waits, a producer on this thread may write in its place; it goes on
            // once that write has ended.
            turn.offer(send.get());
            co_await wake->wait();
            turn.withdraw();
            if (turn.writing()) {
                turn.wake_at_end();
                while (turn.writing()) {
                    if (session.cancelled()) {
                        turn.abandon();
                    }
                    co_await wake->wait();
                }
            }
            if (auto failed = turn.take_failed()) {
                if (failed->thrown && !session.cancelled()) {
                    std::rethrow_exception(failed->thrown);
                }
                out.unsent.push_back(std::move(failed->unsent));
                if (failed->error && !session.cancelled()) {
                    out.error = LinkError::carrier(std::move(*failed->error));
                }
                break;
            }
            continue;
        }
        // What a send throws once the session is cancelled counts as a failed send.
        bool thrown = false;
        SentAll sent;
        try {
            if (run.size() == 1) {
                auto op = send->send(std::move(run.front().message));
                auto result = co_await std::move(op);
                sent.taken = result ? 1 : 0;
                sent.result = std::move(result);
            } else {
                std::vector<Frame> messages;
                messages.reserve(run.size());
                for (auto& p : run) {
                    messages.push_back(std::move(p.message));
                }
                auto op = send->send_all(std::move(messages));
                sent = co_await std::move(op);
            }
        } catch (...) {
            if (!session.cancelled()) {
                throw;
            }
            thrown = true;
        }
        // The messages the carrier took are settled in order, as each was after its own send.
        bool const failed = thrown || !sent.result;
        std::size_t const taken = failed ? std::min(sent.taken, run.size()) : run.size();
        std::size_t settled = 0;
        bool ended = false;
        for (; settled < taken; ++settled) {
            auto& p = run[settled];
            if (auto c = commit(p.receipt); !c) {
                out.error = std::move(c.error());
                ended = true;
                ++settled;
                break;
            }
            if (p.written) {
                (void)p.written->send(oneshot::Done{});
            }
        }
        if (!failed && !ended) {
            if (stop) {
                out.error = std::move(stop->error);
                break;
            }
            continue;
        }
        // What was not taken goes back as it would have from the queues.
        for (std::size_t i = settled; i < run.size(); ++i) {
            if (run[i].keep) {
                out.unsent.push_back(std::move(*run[i].keep));
            }
        }
        if (stop && stop->keep) {
            out.unsent.push_back(std::move(*stop->keep));
        }
        if (!ended && !thrown && !session.cancelled()) {
            out.error = LinkError::carrier(std::move(sent.result.error()));
        }
        break;
    }
    queues.ledger.retire();
    (void)queues.control.close_and_take();
    for (auto& rest : queues.bulk.close_and_take()) {
        if (auto* t = std::get_if<Queued::Text>(&rest.item)) {
            out.unsent.push_back(std::move(*t->envelope));
        }
    }
    (void)queues.reports.close_and_take();
    out.send = std::move(send);
    co_return out;
}

}  // namespace

net::awaitable<Stopped> write(Queues queues, SendHalfPtr send, CancelToken session) {
    co_await net::this_coro::throw_if_cancelled(false);
    auto executor = co_await net::this_coro::executor;
    // The session's end cancels a send under way, on the writer's executor.
    auto stop_signal = std::make_shared<net::cancellation_signal>();
    auto on_stop = session.on_cancel([stop_signal, executor] {
        net::post(executor, [stop_signal] { stop_signal->emit(net::cancellation_type::terminal); });
    });
    auto op = net::co_spawn(executor, drain(std::move(queues), std::move(send), session),
                            net::bind_cancellation_slot(stop_signal->slot(), net::use_awaitable));
    co_return co_await std::move(op);
}

}  // namespace norvo_link
