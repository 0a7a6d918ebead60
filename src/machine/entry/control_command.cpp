/*
 * Runs one control call against the service and turns the outcome into output and an exit status.
 * Arguments are parsed first, then the connection is made, and then the call either streams events
 * (`subscribe`) or gets a single answer. Outcomes that need their own status or layout are printed
 * here and returned as a number; the rest go back as a `Failure`, which the caller reports.
 */
#include "machine/entry/control_command.hpp"

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "keystore/detail/display_path.hpp"

namespace norvo_machine::entry {

namespace {

namespace json = boost::json;

std::string write(json::value const& value, norvo_json::Style style) {
    std::string text;
    norvo_json::Writer(text, style).value(value);
    return text;
}

// Keeps the message alone; a code or details in the error are dropped.
Failure call_failure(CallError const& error) { return Failure{error.message}; }

// Lenient by design of its checks: arguments that are no object, or whose "topics" is missing or
// no array, give an empty list, and elements that are not strings are skipped. {"topics": ["a", 5,
// "b"]} gives "a" and "b".
std::vector<std::string> topics_of(json::value const& args) {
    std::vector<std::string> topics;
    auto const* object = args.if_object();
    if (object == nullptr) {
        return topics;
    }
    auto const it = object->find("topics");
    if (it == object->end() || !it->value().is_array()) {
        return topics;
    }
    for (auto const& element : it->value().get_array()) {
        if (element.is_string()) {
            topics.emplace_back(element.get_string());
        }
    }
    return topics;
}

// True only for an object whose "event" is the string "shutdown"; any other shape counts as an
// ordinary frame.
bool is_shutdown(json::value const& frame) {
    auto const* object = frame.if_object();
    if (object == nullptr) {
        return false;
    }
    auto const* event = object->if_contains("event");
    return event != nullptr && event->is_string() && event->get_string() == "shutdown";
}

}  // namespace

Status control_command(std::filesystem::path const& config, std::string const& call,
                       std::optional<std::string> const& args, ControlConnector const& connector,
                       Console& console) {
    // Without arguments the service receives an empty object, not null.
    json::value arguments = json::object{};
    if (args) {
        // Parsed before connecting, so malformed arguments are reported whether or not a service
        // is running.
        auto parsed = norvo_json::parse(*args);
        if (!parsed) {
            return std::unexpected(
                Failure::with_cause("the arguments are not JSON", parsed.error().message()));
        }
        arguments = std::move(*parsed);
    }

    auto const socket = config / "control.sock";
    auto connection = connector.connect(socket, "norvo control");
    if (!connection) {
        auto const& error = connection.error();
        // These cases return a status themselves because a `Failure` ends the program with 1,
        // which would hide the 2 that tells scripts no service is running.
        switch (error.kind) {
            case CallError::Kind::not_running:
                console.err << fmt::format(
                    "norvo: not running: no answer on {} ({}). Start it with `norvo run`, or use "
                    "`--config-dir` for another folder\n",
                    norvo_keystore::detail::display_path(socket), error.message);
                return 2;
            case CallError::Kind::io:
                console.err << fmt::format("norvo: cannot establish local control: {}\n",
                                           error.message);
                return 1;
            case CallError::Kind::tool:
                console.err << fmt::format("norvo: {}\n", error.message);
                return 1;
        }
    }
    // The first star unwraps the result, the second the owning pointer; `connection` must outlive
    // this reference.
    auto& client = **connection;

    if (call == "subscribe") {
        if (auto subscribed = client.subscribe(topics_of(arguments)); !subscribed) {
            return std::unexpected(call_failure(subscribed.error()));
        }
        // Events may be far apart; with the time-out kept, a quiet stretch would end the command
        // as a read failure.
        if (auto cleared = client.clear_read_timeout(); !cleared) {
            return std::unexpected(call_failure(cleared.error()));
        }
        for (;;) {
            auto frame = client.read_raw();
            if (!frame) {
                return std::unexpected(call_failure(frame.error()));
            }
            // Two layers are checked in turn: a failed read was returned above, and an empty
            // optional here is the normal end of the stream.
            if (!*frame) {
                return 0;
            }
            // One frame per line, flushed at once so that a reader on a pipe sees each event as it
            // arrives. The shutdown frame is printed too, before the loop ends.
            console.out << write(**frame, norvo_json::Style::compact) << '\n' << std::flush;
            if (is_shutdown(**frame)) {
                return 0;
            }
        }
    }

    auto answer = client.call(call, arguments);
    if (answer) {
        console.out << write(*answer, norvo_json::Style::pretty) << '\n';
        return 0;
    }
    auto const& error = answer.error();
    if (error.kind != CallError::Kind::tool) {
        return std::unexpected(call_failure(error));
    }
    // Only a refusal by the service gets here. It is rebuilt as one object, with "details" present
    // only when the service sent some.
    json::object err;
    err["code"] = error.code;
    err["message"] = error.message;
    if (error.details) {
        err["details"] = *error.details;
    }
    json::object refusal;
    refusal["err"] = std::move(err);
    console.err << write(refusal, norvo_json::Style::pretty) << '\n';
    // The separate status lets a script tell that this refusal needs a person present.
    return error.code == "needs_presence" ? 3 : 1;
}

}  // namespace norvo_machine::entry
