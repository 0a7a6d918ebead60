#include <utility>

#include "machine/control_client/client.hpp"
#include "machine/entry/control_client.hpp"
#include "tools/error_code.hpp"

namespace norvo_machine::entry {

namespace {

namespace cc = norvo_machine::control_client;

CallError entry_error(cc::CallError const& e) {
    switch (e.kind) {
        case cc::CallErrorKind::not_running:
            return CallError{.kind = CallError::Kind::not_running, .message = e.message()};
        case cc::CallErrorKind::tool:
            return CallError{.kind = CallError::Kind::tool,
                             .message = e.tool.message,
                             .code = std::string(norvo_tools::text(e.tool.code)),
                             .details = e.tool.details};
        case cc::CallErrorKind::io:
            break;
    }
    return CallError{.kind = CallError::Kind::io, .message = e.message()};
}

CallError io_error(norvo_ipc::IoError const& e) {
    return CallError{.kind = CallError::Kind::io, .message = e.message()};
}

// One greeted connection of the control client, seen through the entry's interface.
class LocalConnection final : public ControlConnection {
public:
    explicit LocalConnection(cc::Client client) : client_(std::move(client)) {}

    CallResult<boost::json::value> call(std::string_view op,
                                        boost::json::value const& args) override {
        auto answer = client_.call(op, args);
        if (!answer) {
            return std::unexpected(entry_error(answer.error()));
        }
        return std::move(*answer);
    }

    CallResult<void> subscribe(std::vector<std::string> const& topics) override {
        auto answer = client_.subscribe(topics);
        if (!answer) {
            return std::unexpected(entry_error(answer.error()));
        }
        return {};
    }

    CallResult<void> clear_read_timeout() override {
        auto cleared = client_.io().set_read_timeout(std::nullopt);
        if (!cleared) {
            return std::unexpected(io_error(cleared.error()));
        }
        return {};
    }

    CallResult<std::optional<boost::json::value>> read_raw() override {
        // Events that arrived while a call waited for its answer come first.
        if (!client_.pending().empty()) {
            auto event = std::move(client_.pending().front());
            client_.pending().pop_front();
            return std::optional<boost::json::value>(
                boost::json::object{{"event", event.event}, {"data", std::move(event.data)}});
        }
        auto raw = client_.read_raw();
        if (!raw) {
            return std::unexpected(io_error(raw.error()));
        }
        return std::move(*raw);
    }

private:
    cc::Client client_;
};

class LocalConnector final : public ControlConnector {
public:
    CallResult<ControlConnectionPtr> connect(std::filesystem::path const& socket,
                                             std::string_view client_name) const override {
        auto client = cc::Client::connect(socket, client_name);
        if (!client) {
            return std::unexpected(entry_error(client.error()));
        }
        return std::make_unique<LocalConnection>(std::move(*client));
    }
};

}  // namespace

ControlConnector const& local_control_connector() {
    static LocalConnector const connector;
    return connector;
}

}  // namespace norvo_machine::entry
