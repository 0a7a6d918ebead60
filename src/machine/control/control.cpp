#include "machine/control/control.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/assert.hpp"
#include "buildinfo/build_values.hpp"
#include "json/sorted_writer.hpp"
#include "machine/computer/install.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/startup.hpp"
#include "machine/control/blocking.hpp"
#include "machine/control/hub_probes.hpp"
#include "observe/log.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"
#include "platform/window_session.hpp"

namespace norvo_machine::control {

namespace net = boost::asio;
namespace sys = norvo_platform::sys;

namespace {

constexpr auto default_watch_period = std::chrono::seconds{2};

std::uint64_t system_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The lease facts of the computer-use service, keys in byte order; null without one.
boost::json::value lease_json(std::shared_ptr<norvo_computer::Computer> const& computer) {
    if (!computer) {
        return nullptr;
    }
    auto const lease = computer->lease_info();
    boost::json::object o;
    o["actions_last_minute"] = lease.actions_last_minute;
    o["held"] = lease.held;
    if (lease.idle_ms) {
        o["idle_ms"] = *lease.idle_ms;
    } else {
        o["idle_ms"] = nullptr;
    }
    return o;
}

boost::json::value member_or_null(boost::json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v ? *v : boost::json::value(nullptr);
}

}  // namespace

std::shared_ptr<Control> Control::with_options(std::filesystem::path dir, std::string server,
                                               std::string name, StatusProbesPtr probes,
                                               ControlOptions options) {
    if (options.toolbox) {
        // The toolbox and this object share one permission hub: the toolbox's, or a new one
        // over the ceiling in force that the toolbox then keeps.
        auto const& toolbox = *options.toolbox;
        auto hub = toolbox.shared_permission_hub();
        if (!hub) {
            permissions::PermissionHub::Options made;
            made.risks = toolbox.ceiling()->allowed;
            made.machine = name;
            made.home = toolbox.home();
            (void)toolbox.set_permission_hub(permissions::PermissionHub::create(std::move(made)));
            hub = toolbox.shared_permission_hub();
        }
        hub->set_machine(name);
        if (!probes) {
            probes = std::make_shared<HubProbes>(hub, HubProbes::Facts{});
        }
    }
    if (!options.profile && !options.profile_at_once) {
        options.profile_at_once = []() -> std::optional<config::PlatformProfile> {
            if (auto session = norvo_platform::window_session_without_asking()) {
                return config::PlatformProfile::current(*session);
            }
            return std::nullopt;
        };
    }
    auto control =
        std::make_shared<Control>(Private{}, std::move(dir), std::move(server), std::move(name),
                                  std::move(probes), std::move(options));
    // The door keeps only a weak reference, so that it does not keep this object alive.
    std::weak_ptr<Control> weak = control;
    control->stage_door().attach([weak](std::string_view name, boost::json::object data) {
        if (auto self = weak.lock()) {
            self->emit(name, std::move(data));
        }
    });
    control->paused_.send_if_modified(control->is_paused());
    return control;
}

Control::Control(Private, std::filesystem::path dir, std::string server, std::string name,
                 StatusProbesPtr probes, ControlOptions options)
    : dir_(std::move(dir))
    , pause_file_(dir_ / "control.pause")
    , toolbox_(std::move(options.toolbox))
    , environment_(options.environment ? options.environment : &config::process_environment())
    , profile_(options.profile ? std::move(options.profile)
                               : std::function<config::PlatformProfile()>(
                                     [] { return config::PlatformProfile::current(); }))
    , profile_at_once_(std::move(options.profile_at_once))
    , config_cache_(std::make_shared<ConfigCache>(dir_))
    , watch_period_(options.watch_period.value_or(default_watch_period))
    , update_wait_(options.update_wait)
    , probes_(std::move(probes))
    , link_(std::move(server), std::move(name))
    , presence_(options.presence ? std::move(options.presence)
                                 : std::make_shared<presence::NoncePresence>())
    , sleep_(std::move(options.sleep))
    , update_answer_(std::move(options.update_answer))
    , wall_clock_(options.wall_clock ? std::move(options.wall_clock)
                                     : std::function<std::uint64_t()>(system_seconds))
    , processes_(std::move(options.processes))
    , pid_(static_cast<std::uint64_t>(sys::getpid())) {
    NORVO_ASSERT(probes_ != nullptr);
    NORVO_ASSERT(watch_period_.count() > 0);
    if (!toolbox_) {
        own_door_ = std::make_unique<stage::StageDoor>();
    }
    if (options.blocking) {
        blocking_ = *options.blocking;
    } else {
        own_pool_ = std::make_unique<net::thread_pool>(4);
        blocking_ = own_pool_->get_executor();
    }
}

Control::~Control() {
    events_.close();
    if (own_pool_) {
        own_pool_->join();
    }
}

void Control::emit(std::string_view name, boost::json::value data) {
    // Dropped unencoded: the channel would drop it anyway.
    if (!events_.has_receivers()) {
        return;
    }
    auto sent = std::make_shared<SentEvent>();
    sent->event = Event{std::string(name), std::move(data)};
    sent->topic = Event::topic_of(sent->event.event);
    events_.send(std::move(sent));
}

EventReceiver Control::subscribe() { return events_.subscribe(); }

boost::json::object Control::hello() const {
    boost::json::array caps{"status", "permissions", "control", "events", "audit"};
    if (*usage_.lock() != nullptr) {
        caps.emplace_back("usage");
    }
    boost::json::object o;
    o["caps"] = std::move(caps);
    o["config_dir"] = dir_.string();
    o["os"] = "linux";
    o["pid"] = pid_;
    o["protocol"] = 1;
    o["version"] = norvo_buildinfo::BUILD.version;
    return o;
}

bool Control::is_paused() const {
    // Judged on the name itself, never through a link, as the computer-use gate judges it: a
    // link of that name pauses, wherever it leads. A marker that cannot be examined (a folder
    // we may not search) is reported as paused too; only a plainly missing one is not.
    auto st = sys::lstat(pause_file());
    return st || (st.error().code != ENOENT && st.error().code != ENOTDIR);
}

void Control::pause_changed(bool paused) {
    paused_.send_if_modified(paused);
    emit("control.changed", boost::json::object{{"paused", paused}});
}

std::shared_ptr<norvo_computer::Computer> Control::computer() const {
    return toolbox_ ? computer::installed(*toolbox_) : nullptr;
}

boost::json::object Control::control_state() const {
    boost::json::object o;
    o["lease"] = lease_json(computer());
    o["pause_file"] = pause_file().string();
    o["paused"] = is_paused();
    return o;
}

boost::json::object Control::status_json() const {
    auto o = link_.value();
    if (auto permissions = probes_->cached_permissions()) {
        o["permissions"] = std::move(*permissions);
    }
    o["paused"] = is_paused();
    auto update = *update_.lock();
    if (!update.is_null()) {
        o["update"] = std::move(update);
    }
    return o;
}

net::awaitable<void> Control::publish() {
    auto self = shared_from_this();
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    auto ticket = publish_lock_.enqueue(wake);
    while (!ticket.granted()) {
        co_await wake->wait();
    }
    auto status = status_json();
    auto state = member_or_null(status, "state");
    std::string text;
    {
        norvo_json::Writer w(text);
        norvo_json::write_sorted(w, status);
    }
    auto target = dir_ / "status.json";
    // Jobs are named before the await: GCC 12 destroys a closure temporary in it twice.
    // Published often and read only while the service runs: no flush.
    auto job = [target, text] {
        return norvo_platform::replace_file(target, text, {.mode = 0600, .durable = false});
    };
    auto written = co_await blocking(blocking_, std::move(job));
    if (!written) {
        NORVO_WARN("norvo_machine::control", "status file not written",
                   {"error", "background task failed"});
    } else if (!*written) {
        NORVO_WARN("norvo_machine::control", "status file not written",
                   {"error", written->error().message()});
    }
    emit("status.changed", boost::json::object{{"paused", is_paused()}, {"state", state}});
}

net::awaitable<void> Control::set_update(boost::json::value update) {
    {
        auto slot = update_.lock();
        *slot = std::move(update);
        update_generation_.fetch_add(1, std::memory_order_release);
    }
    co_await publish();
}

void Control::set_usage(UsagePtr usage) {
    auto slot = usage_.lock();
    if (*slot == nullptr) {
        *slot = std::move(usage);
    }
}

Control::StatusFacts Control::status_facts() const {
    StatusFacts facts;
    facts.paused = is_paused();
    facts.computer = computer();
    facts.machine = probes_->machine();
    facts.machine_kind = probes_->machine_kind();
    facts.session = probes_->session();
    return facts;
}

std::optional<Control::StatusReadings> Control::status_at_once(
    std::shared_ptr<ConfigCache::Loaded const>& config_now) const {
    // Answered here when nothing needs waiting: machine.json as it was last read, the platform
    // without a question to logind and a permission reading that only computes.
    StatusReadings r;
    r.key.link_generation = link_.generation();
    r.key.update_generation = update_generation_.load(std::memory_order_acquire);
    config_now = config_cache_->at_once();
    if (!config_now) {
        return std::nullopt;
    }
    r.key.config = config_now;
    auto profile = profile_at_once_ ? profile_at_once_() : std::nullopt;
    if (!profile) {
        return std::nullopt;
    }
    auto permissions = probes_->fresh_permissions_at_once();
    if (!permissions) {
        return std::nullopt;
    }
    r.key.profile = std::move(*profile);
    r.key.permissions = std::move(*permissions);
    r.key.overrides = config::StartupOverrides::from_env(*environment_);
    return r;
}

std::optional<std::expected<Control::StatusReadings, norvo_tools::ToolError>>
Control::status_at_once_caught(std::shared_ptr<ConfigCache::Loaded const>& config_now) const {
    // A throw counts as it does on the pool.
    try {
        if (auto readings = status_at_once(config_now)) {
            return std::move(*readings);
        }
        return std::nullopt;
    } catch (std::exception const& e) {
        return std::unexpected(panicked(e.what()));
    } catch (...) {
        return std::unexpected(panicked("unknown failure"));
    }
}

void Control::add_facts(StatusReadings& readings) const {
    auto facts = status_facts();
    readings.key.paused = facts.paused;
    readings.key.machine = std::move(facts.machine);
    readings.key.session = std::move(facts.session);
    readings.key.machine_kind = std::move(facts.machine_kind);
    readings.computer = std::move(facts.computer);
}

net::awaitable<std::expected<Control::StatusReadings, norvo_tools::ToolError>>
Control::status_readings() {
    std::shared_ptr<ConfigCache::Loaded const> config_now;
    auto got = status_at_once_caught(config_now);
    if (!got) {
        // Read on the pool, the readings are kept and compared as those read at once are: the
        // probes still run for every request, only the text made of equal readings is reused.
        auto pooled = co_await status_pooled(std::move(config_now));
        got.emplace(std::move(pooled));
    }
    if (*got) {
        add_facts(**got);
    }
    co_return std::move(*got);
}

net::awaitable<OpResult> Control::status_get() {
    auto self = shared_from_this();
    auto got = co_await status_readings();
    if (!got) {
        co_return std::unexpected(std::move(got).error());
    }
    co_return status_answer(*got);
}

net::awaitable<std::expected<Control::StatusReadings, norvo_tools::ToolError>>
Control::status_pooled(std::shared_ptr<ConfigCache::Loaded const> config_now) {
    // Read into place on the pool, then moved once into the outcome. The request holds this
    // object until the job is back.
    auto readings = std::make_shared<StatusReadings>();
    // The permission probe, the session read and a changed machine.json's load all block.
    auto job = [this, readings, config_now = std::move(config_now)] {
        auto& key = readings->key;
        key.permissions = probes_->fresh_permissions();
        key.profile = profile_();
        key.overrides = config::StartupOverrides::from_env(*environment_);
        // A machine.json read anew is an outcome no kept answer was made of.
        key.config = config_now
                         ? config_now
                         : std::make_shared<ConfigCache::Loaded const>(config_cache_->load());
    };
    auto loaded = co_await blocking(blocking_, std::move(job));
    if (!loaded) {
        co_return std::unexpected(std::move(loaded).error());
    }
    // Counted before the answer reads them, as an answer given at once does.
    readings->key.link_generation = link_.generation();
    readings->key.update_generation = update_generation_.load(std::memory_order_acquire);
    co_return std::move(*readings);
}

namespace {

std::string sorted_text(boost::json::value const& v) {
    std::string text;
    // About the size of a status answer, so that the text is seldom moved while it grows.
    text.reserve(2048);
    norvo_json::Writer w(text);
    norvo_json::write_sorted(w, v);
    return text;
}

}  // namespace

net::awaitable<TextResult> Control::status_text() {
    auto self = shared_from_this();
    auto got = co_await status_readings();
    if (!got) {
        co_return std::unexpected(std::move(got).error());
    }
    auto& readings = *got;
    // The lease of a computer-use service changes with time and says nothing when it does:
    // such an answer is made anew each time.
    bool const memo = readings.computer == nullptr;
    if (memo) {
        if (auto kept = status_memo_.find(readings.key)) {
            co_return kept;
        }
    }
    auto answer = status_answer(readings);
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    auto text = std::make_shared<std::string const>(sorted_text(*answer));
    if (memo) {
        status_memo_.keep(std::move(readings.key), text);
    }
    co_return text;
}

OpResult Control::status_answer(StatusReadings const& readings) const {
    auto const& key = readings.key;
    boost::json::object startup;
    try {
        startup = config::startup_status(*key.config, key.overrides, key.profile);
    } catch (std::exception const& e) {
        return std::unexpected(panicked(e.what()));
    } catch (...) {
        return std::unexpected(panicked("unknown failure"));
    }
    StatusFacts facts{.paused = key.paused,
                      .computer = readings.computer,
                      .machine = key.machine,
                      .session = key.session,
                      .machine_kind = key.machine_kind};
    return status_answer(key.permissions, std::move(startup), key.profile.to_value(),
                         std::move(facts));
}

OpResult Control::status_answer(boost::json::object permissions, boost::json::object startup,
                                boost::json::value platform, StatusFacts facts) const {
    bool const paused = facts.paused;
    auto link = link_.value();

    // Only looked through: the rows stay where they are.
    static boost::json::array const no_rows;
    auto const* listed = permissions.if_contains("permissions");
    auto const& rows = listed && listed->is_array() ? listed->as_array() : no_rows;
    boost::json::array blocking_items;
    auto link_state = member_or_null(link, "state");
    auto link_reason = member_or_null(link, "reason");
    if (link_state == "failed") {
        blocking_items.push_back(boost::json::object{
            {"kind", "link_failed"}, {"action", "fix_server"}, {"reason", link_reason}});
    } else if (link_state == "refused" && link_reason == "over_plan") {
        blocking_items.push_back(boost::json::object{{"kind", "over_plan"},
                                                     {"plan", member_or_null(link, "plan")},
                                                     {"used", member_or_null(link, "used")},
                                                     {"allowed", member_or_null(link, "allowed")}});
    } else if (link_state == "refused") {
        blocking_items.push_back(boost::json::object{{"kind", "link_refused"},
                                                     {"action", "copy_key"},
                                                     {"key", member_or_null(link, "key")}});
    }
    for (auto const& row : rows) {
        auto const* r = row.if_object();
        if (r && member_or_null(*r, "need") == "required" &&
            member_or_null(*r, "state") == "denied") {
            blocking_items.push_back(boost::json::object{{"kind", "permission"},
                                                         {"action", "open_settings"},
                                                         {"id", member_or_null(*r, "id")},
                                                         {"state", "denied"},
                                                         {"label", member_or_null(*r, "label")}});
        }
    }
    if (paused) {
        blocking_items.push_back(boost::json::object{{"kind", "paused"}, {"action", "resume"}});
    }

    auto const& computer_use = facts.computer;
    boost::json::object o;
    // Room for every member at once, rather than growing its table several times.
    o.reserve(24 + startup.size());
    o["backend"] = nullptr;
    if (computer_use) {
        if (auto name = computer_use->backend().name(); !name.empty()) {
            o["backend"] = name;
        }
    }
    o["blocking"] = std::move(blocking_items);
    o["commit"] = norvo_buildinfo::BUILD.commit;
    o["dirty"] = norvo_buildinfo::BUILD.dirty;
    o["kind"] = norvo_buildinfo::kind_word(norvo_buildinfo::BUILD);
    o["lease"] = lease_json(computer_use);
    o["link"] = std::move(link);
    o["machine"] = facts.machine;
    if (auto const& kind = facts.machine_kind) {
        o["machine_kind"] = *kind;
    } else {
        o["machine_kind"] = nullptr;
    }
    o["next_action"] = member_or_null(permissions, "next_action");
    o["paused"] = paused;
    o["permissions"] = summary(permissions);
    o["pid"] = pid_;
    o["platform"] = std::move(platform);
    o["session"] = facts.session;
    // A machine.json or environment that cannot be read names its state in all four members.
    if (auto const* r = startup.if_contains("startup_resolution"); r && r->is_object()) {
        if (auto const* state = r->as_object().if_contains("state"); state && state->is_string()) {
            if (!startup.contains("startup_provenance")) {
                startup["startup_provenance"] = boost::json::object{{"state", *state}};
            }
            if (!startup.contains("startup_file_origin")) {
                startup["startup_file_origin"] = *state;
            }
            if (!startup.contains("startup_needs_migration")) {
                startup["startup_needs_migration"] = false;
            }
        }
    }
    for (auto& [key, value] : startup) {
        o[key] = std::move(value);
    }
    o["update"] = *update_.lock();
    o["version"] = norvo_buildinfo::BUILD.version;
    return boost::json::value(std::move(o));
}

net::awaitable<void> Control::sleep(std::chrono::nanoseconds d) {
    if (sleep_) {
        co_await sleep_(d);
        co_return;
    }
    net::steady_timer timer(co_await net::this_coro::executor, d);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> Control::start(std::optional<journal::Journal> journal,
                                    norvo_link::CancelToken stop, net::any_io_executor executor) {
    if (journal) {
        attach_journal(std::move(*journal));
    }
    // Changes this first reading finds are in the publication, not announced one by one.
    auto first = [probes = probes_] { probes->recheck_permissions(); };
    co_await blocking(blocking_, std::move(first));
    (void)probes_->take_changes();
    co_await publish();
    net::co_spawn(executor, watch_pause(std::move(stop)), net::detached);
}

net::awaitable<void> Control::watch_pause(norvo_link::CancelToken stop) {
    auto self = shared_from_this();
    auto executor = co_await net::this_coro::executor;
    auto wake = norvo_link::Wake::make(executor);
    auto sub = stop.subscribe(wake);
    net::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    while (!stop.cancelled()) {
        bool now = is_paused();
        if (pause_requests_.load() == 0 && now != paused_.get()) {
            pause_changed(now);
            co_await publish();
        }
        auto recheck = [probes = probes_] { probes->recheck_permissions(); };
        co_await blocking(blocking_, std::move(recheck));
        // Changes the readings found: each is announced, and the status published once;
        // lost changes are made up for by the publication alone.
        auto found = probes_->take_changes();
        for (auto& change : found.changes) {
            emit("permission.changed", std::move(change));
        }
        if (!found.changes.empty() || found.lost) {
            co_await publish();
        }
        next += watch_period_;
        if (next < std::chrono::steady_clock::now()) {
            next = std::chrono::steady_clock::now() + watch_period_;
        }
        // The timer's end fires the same wake as the stop token.
        timer.expires_at(next);
        timer.async_wait([wake](boost::system::error_code) { wake->fire(); });
        co_await wake->wait();
        timer.cancel();
    }
    // The service stops: a question still put to the person ends, freeing its pool thread.
    presence_->stop();
}

boost::json::array summary(boost::json::object const& permission_list) {
    boost::json::array out;
    auto const* rows = permission_list.if_contains("permissions");
    if (!rows || !rows->is_array()) {
        return out;
    }
    for (auto const& row : rows->as_array()) {
        auto const* r = row.if_object();
        if (!r) {
            continue;
        }
        out.push_back(boost::json::object{{"detail", member_or_null(*r, "detail")},
                                          {"id", member_or_null(*r, "id")},
                                          {"need", member_or_null(*r, "need")},
                                          {"state", member_or_null(*r, "state")}});
    }
    return out;
}

}  // namespace norvo_machine::control
