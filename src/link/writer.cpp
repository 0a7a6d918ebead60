#include <exception>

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

Prepared begin_send(send::Receipt receipt, Frame message, Prepared p = {}) {
    auto begun = receipt.begin();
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

net::awaitable<std::expected<void, CarrierError>> send_one(SendHalf& send, Frame message) {
    co_return co_await send.send(std::move(message));
}

}  // namespace

net::awaitable<Stopped> write(Queues queues, SendHalfPtr send, CancelToken session) {
    co_await net::this_coro::throw_if_cancelled(false);
    auto executor = co_await net::this_coro::executor;
    auto wake = Wake::make(executor);
    // The session's end cancels a send under way, on the writer's executor.
    auto stop = std::make_shared<net::cancellation_signal>();
    auto on_stop = session.on_cancel([stop, executor] {
        net::post(executor, [stop] { stop->emit(net::cancellation_type::terminal); });
    });
    auto s1 = session.subscribe(wake);
    auto s2 = queues.control.subscribe_items(wake);
    auto s3 = queues.bulk.subscribe_items(wake);
    auto s4 = queues.reports.subscribe_items(wake);
    Clock const& clock = queues.ledger.clock();
    Stopped out;
    bool control_open = true;
    bool bulk_open = true;
    bool reports_open = true;
    using Received = SlotQueue<Queued>::Received;
    for (;;) {
        if (session.cancelled()) {
            break;
        }
        std::optional<Queued> item;
        bool from_bulk = false;
        if (control_open) {
            auto r = queues.control.try_receive();
            if (r.first == Received::Item) {
                item = std::move(r.second);
            } else if (r.first == Received::Closed) {
                control_open = false;
            }
        }
        if (!item && bulk_open) {
            auto r = queues.bulk.try_receive();
            if (r.first == Received::Item) {
                item = std::move(r.second);
                from_bulk = true;
            } else if (r.first == Received::Closed) {
                bulk_open = false;
            }
        }
        if (!item && reports_open) {
            auto r = queues.reports.try_receive();
            if (r.first == SlotQueue<Report>::Received::Item) {
                item = Queued{Queued::Resource{std::move(*r.second)}};
            } else if (r.first == SlotQueue<Report>::Received::Closed) {
                reports_open = false;
            }
        }
        if (!item) {
            co_await wake->wait();
            continue;
        }
        auto prepared = prepare(std::move(*item), from_bulk, clock);
        item.reset();
        if (prepared.next == Prepared::Next::Skip) {
            continue;
        }
        if (prepared.next == Prepared::Next::Stop) {
            out.error = std::move(prepared.error);
            break;
        }
        auto [thrown, result] = co_await net::co_spawn(
            executor, send_one(*send, std::move(prepared.message)),
            net::bind_cancellation_slot(stop->slot(), net::as_tuple(net::use_awaitable)));
        if (thrown && !session.cancelled()) {
            std::rethrow_exception(thrown);
        }
        if (thrown || (!result && session.cancelled())) {
            if (prepared.keep) {
                out.unsent.push_back(std::move(*prepared.keep));
            }
            break;
        }
        if (!result) {
            if (prepared.keep) {
                out.unsent.push_back(std::move(*prepared.keep));
            }
            out.error = LinkError::carrier(std::move(result.error()));
            break;
        }
        if (auto c = commit(prepared.receipt); !c) {
            out.error = std::move(c.error());
            break;
        }
        if (prepared.written) {
            (void)prepared.written->send(oneshot::Done{});
        }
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

}  // namespace norvo_link
