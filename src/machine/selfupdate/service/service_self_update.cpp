/*
 * Adapts the self-update to the interface the service calls: settling a trial at program start,
 * running the loop with ports taken from the control object, and shaping status answers. The class
 * has no fields, so what one call leaves for a later one is either in the record files or passed
 * by the service, as `on_trial` is.
 */
#include "machine/selfupdate/service/service_self_update.hpp"

#include "machine/selfupdate/loop.hpp"
#include "machine/selfupdate/state.hpp"
#include "machine/selfupdate/trial.hpp"

namespace norvo_machine::selfupdate {

namespace {

class ServiceSelfUpdate final : public service::SelfUpdate {
public:
    std::expected<service::TrialStart, std::string> starting(
        std::filesystem::path const& config) override {
        auto started = selfupdate::starting(config);
        if (!started) {
            return std::unexpected(started.error());
        }
        // Without a default case a compiler can warn when a new kind is added. The return after
        // the switch covers a value outside the enumerators and means "no trial".
        switch (started->kind) {
            case Start::Kind::no_trial:
                return service::TrialStart{};
            case Start::Kind::counted:
                return service::TrialStart{service::TrialStart::Kind::on_trial, {}};
            case Start::Kind::put_back:
                return service::TrialStart{service::TrialStart::Kind::put_back,
                                           started->failed_version};
        }
        return service::TrialStart{};
    }

    void record_put_back(std::filesystem::path const& config, std::string const& error) override {
        record::save_status(config, status("put_back", std::nullopt, error));
    }

    boost::json::object answer(boost::json::object outcome) override {
        // `as_object()` would throw on another kind of value, but `now::answer` returns an object
        // for every input.
        return now::answer(std::move(outcome)).as_object();
    }

    boost::asio::awaitable<bool> run(std::filesystem::path config, control::ControlPtr control,
                                     service::LinkStateReceiver link, norvo_link::CancelToken stop,
                                     bool on_trial) override {
        LoopPorts ports;
        // Without a control object both ports stay empty: nothing is published, and the loop
        // returns false before its first check, though a trial is still proved.
        if (control) {
            // This lambda is a coroutine that reads `control` from its closure, not from its own
            // frame. The closure sits in `ports`, which the loop keeps for its whole run, so it
            // outlives each publish.
            ports.publish = [control](boost::json::value value) -> boost::asio::awaitable<void> {
                co_await control->set_update(std::move(value));
            };
            if (auto requests = control->update_requests()) {
                ports.requests.emplace(std::move(*requests));
            }
        }
        co_return co_await selfupdate::run(std::move(config), std::move(ports), std::move(link),
                                           std::move(stop), on_trial, LoopDeps::program_deps());
    }
};

}  // namespace

service::SelfUpdatePtr service_self_update() { return std::make_shared<ServiceSelfUpdate>(); }

service::Seams with_self_update(service::Seams seams) {
    seams.self_update = service_self_update();
    return seams;
}

}  // namespace norvo_machine::selfupdate
