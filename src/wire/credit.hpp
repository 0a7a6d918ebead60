#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "wire/channel.hpp"
#include "wire/frame.hpp"
#include "wire/window_size.hpp"

/// Flow control of the link's channels. A receiver grants a window in bytes for a channel; the
/// sender charges each data frame max(size, 1,024) bytes against it, the receiver reports the
/// cumulative offset it consumed through, and no more than one window may be outstanding. Per
/// direction a pool bounds the channels (64 streams, 8 calls) and the granted bytes (1 MiB).
/// Nothing here locks: the send ledger calls it under its own mutex.
namespace norvo_wire::stream::credit {

inline constexpr std::uint32_t MIN_CHARGE = 1024;
inline constexpr std::uint32_t BUDGET_BYTES = 1'048'576;
inline constexpr std::size_t MAX_STREAMS = 64;
inline constexpr std::size_t MAX_CALLS = 8;

/// The failures of credit and of send windows; the number is the variant's order.
enum class Code : std::uint8_t {
    AlreadyReserved = 0,
    NotReserved = 1,
    OtherReservation = 2,
    WrongChannel = 3,
    StreamUsed = 4,
    BudgetExhausted = 5,
    CountLimit = 6,
    InvalidCharge = 7,
    InsufficientCredit = 8,
    Overflow = 9,
    NotBoundary = 10,
    Unconsumed = 11,
    BadSequence = 12,
    Finished = 13,
    NoFin = 14,
    // Raised only by send windows.
    SenderRetired = 15,
    WriteInProgress = 16,
    WriteBoundary = 17,
    CreditUncommitted = 18,
};

struct Error {
    Code code;

    std::string_view message() const;

