#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "lifecycle/instance_lock.hpp"
#include "machine/link/link_services.hpp"
#include "machine/service/seams.hpp"
#include "machine/usage/usage.hpp"

/// The usage service behind the faces its callers know: the service start (open and run), the
/// control service (usage.get) and the link feed (take, put back, resend, changes).
namespace norvo_machine::usage {

class UsagePlug final : public service::Usage, public link::FeedUsage {
public:
    explicit UsagePlug(usage::UsagePtr usage) : usage_(std::move(usage)) {}

    boost::asio::awaitable<void> run(norvo_link::CancelToken stop) override;

    /// The `usage.get` answer as JSON, or "{store error}" (the control service puts it after
    /// "usage ledger: ").
    std::expected<boost::json::value, std::string> get(std::int64_t from, std::int64_t to) override;

    /// The ledger's own 48-hour window; the feed's cutoff is not used, so that one clock decides
    /// what is recent.
    boost::asio::awaitable<std::expected<std::uint64_t, std::string>> resend_recent(
        std::int64_t cutoff_ms) override;
    boost::asio::awaitable<std::expected<std::vector<norvo_wire::UsageSlice>, std::string>> take(
        std::size_t n) override;
    boost::asio::awaitable<std::expected<void, std::string>> put_back(
        std::vector<norvo_wire::UsageSlice> slices) override;

    norvo_link::ChangeSignal& changes() override { return usage_->changes(); }

    link::FeedUsage* feed() override { return this; }

    usage::Usage& usage() { return *usage_; }

private:
    usage::UsagePtr usage_;
};

/// Opens `usage.db` in `config` under the service's held instance lock, with the agent
/// catalogue's presets, the user's `home` and the service's own environment; the store's error
/// text on failure.
std::expected<std::shared_ptr<UsagePlug>, std::string> open_plug(
    std::filesystem::path const& config, std::optional<std::filesystem::path> const& home,
    norvo_lifecycle::InstanceLock const& lock);

}  // namespace norvo_machine::usage
