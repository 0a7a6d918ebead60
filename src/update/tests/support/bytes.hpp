/*
 * Gives the staging tests an in-memory byte stream and a way to read a file back whole.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "update/staging.hpp"

namespace norvo_update::testing {

/// A stream over a text, counting how often it was read.
class StringReader final : public ByteReader {
public:
    explicit StringReader(std::string text) : text_(std::move(text)) {}

    // Copies as much as fits and returns 0 once the text is used up. That final call is counted
    // too, so reading "abc" to its end with a large buffer makes reads() 2.
    norvo_platform::sys::Result<std::size_t> read(std::span<std::byte> buf) override {
        ++reads_;
        std::size_t n = std::min(buf.size(), text_.size() - at_);
        std::memcpy(buf.data(), text_.data() + at_, n);
        at_ += n;
        return n;
    }

    int reads() const { return reads_; }

private:
    std::string text_;
    std::size_t at_ = 0;
    int reads_ = 0;
};

// A file that can't be opened gives an empty string, not an error.
inline std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace norvo_update::testing
