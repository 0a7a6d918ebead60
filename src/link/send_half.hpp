#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "link/frame.hpp"
#include "link/link_error.hpp"

namespace norvo_link {

/// The sending half of the link's carrier. Only the outbox's writer sends on it, one message
/// at a time.
class SendHalf {
public:
    virtual ~SendHalf() = default;

    /// Sends one message; completes when the carrier took it or failed. Cancelling the
    /// awaiting operation abandons the send.
    virtual boost::asio::awaitable<std::expected<void, CarrierError>> send(Frame frame) = 0;
};

using SendHalfPtr = std::unique_ptr<SendHalf>;

}  // namespace norvo_link
