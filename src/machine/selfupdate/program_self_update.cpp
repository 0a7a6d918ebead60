/*
 * Gives the `update` commands a blocking way into the coroutine-based update code. The first check
 * or stage acceptance takes the install lock, later calls on the same object reuse it, and
 * `install` hands it on when it guards the release's folder. Coroutines are run to their end on a
 * private `io_context`, and standard exceptions from them become error texts. The other methods
 * mostly read the saved records and reshape them into the types the commands work with.
 */
#include "machine/selfupdate/program_self_update.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "machine/selfupdate/accept.hpp"
#include "machine/selfupdate/install.hpp"
#include "machine/selfupdate/install_lock.hpp"
#include "machine/selfupdate/loop.hpp"
#include "machine/selfupdate/state.hpp"
#include "platform/facts.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"
#include "update-macos/desktop.hpp"

namespace norvo_machine::selfupdate {

namespace {

// Runs one task to its end on a runtime of its own: the commands are blocking calls.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr thrown;
    // When the task throws, Asio still calls this handler, with a default-made `T`; `e` therefore
    // has to be tested before the value is kept. For the same reason `T` must be default
    // constructible.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        thrown = e;
        if (!e) {
            out.emplace(std::move(value));
        }
    });
    // Returns only when the context has no work left, so the handler has run by then and the
    // locals it captured by reference were still alive. After it, either `thrown` or `out` is set.
    io.run();
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    return std::move(*out);
}

// A failed `uname` gives an empty string, which `accept_stage` passes on as the architecture.
std::string machine_arch() {
    auto name = norvo_platform::sys::uname();
    return name ? name->machine : std::string{};
}

// Once taken, the lock is kept until the object is destroyed; no method lets go of it earlier. A
// caller that checks and then installs should use one object for both, so that no other update can
// slip in between.
class ProgramSelfUpdate final : public update_seam::SelfUpdate {
    // A command holds the update lock from its check to its end, so that a second update
    // changes nothing while it runs. Root installs nothing here, and writes nothing.
    std::optional<std::string> hold(std::filesystem::path const& config) {
        // An empty return means "go on", not "the lock is held": for an effective uid of 0 `held_`
        // stays null, and `install` then passes no lock along.
        if (held_ || norvo_platform::sys::geteuid() == 0) {
            return std::nullopt;
        }
        auto taken = InstallLock::take(config);
        if (!taken) {
            return std::move(taken).error();
        }
        held_ = std::make_shared<InstallLock const>(std::move(*taken));
        return std::nullopt;
    }

    // Null until `hold` succeeds. It is shared because `install` gives the same lock to
    // `InstallDeps` while this object keeps its own hold on it.
    std::shared_ptr<InstallLock const> held_;

public:
    std::string installed() const override { return installed_text(); }

