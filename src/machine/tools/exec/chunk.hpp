#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/tools/exec/capture.hpp"

/// The live copy of a command's output: batches per stream, cut so that a character split
/// across two reads reaches the caller whole, and written as small JSON chunks.
namespace norvo_machine::tools::exec {

/// How much of `batch` a flush sends: all of it when final, valid, or holding an invalid
/// sequence; otherwise everything before a character that the batch ends in the middle of.
std::size_t sendable_length(std::string_view batch, bool final);

/// {"data":…,"dropped":…,"stream":…}, `dropped` only when above 0, invalid UTF-8 replaced.
std::string output_chunk(std::string_view bytes, std::uint64_t dropped, OutputStream stream);

/// The forwarder's two batches.
struct Batches {
    std::string out;
    std::string err;

    std::string& of(OutputStream s) { return s == OutputStream::stdout_stream ? out : err; }
};

/// The chunks of one flush in the order they go to the sink: standard output first. The dropped
/// count goes with the first chunk after a loss, and a chunk may carry only a count.
std::vector<std::string> flush(Batches& batches, std::atomic<std::uint64_t>& dropped, bool final);

}  // namespace norvo_machine::tools::exec
