/*
 * Converts field values between the viewing and the owning variant; only the text alternative
 * changes type, the others pass through as they are.
 */
#include "observe/field.hpp"

namespace norvo_observe {

OwnedValue to_owned(Value const& v) {
    return std::visit(
        [](auto const& x) -> OwnedValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
                return std::string(x);
            } else {
                return x;
            }
        },
        v.storage());
}

Value view_of(OwnedValue const& v) {
    return std::visit(
        [](auto const& x) -> Value {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
                // Points into `v`, which must outlive the view unchanged.
                return std::string_view(x);
            } else {
                return x;
            }
        },
        v);
}

}  // namespace norvo_observe