    std::expected<std::optional<update_seam::AcceptedRelease>, std::string> check(
        std::filesystem::path const& config) override {
        if (auto busy = hold(config)) {
            return std::unexpected(std::move(*busy));
        }
        // `block_on` rethrows what the task threw, while the caller expects an error text, so
        // standard exceptions are turned into one here.
        try {
            return block_on(selfupdate::check(config, LoopDeps::program_deps()));
        } catch (std::exception const& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    std::expected<update_seam::AcceptedRelease, std::string> accept_stage(
        std::filesystem::path const& config, std::filesystem::path const& stage,
        bool again) override {
        if (auto busy = hold(config)) {
            return std::unexpected(std::move(*busy));
        }
        return selfupdate::accept_stage(config, stage, again, "linux", machine_arch(),
                                        AcceptContext::program());
    }

    // Takes no lock, unlike `check` and `accept_stage`: it judges bytes the caller already has,
    // for a platform and architecture the caller names.
    std::expected<update_seam::AcceptedRelease, std::string> accept_with(
        std::filesystem::path const& config, std::string const& bytes, std::string const& platform,
        std::string const& architecture, bool again) override {
        auto accepted = selfupdate::accept_with(config, bytes, platform, architecture, again,
                                                AcceptContext::program());
        if (!accepted) {
            return std::unexpected(accepted.error().message());
        }
        return std::move(*accepted);
    }

    std::expected<void, std::string> record_accepted(std::filesystem::path const& config,
                                                     std::uint64_t metadata_version) override {
        return selfupdate::record_accepted(config, metadata_version);
    }

    std::optional<std::string> cannot_install(std::filesystem::path const& program) override {
        return selfupdate::cannot_install(program);
    }

    std::optional<std::string> guard_single_file(std::filesystem::path const& program) override {
        // If the facts cannot be gathered, the answer is a text and not an empty optional, so an
        // unknown layout is not mistaken for one without objections.
        auto facts = norvo_platform::Facts::make(std::nullopt);
        if (!facts) {
            return std::string(norvo_update_macos::desktop::layout_unknown);
        }
        return norvo_update_macos::desktop::guard_single_file_for(*facts, program);
    }

    std::expected<std::string, std::string> install(update_seam::AcceptedRelease const& release,
                                                    std::filesystem::path const& program) override {
        try {
            InstallDeps deps;
            // The lock is passed on only when it guards the folder the release was accepted for;
            // otherwise `deps.lock` keeps its default.
            if (held_ && held_->config() == release.config) {
                deps.lock = held_;
            }
            return block_on(selfupdate::install(release.config, program, release, std::move(deps)));
        } catch (std::exception const& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    std::string utc(std::uint64_t unix_seconds) const override {
        return selfupdate::utc(unix_seconds);
    }

    std::string now_sentence(boost::json::value const& answer) const override {
        return now::sentence(answer);
    }

    int now_exit_code(boost::json::value const& answer) const override {
        return now::exit_code(answer);
    }

    std::optional<update_seam::UpdateStatusRecord> load_status(
        std::filesystem::path const& config) override {
        auto kept = record::load_status(config);
        if (!kept || !kept->is_object()) {
            return std::nullopt;
        }
        auto const& o = kept->as_object();
        update_seam::UpdateStatusRecord out;
        // A field of the wrong type is dropped alone and does not reject the record:
        // {"state":"failed","version":7} gives a state and no version.
        auto text = [&](std::string_view key) -> std::optional<std::string> {
            if (auto const* v = o.if_contains(key); v && v->is_string()) {
                return std::string(v->get_string());
            }
            return std::nullopt;
        };
        // A JSON integer may be stored as signed or unsigned, so both kinds are read. A negative
        // number leaves `checked_at` empty.
        if (auto const* at = o.if_contains("checked_at"); at && at->is_uint64()) {
            out.checked_at = at->get_uint64();
        } else if (at && at->is_int64() && at->get_int64() >= 0) {
            out.checked_at = static_cast<std::uint64_t>(at->get_int64());
        }
        out.state = text("state");
        out.version = text("version");
        out.error = text("error");
        return out;
    }

    std::optional<std::uint64_t> next_check(std::filesystem::path const& config) override {
        return record::next_check(config);
    }

    std::optional<update_seam::TrialRecord> trial(std::filesystem::path const& config) override {
        auto read = record::read_trial(config);
        // A trial file that cannot be read and one that does not exist both give nothing here;
        // code that must tell them apart needs `record::read_trial`.
        if (!read || !*read) {
            return std::nullopt;
        }
        return update_seam::TrialRecord{(*read)->version, (*read)->starts};
    }

    std::vector<std::string> skipped(std::filesystem::path const& config) override {
        return record::skipped(config);
    }
};

}  // namespace

// Each call makes a separate object that holds no lock yet.
update_seam::SelfUpdatePtr program_self_update() { return std::make_unique<ProgramSelfUpdate>(); }

}  // namespace norvo_machine::selfupdate
