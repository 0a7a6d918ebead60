#pragma once

#include "machine/link/link_services.hpp"
#include "machine/service/seams.hpp"
#include "machine/sessions/sessions.hpp"

namespace norvo_machine::service {

/// The coding agents' session index as the service, the Toolbox and the link's feed read it.
class IndexedSessions final : public Sessions, public link::FeedSessions {
public:
    explicit IndexedSessions(sessions::Sessions index) : index_(std::move(index)) {}

    /// Scans once; a scan that stored rows signals the feed.
    std::size_t scan() override;

    std::vector<norvo_wire::SessionFile> rows() const override;

    std::pair<std::vector<norvo_wire::SessionFile>, std::uint64_t> changed_since(
        std::uint64_t generation) override;

    norvo_link::ChangeSignal& changes() override { return changes_; }

    sessions::Sessions const& index() const { return index_; }

private:
    sessions::Sessions index_;
    norvo_link::ChangeSignal changes_;
};

/// Fills the session index and the agent lookup seams.
void fill_agent_seams(Seams& seams);

}  // namespace norvo_machine::service
