// Random day files: reading them backwards visits exactly the non-empty lines a forward split
// finds, newest first, and a search over them never fails or breaks its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "machine/journal/search.hpp"

namespace fs = std::filesystem;

namespace {

// One folder for the run, removed when the fuzzer exits.
struct Folder {
    fs::path path =
        fs::temp_directory_path() / ("norvo-fuzz-journal-" + std::to_string(::getpid()));

    Folder() { fs::create_directories(path); }

    // The error_code overload reports failure without throwing for file system errors; an
    // exception leaving a destructor would end the process.
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The static is built on the first call and destroyed at normal exit, so all inputs of one process
// share the folder. The process id in its name keeps fuzzers running side by side apart.
fs::path folder() {
    static Folder const dir;
    return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto dir = folder();
    // The folder outlives a single input, so it is emptied first and nothing from an earlier run
    // can reach the search.
    for (auto const& e : fs::directory_iterator(dir)) {
        fs::remove(e.path());
    }
    // A 0x01 byte splits the input into two day files.
    auto cut = input.find('\x01');
    // Only the first 0x01 splits. Without one, substr(0, npos) takes the whole input as the first
    // day and the second file is written empty.
    std::string_view days[2] = {input.substr(0, cut), cut == std::string_view::npos
                                                          ? std::string_view()
                                                          : input.substr(cut + 1)};
    char const* names[2] = {"2025-03-01.jsonl", "2025-03-02.jsonl"};
    for (int i = 0; i < 2; ++i) {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before anything reads it.
        std::ofstream(dir / names[i], std::ios::binary) << days[i];
    }

    std::vector<std::string> expected;
    std::size_t start = 0;
    // For "a\n\nb\n" start goes 0, 2, 3, 5: "a" is kept, the empty line skipped, "b" kept, and at
    // 5, the size, find gives npos and ends the loop.
    while (start <= days[0].size()) {
        auto nl = days[0].find('\n', start);
        auto line = days[0].substr(
            start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) {
            expected.emplace_back(line);
        }
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
    std::vector<std::string> seen;
    std::uint64_t budget = 1 << 30;
    // The callback returns false for each line to keep the walk going; the count check below needs
    // every line visited.
    norvo_machine::journal::each_line_from_end(dir / names[0], budget, [&](std::string_view l) {
        seen.emplace_back(l);
        return false;
    });
    if (seen.size() != expected.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The sizes are equal by now, so the mirrored index stays in range: with three lines,
        // seen[0] is held against expected[2].
        if (seen[i] != expected[expected.size() - 1 - i]) {
            std::abort();
        }
    }

    norvo_machine::journal::Query q;
    // The low two bits of the first byte choose the filters, and that byte is still part of the
    // first day's text: a file starting with "{" (0x7b) sets both.
    if (size > 0 && data[0] & 1) {
        q.text = "a";
    }
    if (size > 0 && data[0] & 2) {
        q.since = 1740787200000;
    }
    auto a = norvo_machine::journal::search(dir, q, {.author = "owner"}, 3);
    if (a.events.size() > 3) {
        std::abort();
    }
    auto t = norvo_machine::journal::tail(dir, 5, {});
    if (t.size() > 5) {
        std::abort();
    }
    return 0;
}
