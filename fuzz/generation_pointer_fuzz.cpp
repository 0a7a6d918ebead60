// Reads an active-generation pointer file as the updater does; a pointer that reads must
// write and read back equal. The first line names the component the file stands for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/generation.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto const line = input.find('\n');
    auto const component =
        line == std::string_view::npos ? std::string_view("machine") : input.substr(0, line);
    auto const text = line == std::string_view::npos ? input : input.substr(line + 1);
    auto pointer = norvo_update::read_pointer_file(text, component);
    if (!pointer) {
        (void)pointer.error().message();
        return 0;
    }
    auto again =
        norvo_update::read_pointer_file(norvo_update::pointer_file_text(*pointer), component);
    if (!again || !(*again == *pointer)) {
        __builtin_trap();
    }
    return 0;
}