    bool operator==(Error const&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

/// The charge of a data frame of `length` bytes, or InvalidCharge outside 1 to 65,536.
Result<std::uint32_t> charge_of(std::size_t length);

/// The shared token whose identity ties a reservation to its entry.
struct Token {};

/// A holder's proof of one reserved channel. A reservation made for an earlier use of the same
/// channel never matches a later entry.
struct Reservation {
    Channel channel;
    std::shared_ptr<Token const> token;

    bool same(Reservation const& other) const {
        return channel == other.channel && token == other.token;
    }
};

/// One direction of one channel.
struct Window {
    std::deque<std::uint64_t> boundaries{};  // ends of charged frames not yet consumed
    std::uint64_t charged = 0;
    std::uint64_t consumed = 0;
    std::uint64_t next_seq = 0;
    std::uint32_t size = MIN_CHARGE;
    bool finished = false;

    /// consumed + size - charged; 0 once finished.
    std::uint64_t available() const;

    /// Charges a received stream frame: its new charged offset for data, none for a FIN.
    Result<std::optional<std::uint64_t>> stream_frame(std::uint64_t seq,
                                                      std::optional<std::size_t> length);

    /// Consumption through `offset`, which must be a boundary above the consumed offset.
    Result<void> consume_through(std::uint64_t offset);

    /// Charges `length` bytes without a sequence check: the end offset.
    Result<std::uint64_t> charge(std::size_t length);
};

enum class CreditApplied { Now, Deferred };

/// The sending side of one channel.
struct SendWindow {
    std::optional<std::uint64_t> writing{};  // end of the frame being handed to the carrier
    std::optional<std::uint64_t> pending{};  // a credit waiting for that write to commit
    Window window{};
    std::uint64_t committed = 0;  // end of the last frame completely handed over
    bool retired = false;

    /// Charges one call chunk of `length` bytes: its end offset.
    Result<std::uint64_t> queue(std::size_t length);

    /// Applies a received credit now, or defers it to the end of the write in progress.
    Result<CreditApplied> credit(std::uint64_t offset);

    /// Charges a stream frame to be sent: its end offset for data, none for a FIN.
    Result<std::optional<std::uint64_t>> stream_frame(std::uint64_t seq,
                                                      std::optional<std::size_t> length);

    Result<void> begin_write(std::uint64_t end);
    Result<void> commit_write(std::uint64_t end);

    /// What a waiting sender may still charge: 0 when retired.
    std::uint64_t available() const { return retired ? 0 : window.available(); }
};

template <class T>
struct Entry {
    Channel channel;
    std::shared_ptr<Token const> token;
    T value;
    std::uint32_t size = 0;
};

/// The reserved channels of one direction of one link.
template <class T>
class Pool {
public:
    /// Reserves `channel` with `size` bytes, holding `value` (discarded on failure). A stream
    /// identity not above the highest reserved fails; a stream's identity is used up even when
    /// the count or the budget then refuses.
    Result<Reservation> reserve(Channel channel, std::uint32_t size, T value) {
        if (entries_.contains(channel)) {
            return std::unexpected(Error{Code::AlreadyReserved});
        }
        if (channel.kind() == ChannelKind::Stream) {
            if (channel.id() <= highest_) {
                return std::unexpected(Error{Code::StreamUsed});
            }
            highest_ = channel.id();
        }
        std::size_t same_kind = 0;
        for (auto const& [c, e] : entries_) {
            same_kind += c.kind() == channel.kind() ? 1 : 0;
        }
        auto limit = channel.kind() == ChannelKind::Stream ? MAX_STREAMS : MAX_CALLS;
        if (same_kind >= limit) {
            return std::unexpected(Error{Code::CountLimit});
        }
        if (BUDGET_BYTES - total_ < size) {
            return std::unexpected(Error{Code::BudgetExhausted});
        }
        auto token = std::make_shared<Token const>();
        entries_.emplace(channel, Entry<T>{channel, token, std::move(value), size});
        total_ += size;
        return Reservation{channel, token};
    }

    /// The entry of `r`, or NotReserved / OtherReservation.
    Result<Entry<T>*> find(Reservation const& r) {
        auto it = entries_.find(r.channel);
        if (it == entries_.end()) {
            return std::unexpected(Error{Code::NotReserved});
        }
        if (it->second.channel != r.channel || it->second.token != r.token) {
            return std::unexpected(Error{Code::OtherReservation});
        }
        return &it->second;
    }

    /// The entry of `channel` if it is held by `token`; the same errors.
    Result<Entry<T>*> find(Channel channel, std::shared_ptr<Token const> const& token) {
        return find(Reservation{channel, token});
    }

    Result<std::uint32_t> size(Reservation const& r) {
        auto e = find(r);
        if (!e) {
            return std::unexpected(e.error());
        }
        return (*e)->size;
    }

    /// Removes the entry of `r` and gives its value back.
    Result<T> remove_after_drop(Reservation const& r) {
        auto e = find(r);
        if (!e) {
            return std::unexpected(e.error());
        }
        total_ -= (*e)->size;
        auto node = entries_.extract(r.channel);
        return std::move(node.mapped().value);
    }

    std::map<Channel, Entry<T>>& entries() { return entries_; }

    std::map<Channel, Entry<T>> const& entries() const { return entries_; }

    std::uint32_t total() const { return total_; }

    std::uint64_t highest_stream() const { return highest_; }

private:
    std::map<Channel, Entry<T>> entries_{};
    std::uint64_t highest_ = 0;
    std::uint32_t total_ = 0;
};

/// The receiving side's pool: one window per channel.
class Budget {
public:
    Result<Reservation> reserve(Channel channel, WindowSize size);

    Result<Window*> window(Reservation const& r);

    /// Charges a received frame of the reservation's stream (WrongChannel otherwise).
    Result<std::optional<std::uint64_t>> receive_stream(Reservation const& r,
                                                        frame::StreamFrame const& f);

    Result<void> consume_through(Reservation const& r, std::uint64_t offset);

    /// Releases the channel; the highest reserved stream identity stays.
    Result<void> reset_after_drop(Reservation const& r);

    Pool<Window>& pool() { return pool_; }

    Pool<Window> const& pool() const { return pool_; }

private:
    Pool<Window> pool_{};
};

}  // namespace norvo_wire::stream::credit
