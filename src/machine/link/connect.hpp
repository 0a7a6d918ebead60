#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "buildinfo/build_values.hpp"
#include "machine/identity/identity.hpp"
#include "machine/link/link_config.hpp"
#include "machine/link/link_error.hpp"
#include "machine/link/link_toolbox.hpp"
#include "machine/link/machine_info.hpp"
#include "machine/link/websocket.hpp"
#include "wire/contour_info.hpp"
#include "wire/envelope.hpp"

namespace norvo_machine::link {

/// An open link with what welcome settled.
struct Connected {
    CarrierSendPtr send;
    RecvHalfPtr recv;
    std::optional<norvo_wire::ContourInfo> contour{};
    std::uint64_t epoch = 0;
    bool result_pieces = false;
    bool usage = false;
    bool resource_snapshots = false;
    bool work_storage = false;
    bool call_credits = false;
    bool streams = false;
};

/// What connect borrows besides the settings.
struct ConnectContext {
    identity::Identity const& identity;
    MachineInfo const& machine;
    LinkConfig const& config;
    LinkToolbox& toolbox;
    /// Whether this machine offers resource snapshots (a control service is running).
    bool offers_resources = false;
    /// The wall clock in Unix seconds, 0 before 1970.
    std::function<std::uint64_t()> unix_now{};
    /// The build hello names: this program's.
    norvo_buildinfo::BuildValues const* build = &norvo_buildinfo::BUILD;
};

/// The features this machine names in hello: resource_snapshot_v1 when it offers resource
/// snapshots, link_streams_v1 when it has exposures, in that order.
std::vector<std::string> hello_features(bool offers_resources, bool has_exposures);

/// Sets on `connected` the features in force: the two offered ones when both sides name them,
/// work storage never with this hello, and result_pieces, usage and call_credits when welcome
/// names them.
void agree_features(std::vector<std::string> const& ours, std::vector<std::string> const& theirs,
                    Connected& connected);

/// The hello envelope for this machine and its toolbox. Its `commit` is the build's full
/// 12-digit commit, left out when the build has no usable one (short_commit refuses it).
norvo_wire::Envelope hello_envelope(ConnectContext const& ctx, std::vector<std::string> features);

/// The welcome and the epoch it came with.
struct Welcomed {
    norvo_wire::Welcome welcome;
    std::uint64_t epoch = 0;
};

/// Receives until welcome. Other messages before it are ignored; an error message or
/// malformed text is a protocol error, the server's close `Closed`, another receive failure
/// `Carrier`.
boost::asio::awaitable<std::expected<Welcomed, LinkError>> await_welcome(RecvHalf& recv);

/// Opens one link: checks the address, dials with the signed headers (TLS for wss://), sends
/// hello and waits for welcome. `welcome_timeout` bounds the dial (which then fails as a
/// carrier time-out, so that a server that accepts and never answers cannot stall the
/// reconnect loop) and, afresh from the moment hello was sent, the wait for welcome (`Silent`).
/// Messages other than welcome before it are ignored; an error message or malformed text is a
/// protocol error, the server's close `Closed`.
boost::asio::awaitable<std::expected<Connected, LinkError>> connect(std::string_view url,
                                                                    ConnectContext const& ctx);

}  // namespace norvo_machine::link
