#include "machine/permissions/permission_hub.hpp"

#include <chrono>
#include <fmt/format.h>
#include <system_error>

#include <boost/json/object.hpp>

namespace norvo_machine::permissions {

namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t unix_seconds() const override {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        return s < 0 ? 0 : static_cast<std::uint64_t>(s);
    }
};

bool can_list(std::filesystem::path const& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    return !ec;
}

std::string human_sentence(Id id, std::string_view machine, norvo_platform::Os os) {
    return fmt::format(
        "{} is not granted to norvo on the machine \"{}\". A person at that computer has to "
        "switch it on in norvo > Permissions. You cannot do this yourself: do not retry until "
        "they have; screen_info shows when it is granted.",
        facts(id, os).label, machine);
}

}  // namespace

Clock const& system_clock() {
    static SystemClock const clock;
    return clock;
}

std::optional<Change> ChangeReceiver::try_receive() {
    auto q = queue_->lock();
    if (q->changes.empty()) {
        return std::nullopt;
    }
    auto c = std::move(q->changes.front());
    q->changes.pop_front();
    return c;
}

std::size_t ChangeReceiver::lost() const { return queue_->lock()->lost; }

std::shared_ptr<PermissionHub> PermissionHub::create(Options options) {
    return std::make_shared<PermissionHub>(std::move(options));
}

PermissionHub::PermissionHub(Options options)
    : computer_(std::move(options.computer))
    , home_(std::move(options.home))
    , os_(options.os)
    , clock_(options.clock ? *options.clock : system_clock()) {
    auto s = shared_.lock();
    s->machine = std::move(options.machine);
    s->risks = std::move(options.risks);
}

void PermissionHub::set_machine(std::string name) { shared_.lock()->machine = std::move(name); }

void PermissionHub::set_risks(norvo_tools::RiskSet risks) {
    shared_.lock()->risks = std::move(risks);
}

ChangeReceiver PermissionHub::subscribe() {
    auto queue = std::make_shared<norvo_base::Guarded<ChangeReceiver::Queue>>();
    shared_.lock()->subscribers.push_back(queue);
    return ChangeReceiver(queue);
}

std::optional<PermissionList> PermissionHub::cached() { return shared_.lock()->cached; }

std::string PermissionHub::machine() { return shared_.lock()->machine; }

PermissionList PermissionHub::fresh(std::uint64_t max_age_seconds) {
    {
        auto s = shared_.lock();
        if (s->cached) {
            auto now = clock_.unix_seconds();
            // A reading from the future (the clock moved back) counts as age 0.
            auto age = now > s->cached->checked_at ? now - s->cached->checked_at : 0;
            if (age < max_age_seconds) {
                return *s->cached;
            }
        }
    }
    return recheck();
}

bool PermissionHub::spot_check() const {
    if (os_ != norvo_platform::Os::macos || !home_) {
        return false;
    }
    return can_list(*home_ / "Library/Safari") || can_list(*home_ / "Library/Mail");
}

bool PermissionHub::reading_waits() const {
    return computer_ != nullptr || (os_ == norvo_platform::Os::macos && home_);
}

PermissionList PermissionHub::recheck() {
    BuildInput in{.os = os_};
    Lock lock_state = Lock::no_backend;
    if (computer_) {
        auto probe = computer_->probe();
        bool empty = probe && probe->permissions.screen_capture.empty() &&
                     probe->permissions.accessibility.empty();
        if (probe && !empty) {
            in.screen_word = probe->permissions.screen_capture;
            in.accessibility_word = probe->permissions.accessibility;
            lock_state = !probe->locked   ? Lock::no_answer
                         : *probe->locked ? Lock::locked
                                          : Lock::not_locked;
        } else {
            lock_state = Lock::probe_failed;
        }
    }
    in.full_disk_spot_check = spot_check();
    in.now = clock_.unix_seconds();

    std::vector<Change> changes;
    std::vector<std::shared_ptr<norvo_base::Guarded<ChangeReceiver::Queue>>> receivers;
    PermissionList list;
    {
        auto s = shared_.lock();
        in.risks = s->risks;
        in.cached = &s->cached;
        in.seen_granted = &s->seen_granted;
        list = build(in);
        for (auto const& p : list.permissions) {
            if (p.state == State::granted) {
                s->seen_granted.insert(p.id);
            }
        }
        changes = diff(s->cached, list);
        s->cached = list;
        s->session_now = lock_state;
        if (lock_state == Lock::not_locked || lock_state == Lock::locked) {
            s->session_known = lock_state;
        }
        std::erase_if(s->subscribers, [&](auto const& weak) {
            auto strong = weak.lock();
            if (!strong) {
                return true;
            }
            receivers.push_back(std::move(strong));
            return false;
        });
    }
    for (auto const& r : receivers) {
        auto q = r->lock();
        for (auto const& c : changes) {
            if (q->changes.size() >= change_capacity) {
                q->changes.pop_front();
                ++q->lost;
            }
            q->changes.push_back(c);
        }
    }
    return list;
}

std::string_view PermissionHub::session() {
    auto s = shared_.lock();
    if (s->session_now == Lock::not_locked) {
        return "console";
    }
    if (s->session_now == Lock::locked ||
        (s->session_now != Lock::not_locked && s->session_known == Lock::locked)) {
        return "locked";
    }
    return "unknown";
}

norvo_tools::ToolError PermissionHub::enrich(norvo_tools::ToolError error) {
    if (error.code != norvo_tools::ErrorCode::permission_missing || !error.details) {
        return error;
    }
    auto const* details = error.details->if_object();
    if (details == nullptr) {
        return error;
    }
    auto const* word = details->if_contains("permission");
    if (word == nullptr || !word->is_string()) {
        return error;
    }
    auto id = parse_id(std::string_view(word->get_string()));
    if (!id) {
        return error;
    }
    auto const* asked_value = details->if_contains("asked");
    bool asked = asked_value != nullptr && asked_value->is_bool() && asked_value->get_bool();

    auto reading = recheck();
    State state = State::unknown;
    for (auto const& p : reading.permissions) {
        if (p.id == *id) {
            state = p.state;
        }
    }
    if (state != State::denied && state != State::unknown && state != State::needs_restart) {
        state = State::unknown;
    }
    auto name = machine();
    error.message = human_sentence(*id, name, os_);
    if (asked) {
        error.message +=
            " The system is asking for it on that computer now; call again once it is allowed.";
    }
    error.details = missing_details(*id, state, name, os_);
    return error;
}

boost::json::value missing_details(Id id, State state, std::string_view machine,
                                   norvo_platform::Os os) {
    // Keys in byte order, as every built JSON value carries them.
    return boost::json::object{
        {"human_action", human_sentence(id, machine, os)},
        {"machine", machine},
        {"permission", word(id)},
        {"poll", "screen_info.permissions"},
        {"requires_human", true},
        {"retry", "after_human"},
        {"state", word(state)},
    };
}

}  // namespace norvo_machine::permissions
