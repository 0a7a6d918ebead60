/*
 * Connects to the control socket, greets the server and then makes requests one at a time,
 * blocking until the answer arrives. The path and the server's user are checked before the first
 * frame goes out, and the greeting itself is an ordinary call. While a call waits, it queues
 * events, skips answers to other requests and turns the matching one into a value or an error.
 * Request ids count up from 1 on each connection; an answer with id 0 belongs to no particular
 * request and ends whichever call is waiting.
 */
#include "machine/control_client/client.hpp"

#include <cerrno>

#include "ipc/frame.hpp"
#include "json/parse.hpp"
#include "machine/control_transport/peer.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control_client {

namespace sys = norvo_platform::sys;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;

namespace {

constexpr auto read_timeout = std::chrono::seconds{60};
constexpr auto write_timeout = std::chrono::seconds{10};

// The tool part stays empty, since message() takes its text from the I/O error for this kind.
CallError io_error(IoError e) { return CallError{CallErrorKind::io, std::move(e), {}}; }

std::unexpected<CallError> fail_io(IoError e) { return std::unexpected(io_error(std::move(e))); }

}  // namespace

IoError invalid() {
    return IoError{IoErrorKind::invalid_data, "an answer with neither ok nor err"};
}

CallResult<Client> Client::connect(std::filesystem::path const& path,
                                   std::string_view client_name) {
    auto stream = control_transport::BlockingStream::connect(path);
    if (!stream) {
        auto code = stream.error().code;
        // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody
        // listens on it. Other failures, such as EACCES, say nothing about whether a server runs
        // and stay I/O errors.
        auto kind = (code == ENOENT || code == ECONNREFUSED) ? CallErrorKind::not_running
                                                             : CallErrorKind::io;
        return std::unexpected(CallError{kind, IoError::from_sys(stream.error()), {}});
    }
    // Checked before greet(), so not even the client's name is sent to a server of another user.
    auto cred = control_transport::peer_credentials(stream->fd());
    if (!control_transport::same_user(cred, sys::geteuid())) {
        return fail_io(
            IoError{IoErrorKind::os, "local control server user could not be verified", EACCES});
    }
    // Both time-outs are in place before the hello, so a server that accepts and then stays silent
    // cannot hold up connect() for ever.
    if (auto ok = stream->set_read_timeout(read_timeout); !ok) {
        return fail_io(ok.error());
    }
    if (auto ok = stream->set_write_timeout(write_timeout); !ok) {
        return fail_io(ok.error());
    }
    return greet(std::move(*stream), client_name);
}

CallResult<Client> Client::greet(control_transport::BlockingStream io,
                                 std::string_view client_name) {
    Client client(std::move(io));
    // The hello takes id 1. If the server refuses it, the error is passed on and the client is
    // destroyed along with its stream.
    auto hello =
        client.call("hello", boost::json::object{{"client", client_name}, {"protocol", 1}});
    if (!hello) {
        return std::unexpected(std::move(hello).error());
    }
    client.greeting_ = std::move(*hello);
    return client;
}

norvo_ipc::IoResult<std::uint64_t> Client::send(std::string_view op, boost::json::value args) {
    // Raised before the write and not put back on failure, so a number is not used twice: if
    // request 3 cannot be written, the next one is 4.
    ++next_id_;
    control_transport::Request request{next_id_, std::string(op), std::move(args)};
    auto json = control_transport::encode(request);
    // write_frame refuses JSON over the frame format's limit before writing anything.
    if (auto ok = norvo_ipc::write_frame(io_, json); !ok) {
        return std::unexpected(ok.error());
    }
    return next_id_;
}

norvo_ipc::IoResult<std::optional<boost::json::value>> Client::read_raw() {
    auto frame = norvo_ipc::read_frame(io_);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    // An end of the stream is a success without a value here; call() and read_refusal() each
    // decide what it means for them.
    if (!*frame) {
        return std::optional<boost::json::value>{};
    }
    auto value = norvo_json::parse((*frame)->json);
    if (!value) {
        return std::unexpected(IoError{IoErrorKind::invalid_data, value.error().message()});
    }
    return std::optional<boost::json::value>(std::move(*value));
}

