#pragma once

#include <expected>
#include <string>

#include "update/transaction.hpp"
#include "update/update_error.hpp"

/// The error values the helper's apply and recovery runs build.
namespace norvo_updater::run_errors {

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

inline norvo_update::UpdateError owner_error(std::string text) {
    return norvo_update::UpdateError::of(norvo_update::UpdateError::Kind::Owner, std::move(text));
}

inline norvo_update::UpdateError recovery_error(std::string text) {
    return norvo_update::UpdateError::of(norvo_update::UpdateError::Kind::Recovery,
                                         std::move(text));
}

/// Fails the transaction with `e`'s message and gives `e` back.
inline norvo_update::UpdateError recorded(norvo_update::UpdateTransaction& transaction,
                                          norvo_update::UpdateError e) {
    (void)transaction.fail(e.message());
    return e;
}

}  // namespace norvo_updater::run_errors
