#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace norvo_update {

/// How far an update has got, in the forward order of the transaction.
enum class TransactionState : std::uint8_t {
    discovered,
    metadata_verified,
    downloading,
    artifact_verified,
    staged,
    staged_health_checked,
    quiesce_requested,
    activation_started,
    activation_complete,
    owner_restart_requested,
    post_restart_health_checked,
    committed,
    failed,
    rolled_back,
};

/// The JSON words, in the order of the enumeration.
inline constexpr std::array<std::string_view, 14> transaction_state_words = {
    "discovered",
    "metadata_verified",
    "downloading",
    "artifact_verified",
    "staged",
    "staged_health_checked",
    "quiesce_requested",
    "activation_started",
    "activation_complete",
    "owner_restart_requested",
    "post_restart_health_checked",
    "committed",
    "failed",
    "rolled_back"};

/// The name messages print ("Committed", "Failed").
std::string_view state_name(TransactionState s);

inline std::string_view state_word(TransactionState s) {
    return transaction_state_words[static_cast<std::size_t>(s)];
}

}  // namespace norvo_update
