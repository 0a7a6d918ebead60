#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/frame.hpp"
#include "link/ledger.hpp"
#include "link/oneshot.hpp"
#include "link/receive.hpp"
#include "link/report.hpp"
#include "wire/envelope.hpp"

namespace norvo_link {

/// The writer's written signal: completed once the item was handed to the carrier, dropped
/// without a value otherwise.
using WrittenSignal = oneshot::Sender<oneshot::Done>;

/// One item of the control or bulk queue. Dropped unwritten, it releases what it holds under
/// the drop rules of its write object.
struct Queued {
    struct Resource {
        Report report;
    };

    struct Text {
        std::unique_ptr<Envelope> envelope;
    };

    struct Reserved {
        Frame message;
        send::Receipt receipt;
    };

    struct Signalled {
        Frame message;
        std::optional<send::Receipt> receipt{};
        std::optional<WrittenSignal> written{};
    };

    struct Accept {
        std::string message;
        receive::AcceptWrite write;
    };

    struct Reset {
        std::string message;
        reset::ResetWrite write;
    };

    struct Credit {
        std::string message;
        delivery::CreditWrite write;
    };

    std::variant<Resource, Text, Reserved, Signalled, Accept, Reset, Credit> item;
};

}  // namespace norvo_link
