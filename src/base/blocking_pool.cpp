#include "base/blocking_pool.hpp"

namespace norvo_base {

BlockingPool& BlockingPool::shared() {
    // Never destroyed: a job may still hang in a lookup when the process ends.
    static auto* pool = new BlockingPool(8);
    return *pool;
}

BlockingPool& BlockingPool::lookups() {
    // Few threads: a machine asks for few names at once, and a hung resolver holds each one.
    static auto* pool = new BlockingPool(4);
    return *pool;
}

}  // namespace norvo_base
