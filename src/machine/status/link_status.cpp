/*
 * Holds the link's status record and renders it as a JSON object. The setters change the fields
 * under one lock and raise the generation count before they let go of it, and `value` renders
 * under the same lock, so a reader gets fields that belong together. Rendering writes the link's
 * own state first and then lets a stored problem replace it, but only while the link is not up.
 */
#include "machine/status/link_status.hpp"

#include <chrono>

#include "json/codec.hpp"
#include "json/parse.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::status {

namespace {

std::uint64_t system_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; it becomes 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Merges several lambdas into one visitor, so `std::visit` picks the one for the held type. A new
// alternative in a visited variant does not compile until it gets a lambda.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes the plan with its wire codec and parses the text back, so the status shows the plan in
// the codec's own form without a second list of its fields. If the text does not parse, the plan
// shows as null.
boost::json::value plan_value(norvo_wire::PlanView const& plan) {
    std::string text;
    norvo_json::Writer w(text);
    norvo_json::Codec<norvo_wire::PlanView>::write(w, plan);
    auto parsed = norvo_json::parse(text);
    return parsed ? std::move(*parsed) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object render_value(LinkState const& state, std::optional<Problem> const& problem,
                                 std::string const& server, std::string const& name,
                                 std::uint32_t pid, std::uint64_t since,
                                 norvo_buildinfo::BuildValues const& build) {
    boost::json::object o;
    auto const* up = std::get_if<Up>(&state);
    o["state"] =
        std::visit(Overloaded{[](Connecting const&) { return "connecting"; },
                              [](Up const&) { return "up"; }, [](Down const&) { return "down"; }},
                   state);
    // The epoch key is present in every state, as null when not up, unlike the contour, which is
    // left out when there is none.
    if (up) {
        o["epoch"] = up->epoch;
    } else {
        o["epoch"] = nullptr;
    }
    o["server"] = server;
    o["name"] = name;
    o["pid"] = pid;
    o["since"] = since;
    o["commit"] = build.commit;
    o["dirty"] = build.dirty;
    if (up) {
        if (up->contour) {
            auto const& c = *up->contour;
            boost::json::object contour;
            contour["address"] = c.address;
            contour["name"] = c.name;
            contour["base_url"] = c.base_url;
            if (auto const* plan = c.plan.get()) {
                contour["plan"] = plan_value(*plan);
            }
            if (c.gate) {
                contour["gate"] = *c.gate;
            }
            o["contour"] = std::move(contour);
        }
    } else if (problem) {
        // Overwrites the "state" set above. With `Down` and `OverPlan{"free", 6, 5}`, "down"
        // becomes "refused" with reason "over_plan", used 6 and allowed 5. Three problems share
        // "refused": `Refused` brings a `key`, the other two are told apart by `reason`.
        std::visit(Overloaded{[&](Refused const& p) {
                                  o["state"] = "refused";
                                  o["key"] = p.key;
                              },
                              [&](OverPlan const& p) {
                                  o["state"] = "refused";
                                  o["reason"] = "over_plan";
                                  o["plan"] = p.plan;
                                  o["used"] = p.used;
                                  o["allowed"] = p.allowed;
                              },
                              [&](Failed const& p) {
                                  o["state"] = "failed";
                                  o["reason"] = p.reason;
                              },
                              [&](Moved const& p) {
                                  o["state"] = "moved";
                                  o["from"] = p.from;
                                  o["to"] = p.to;
                              },
                              [&](Untrusted const& p) {
                                  o["state"] = "refused";
                                  o["reason"] = "certificate";
                                  o["certificate"] = p.reason;
                              }},
                   *problem);
    }
    return o;
}

// An empty clock is replaced here because calling an empty `std::function` throws. The first
// `since` is taken from the chosen clock, and the generation stays 0.
LinkStatus::LinkStatus(std::string server, std::string name, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(system_seconds)) {
    auto f = fields_.lock();
    f->server = std::move(server);
    f->name = std::move(name);
    f->since = clock_();
    f->pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid());
}

void LinkStatus::set_server(std::string server) {
    auto f = fields_.lock();
    f->server = std::move(server);
    // Raised after the write and with the lock still held: a reader that sees the new count and
    // then calls `value` cannot get the old server.
    changed();
}

// An empty optional removes the problem. `since` stays as it is, since it dates the state and not
// the problem.
void LinkStatus::set_problem(std::optional<Problem> problem) {
    auto f = fields_.lock();
    f->problem = std::move(problem);
    changed();
}

void LinkStatus::set_state(LinkState state) {
    // Read before locking, so the caller's clock function does not run under the lock.
    auto now = clock_();
    auto f = fields_.lock();
    // Coming up drops the problem for good, so a later `Down` shows plain "down". `Connecting` and
    // `Down` keep it.
    if (std::holds_alternative<Up>(state)) {
        f->problem.reset();
    }
    f->state = std::move(state);
    f->since = now;
    changed();
}

boost::json::object LinkStatus::value() const {
    auto f = fields_.lock();
    return render_value(f->state, f->problem, f->server, f->name, f->pid, f->since,
                        norvo_buildinfo::BUILD);
}

std::string LinkStatus::name() const { return fields_.lock()->name; }

}  // namespace norvo_machine::status
