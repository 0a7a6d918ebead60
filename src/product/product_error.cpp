/*
 * Builds the readable sentence for a refused document, adding the key and the place only when they
 * are known.
 */
#include "product/product_error.hpp"

#include <fmt/format.h>

namespace norvo_product {

std::string ProductError::message() const {
    std::string out = text;
    if (!key.empty()) {
        fmt::format_to(std::back_inserter(out), " in `{}`", key);
    }
    if (line != 0) {
        fmt::format_to(std::back_inserter(out), " at line {} column {}", line, column);
    }
    return out;
}

}  // namespace norvo_product
