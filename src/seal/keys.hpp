#pragma once

#include <memory>

#include "secret/box_secret.hpp"

namespace norvo_seal {

/// The machine's box secret for one link. The read loop makes one from the identity when the
/// link comes up and lends it to that link's call tasks, which only read it; the secret is
/// wiped when the last holder lets go.
class Keys {
public:
    explicit Keys(norvo_secret::BoxSecret secret) : secret_(std::move(secret)) {}

    norvo_secret::BoxSecret const& box_secret() const { return secret_; }

private:
    norvo_secret::BoxSecret secret_;
};

using KeysPtr = std::shared_ptr<Keys const>;

}  // namespace norvo_seal
