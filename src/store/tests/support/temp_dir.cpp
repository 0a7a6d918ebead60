/*
 * Makes a uniquely named directory under /tmp and removes it, contents included, on destruction.
 */
#include "store/tests/support/temp_dir.hpp"

#include <cstdlib>
#include <string>

#include "base/assert.hpp"

namespace norvo_store::test_support {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so the buffer must be writable.
    std::string pattern = "/tmp/norvo-store-XXXXXX";
    NORVO_ASSERT(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace norvo_store::test_support
