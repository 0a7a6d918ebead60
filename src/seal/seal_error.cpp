/*
 * Turns a sealing error into one sentence chosen by its kind; bad_key adds the reason and
 * no_random adds the text.
 */
#include "seal/seal_error.hpp"

#include <fmt/format.h>

namespace norvo_seal {

std::string SealError::message() const {
    switch (kind) {
        case SealErrorKind::not_sealed:
            return "not a sealed payload";
        case SealErrorKind::bad_key:
            return fmt::format("bad key: {}", reason);
        case SealErrorKind::does_not_open:
            return "sealed payload does not open (wrong key, machine or tool, or changed on the "
                   "way)";
        case SealErrorKind::not_call:
            return "sealed call is not {ts, args} JSON";
        case SealErrorKind::no_random:
            return fmt::format("no random source: {}", text);
        case SealErrorKind::too_large:
            return "too large to seal";
    }
    // Reached only if kind holds no listed enumerator; without a default case, compilers can warn
    // when a new one is left out.
    return "unknown sealing failure";
}

}  // namespace norvo_seal