CallResult<boost::json::value> answer_of(boost::json::object const& answer) {
    // `ok` is looked up first and wins when both are present. if_contains() tests for the key and
    // not the value, so `"ok":null` is a success holding null.
    if (auto const* ok = answer.if_contains("ok")) {
        return *ok;
    }
    if (auto const* err = answer.if_contains("err")) {
        auto tool = norvo_json::read<norvo_tools::ToolError>(*err);
        if (tool) {
            return std::unexpected(CallError{CallErrorKind::tool, {}, std::move(*tool)});
        }
        // An `err` of another shape is kept as its JSON text under the code `failed`, so the
        // string broken arrives with its quotes.
        std::string text;
        norvo_json::Writer w(text);
        w.value(*err);
        return std::unexpected(CallError{
            CallErrorKind::tool,
            {},
            norvo_tools::ToolError{norvo_tools::ErrorCode::failed, std::move(text), std::nullopt}});
    }
    return std::unexpected(io_error(invalid()));
}

CallResult<boost::json::value> Client::call(std::string_view op, boost::json::value args) {
    auto id = send(op, std::move(args));
    if (!id) {
        // A server that refused the connection may have closed it before the request went
        // out; its refusal is still there to read, and is the better answer. A request refused
        // before any byte was written left a live connection with nothing to read.
        auto const kind = id.error().kind;
        if (kind == IoErrorKind::os || kind == IoErrorKind::write_zero) {
            // When no refusal turns up, the original write error is reported and the reason the
            // read ended is dropped.
            if (auto refusal = read_refusal()) {
                return std::move(*refusal);
            }
        }
        return fail_io(id.error());
    }
    for (;;) {
        auto frame = read_raw();
        if (!frame) {
            return fail_io(frame.error());
        }
        if (!*frame) {
            return fail_io(IoError::eof());
        }
        auto* o = (*frame)->if_object();
        if (!o || o->empty()) {
            continue;
        }
        // Tested before the id, so a frame with an `event` key is never taken for an answer. One
        // that cannot be read as an Event ends the call, even if the answer would have followed.
        if (o->contains("event")) {
            auto event = norvo_json::read<Event>(**frame);
            if (!event) {
                return fail_io(IoError{IoErrorKind::invalid_data, event.error().message()});
            }
            pending_.push_back(std::move(*event));
            continue;
        }
        // The parsed number may be held as signed or unsigned, so both are accepted. A negative,
        // fractional or text id counts as none.
        auto const* got = o->if_contains("id");
        std::optional<std::uint64_t> answer_id;
        if (got && got->is_uint64()) {
            answer_id = got->as_uint64();
        } else if (got && got->is_int64() && got->as_int64() >= 0) {
            answer_id = static_cast<std::uint64_t>(got->as_int64());
        }
        // While request 2 waits, ids 2 and 0 end the call, and an answer with id 1 is skipped as
        // belonging to an earlier request.
        if (!answer_id || (*answer_id != *id && *answer_id != 0)) {
            continue;
        }
        // The frame is dropped after this: its `ok` is moved out rather than copied.
        if (auto* ok = o->if_contains("ok")) {
            return std::move(*ok);
        }
        return answer_of(*o);
    }
}

// Reads until an id-0 answer, an error or the end of the stream. Events met on the way are
// dropped, not queued.
std::optional<CallResult<boost::json::value>> Client::read_refusal() {
    for (;;) {
        auto frame = read_raw();
        if (!frame || !*frame) {
            return std::nullopt;
        }
        auto const* o = (*frame)->if_object();
        auto const* got = o ? o->if_contains("id") : nullptr;
        if (got && ((got->is_uint64() && got->as_uint64() == 0) ||
                    (got->is_int64() && got->as_int64() == 0))) {
            return answer_of(*o);
        }
    }
}

CallResult<boost::json::value> Client::subscribe(std::vector<std::string> const& topics) {
    // Leaves the key out altogether, which is not the same request as one with an empty list.
    if (topics.empty()) {
        return call("subscribe", boost::json::object{});
    }
    boost::json::array list;
    for (auto const& t : topics) {
        list.emplace_back(t);
    }
    return call("subscribe", boost::json::object{{"topics", std::move(list)}});
}

}  // namespace norvo_machine::control_client
