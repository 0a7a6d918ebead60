#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "lifecycle/tool_runner.hpp"
#include "platform/sys.hpp"
#include "platform/sys_capture.hpp"
#include "update/digest.hpp"
#include "update/helper_request_store.hpp"
#include "update/journal_store.hpp"
#include "updater/context.hpp"

#ifndef NORVO_UPDATER_SUPPORT
#error "NORVO_UPDATER_SUPPORT names the folder of the fake systemd"
#endif

namespace norvo_updater::testing {

namespace fs = std::filesystem;
using norvo_update::TransactionState;

/// A clock that moves only when something sleeps on it.
class FakeClock final : public norvo_lifecycle::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    /// Time moves by the whole pause; the thread only yields a moment, so that the fake
    /// manager's children get to run between two looks.
    void sleep(std::chrono::milliseconds d) override {
        now_ += d;
        std::this_thread::sleep_for(std::chrono::milliseconds{25});
    }

private:
    std::chrono::steady_clock::time_point now_{};
};

inline std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(fs::path const& path, std::string const& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    fs::permissions(path, perms);
}

inline void copy_program(fs::path const& from, fs::path const& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

inline constexpr auto program_perms = fs::perms(0755);

/// One installation of the machine program under a fake systemd user manager, with its
/// journal, request folder and lock in a private folder: the live program is the 0.1.25 test
/// service, the staged one the 0.1.26 service, and the unit "norvo-machine.service" runs the
/// live file.
class Installation {
public:
    Installation() {
        fs::create_directories(bin());
        for (auto name : {"systemctl", "systemd-run"}) {
            fs::create_symlink(fs::path(NORVO_UPDATER_SUPPORT) / "fake_systemd", bin() / name);
        }
        fs::create_directories(requests());
        fs::permissions(requests(), fs::perms(0700));
        copy_program(NORVO_TEST_SERVICE_OLD, live());
        copy_program(NORVO_TEST_SERVICE_NEW, staged());
        write_text(bin() / ("unit." + unit) / "exec", live().native(), fs::perms(0644));
    }

    ~Installation() {
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(bin(), ec)) {
            std::ifstream pid(entry.path() / "pid");
            int n = 0;
            if (pid >> n && n > 0) {
                ::kill(n, SIGKILL);
            }
        }
    }

    fs::path dir() const { return dir_.path(); }

    fs::path root() const { return dir() / "install"; }

    fs::path live() const { return root() / "bin" / "norvo"; }

    fs::path backup() const { return root() / "bin" / "norvo.prev"; }

    fs::path staged() const { return root() / "staging" / "norvo-0.1.26"; }

    fs::path journal_path() const { return root() / "update-journal.json"; }

    fs::path lock() const { return root() / "daemon.reconcile.lock"; }

    fs::path requests() const { return dir() / "requests"; }

    fs::path request_path() const { return requests() / "r1.json"; }

    fs::path bin() const { return dir() / "fake"; }

    /// Runs the fake systemctl as the tests' own hand on the manager.
    std::string systemctl(std::vector<std::string> args) const {
        args.insert(args.begin(), "--user");
        auto ran = norvo_platform::sys::capture(bin() / "systemctl", args);
        return ran ? ran->output : std::string();
    }

    void start_service() const { systemctl({"restart", unit}); }

    /// The unit's main process while it runs.
    std::optional<int> service_pid() const {
        auto shown = systemctl({"show", unit});
        auto at = shown.find("MainPID=");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        int pid = std::stoi(shown.substr(at + 8));
        return pid > 0 ? std::optional<int>(pid) : std::nullopt;
    }

    /// Whether the fake still has the unit.
    bool unit_loaded(std::string const& name) const {
        return systemctl({"show", name}).find("LoadState=loaded") != std::string::npos;
    }

    std::vector<std::string> log(std::string const& name) const {
        std::ifstream in(bin() / (name + ".log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    norvo_update::InstallationIdentity identity() const {
        return norvo_update::InstallationIdentity{
            .installation_id = "inst-1",
            .product = "example.norvo",
            .component = "machine",
            .owner_id = unit,
            .root = root(),
            .artifact_format = "single-file",
            .channel = "stable",
            .architecture = "x86_64",
            .owner_kind = norvo_update::OwnerKind::systemd,
            .owner_scope = norvo_update::InstallationScope::user};
    }

    /// A single-file journal for applying the staged program.
    norvo_update::UpdateJournal journal(TransactionState state) const {
        auto j = norvo_update::UpdateJournal::make("tx1", "machine", "0.1.25", "0.1.26");
        j.state = state;
        j.live_path = live();
        j.staging_path = staged();
        j.backup_path = backup();
        j.new_digest = norvo_update::sha256_hex(read_text(staged()));
        j.old_digest = norvo_update::sha256_hex(read_text(live()));
        auto id = identity();
        j.context = norvo_update::UpdateJournalContext{
            .manifest_digest = std::string(64, 'a'),
            .signing_key_id = "k1",
            .target_platform = "linux",
            .target_architecture = "x86_64",
            .target_format = "single-file",
            .owner_kind = id.owner_kind,
            .owner_scope = id.owner_scope,
            .owner_id = id.owner_id,
            .generation_id = "t1",
            .reconcile_lock_path = lock(),
            .updater_path = fs::path(NORVO_UPDATER_TEST_PROGRAM),
            .installation = norvo_update::JournalInstallation::from_identity(id)};
        return j;
    }

    void save(norvo_update::UpdateJournal const& j) const {
        auto saved = norvo_update::JournalStore(journal_path()).save(j);
        if (!saved) {
            throw std::runtime_error(saved.error().message());
        }
    }

    norvo_update::UpdateJournal load() const {
        auto j = norvo_update::JournalStore(journal_path()).load();
        if (!j) {
            throw std::runtime_error(j.error().message());
        }
        return *j;
    }

    norvo_update::helper::HelperRequest request(
        norvo_update::helper::HelperAction action =
            norvo_update::helper::HelperAction::apply) const {
        norvo_update::helper::HelperRequest r;
        r.request_id = "r1";
        r.transaction_id = "tx1";
        r.component = "machine";
        r.action = action;
        r.journal_path = journal_path();
        r.expected_program = live();
        r.backup_path = backup();
        r.reconcile_lock_path = lock();
        r.controller_pid = static_cast<std::uint32_t>(::getpid());
        r.created_at_unix = 1'700'000'000;
        return r;
    }

    norvo_update::helper::HelperRequestStore store() const {
        return norvo_update::helper::HelperRequestStore(request_path());
    }

    /// Saves the journal and publishes the request for it.
    void prepare(TransactionState state, norvo_update::helper::HelperAction action =
                                             norvo_update::helper::HelperAction::apply) const {
        save(journal(state));
        publish(request(action));
    }

    void publish(norvo_update::helper::HelperRequest const& r) const {
        auto published = store().publish(r);
        if (!published) {
            throw std::runtime_error(published.error().message());
        }
    }

    std::optional<norvo_update::helper::HelperResult> result() const {
        auto r = store().read_result("r1");
        return r ? std::optional(*r) : std::nullopt;
    }

    /// The context of an updater command run in this process.
    Context context() {
        Context c;
        c.tools.search_path = bin().native();
        c.tools.clock = &clock_;
        c.systemd_run = bin() / "systemd-run";
        c.self = NORVO_UPDATER_TEST_PROGRAM;
        c.out = &out_;
        c.err = &err_;
        c.as_root = ::geteuid() == 0;
        c.single_file_guard = [this](fs::path const&) { return guard_; };
        return c;
    }

    std::string out() const { return out_.str(); }

    std::string err() const { return err_.str(); }

    /// What the desktop layout decision answers for the live program.
    void refuse_single_file(std::string why) { guard_ = std::move(why); }

    std::string const unit = "norvo-machine.service";

private:
    norvo_base::testing::TempDir dir_;
    FakeClock clock_;
    std::optional<std::string> guard_{};
    std::ostringstream out_;
    std::ostringstream err_;
};

}  // namespace norvo_updater::testing
