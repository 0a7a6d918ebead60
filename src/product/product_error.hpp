#pragma once

#include <cstddef>
#include <string>

namespace norvo_product {

enum class ProductErrorKind {
    syntax,  // the text is not TOML
    shape,   // the TOML does not map onto the records
};

/// Why a product document was refused.
struct ProductError {
    ProductErrorKind kind = ProductErrorKind::shape;
    std::string text;      // the reader's sentence, e.g. "missing field `next`"
    std::string key{};     // the dotted key of the offending value; empty when none
    std::size_t line = 0;  // 1-based place in the document; 0 when unknown
    std::size_t column = 0;

    /// The text, then " in `{key}`" when a key is known and " at line {} column {}" when the
    /// place is known.
    std::string message() const;
};

}  // namespace norvo_product
