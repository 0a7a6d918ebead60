// Loads update journals as the store does; one that loads must save and load back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/codec.hpp"
#include "update/journal_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto journal = norvo_json::decode<norvo_update::UpdateJournal>(text);
    if (!journal || journal->schema_version != 1 || !journal->validate()) {
        return 0;
    }
    auto saved = norvo_update::JournalStore::serialise(*journal);
    if (!saved) {
        return 0;  // a path that is not UTF-8 cannot be saved
    }
    auto again = norvo_json::decode<norvo_update::UpdateJournal>(*saved);
    if (!again || !(*again == *journal) ||
        *norvo_update::JournalStore::serialise(*again) != *saved) {
        __builtin_trap();
    }
    return 0;
}
