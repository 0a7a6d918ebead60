// Reads the self-update's state files as the program does; a record that reads must write
// and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/selfupdate/state.hpp"

namespace {

namespace record = norvo_machine::selfupdate::record;

void check(bool same) {
    if (!same) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto trial = record::decode_trial(text)) {
        auto again = record::decode_trial(record::encode_trial(*trial));
        check(again && *again == *trial);
    }
    if (auto kept = record::decode_kept(text)) {
        // Written once, the record writes back the same bytes.
        auto const written = record::encode_kept(*kept);
        auto again = record::decode_kept(written);
        check(again && again->program == kept->program && record::encode_kept(*again) == written);
    }
    if (auto at = record::decode_next_check(text)) {
        check(record::decode_next_check(record::encode_next_check(*at)) == at);
    }
    if (auto skipped = record::decode_skipped(text)) {
        auto again = record::decode_skipped(record::encode_skipped(*skipped));
        check(again && *again == *skipped);
    }
    return 0;
}
