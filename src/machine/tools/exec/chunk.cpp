/*
 * Turns the pending bytes of both streams into JSON chunks: a flush works out how much of each
 * batch can go, attaches the count of what was dropped, and leaves the unsent end in the batch for
 * the next flush.
 */
#include "machine/tools/exec/chunk.hpp"

#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace norvo_machine::tools::exec {

namespace utf8 = norvo_base::utf8;

std::string_view name(OutputStream s) {
    return s == OutputStream::stdout_stream ? "stdout" : "stderr";
}

std::size_t sendable_length(std::string_view batch, bool final) {
    if (final) {
        return batch.size();
    }
    // A batch of "a", 0xE2, 0x82 ends inside a three-byte character: 1 byte is sent and two wait
    // for the next read.
    auto const scan = utf8::scan(batch);
    return scan.cut_at_end ? scan.valid : batch.size();
}

std::string output_chunk(std::string_view bytes, std::uint64_t dropped, OutputStream stream) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("data");
    // Text that is already valid goes as it is: no copy, and no replacing byte by byte.
    if (utf8::is_valid(bytes)) {
        w.string(bytes);
    } else {
        w.string(utf8::lossy(bytes));
    }
    if (dropped > 0) {
        w.key("dropped");
        w.number(dropped);
    }
    w.key("stream");
    w.string(name(stream));
    w.end_object();
    return out;
}

std::vector<std::string> flush(Batches& batches, std::atomic<std::uint64_t>& dropped, bool final) {
    std::vector<std::string> chunks;
    for (auto stream : {OutputStream::stdout_stream, OutputStream::stderr_stream}) {
        auto& batch = batches.of(stream);
        auto length = sendable_length(batch, final);
        // Reading and zeroing in one step keeps a count added meanwhile from being lost; it also
        // leaves 0 for the second stream unless more was dropped since.
        auto lost = dropped.exchange(0, std::memory_order_acq_rel);
        if (length == 0 && lost == 0) {
            continue;
        }
        chunks.push_back(output_chunk(std::string_view(batch).substr(0, length), lost, stream));
        batch.erase(0, length);
    }
    return chunks;
}

}  // namespace norvo_machine::tools::exec
