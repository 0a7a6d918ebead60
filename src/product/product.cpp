#include "product/product.hpp"

#include <cstdio>
#include <cstdlib>

#include "product/product_toml.hpp"

namespace norvo_product::detail {

Product parse_or_stop(std::string_view text) {
    auto product = Product::parse(text);
    if (!product) {
        std::fprintf(stderr, "norvo/product.toml is invalid: %s\n",
                     product.error().message().c_str());
        std::abort();
    }
    return std::move(*product);
}

Product const& ProductHandle::get() const {
    // A function-local static: the first caller parses, concurrent callers wait for it.
    static Product const product = parse_or_stop(product_toml);
    return product;
}

}  // namespace norvo_product::detail
