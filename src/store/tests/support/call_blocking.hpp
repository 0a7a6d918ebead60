#pragma once

#include <utility>

#include <boost/asio/use_future.hpp>

#include "store/store.hpp"

namespace norvo_store::test_support {

/// Hands `work` to the store thread and blocks the calling thread until the answer comes. For
/// tests only: production code awaits Store::call and never blocks a thread on the store.
template <class Work>
auto call_blocking(Store const& store, Work work) {
    return store.call(std::move(work), boost::asio::use_future).get();
}

}  // namespace norvo_store::test_support
