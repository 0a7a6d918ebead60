/*
 * Adapts Capabilities to the LocalTools interface that the toolbox works with. Most methods
 * forward directly, while call() first checks the caller's reference and then turns the run's
 * outcome into a JSON value or a ToolError. review() and approve() belong together: the first
 * hands out a Shown object, and the second accepts only that kind of object and approves the
 * review inside it.
 */
#include "machine/capabilities/local_tools.hpp"

#include <system_error>

#include "machine/capabilities/listing.hpp"

namespace norvo_machine::capabilities {

namespace {

namespace net = boost::asio;
using norvo_tools::ToolError;

// Keeps the complete review behind the Shown interface, so that approval works on the very
// definition and pins whose fingerprint was displayed.
class Reviewed final : public tools::LocalTools::Shown {
public:
    explicit Reviewed(Review review)
        : review_(std::move(review))
        , fingerprint_(listing::fingerprint(review_.tool, review_.pins)) {}

    std::string const& fingerprint() const override { return fingerprint_; }

    Review const& review() const { return review_; }

private:
    // Must stay declared before fingerprint_: members are initialised in declaration order, and
    // the fingerprint is computed from this one.
    Review review_;
    std::string fingerprint_;
};

class Tools final : public tools::LocalTools {
public:
    Tools(std::shared_ptr<Capabilities> capabilities, net::any_io_executor pool)
        : capabilities_(std::move(capabilities)), pool_(std::move(pool)) {
        // row() compares pin paths with this folder lexically. Reached through a symbolic link, an
        // unresolved folder would make a tool's own files look outside it. If resolving fails, the
        // folder is used as given.
        std::error_code ec;
        auto canonical = std::filesystem::canonical(capabilities_->folder(), ec);
        folder_ = ec ? capabilities_->folder() : canonical;
    }

    std::vector<norvo_wire::ToolInfo> announce() const override {
        return capabilities_->announce();
    }

    std::optional<ToolError> gate(norvo_wire::CapabilityRef const& ref) const override {
        return capabilities_->gate(ref);
    }

    // The parameters are taken by value because the coroutine frame must own them across
    // suspension; references could outlive the caller's objects.
    net::awaitable<std::expected<boost::json::value, ToolError>> call(
        norvo_wire::CapabilityRef ref, boost::json::value args, std::string written,
        std::filesystem::path scratch) const override {
        // The registry in force stays alive for the whole run, even when a refresh replaces it.
        auto registry = capabilities_->registry();
        // The check uses the same registry object that then runs the tool, so a refresh in between
        // cannot slip in another definition.
        if (auto refused = check(*registry, ref)) {
            co_return std::unexpected(std::move(*refused));
        }
        auto ran = co_await registry->call(pool_, ref.name, std::move(args), std::move(scratch),
                                           std::move(written));
        if (!ran) {
            co_return std::unexpected(error(ran.error()));
        }
        co_return result(*ran);
    }

    void mark_stale() const override { capabilities_->mark_stale(); }

    std::optional<boost::json::value> listing() override {
        // Picks up edits on disk before listing. The returned flag, which tells whether the
        // announcement changed, is not needed here.
        capabilities_->refresh(false);
        return listing::listing(folder_, *capabilities_).to_value();
    }

    std::expected<std::unique_ptr<tools::LocalTools::Shown>, std::string> review(
        std::string_view name) override {
        auto reviewed = capabilities_->review(name);
        if (!reviewed) {
            return std::unexpected(std::move(reviewed).error());
        }
        return std::make_unique<Reviewed>(std::move(*reviewed));
    }

    std::expected<bool, std::string> approve(tools::LocalTools::Shown const& shown) override {
        // A Shown from another implementation casts to null and is refused, since it holds no
        // Review to approve.
        auto const* ours = dynamic_cast<Reviewed const*>(&shown);
        if (ours == nullptr) {
            return std::unexpected(std::string("this review was not made by these capabilities"));
        }
        return capabilities_->approve(ours->review());
    }

    std::expected<bool, std::string> revoke(std::string_view name) override {
        return capabilities_->revoke(name);
    }

private:
    std::shared_ptr<Capabilities> capabilities_;
    net::any_io_executor pool_;
    std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<tools::LocalTools> local_tools(std::shared_ptr<Capabilities> capabilities,
                                               net::any_io_executor pool) {
    return std::make_shared<Tools>(std::move(capabilities), std::move(pool));
}

}  // namespace norvo_machine::capabilities
