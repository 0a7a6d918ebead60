/*
 * Bytes are first held in memory; the feed that would take them past the spill threshold asks the
 * opener for a file, moves the held bytes into it and sends its own and later chunks straight
 * there. The tail is kept apart from this, so a failed opener costs only the full copy.
 */
#include "machine/tools/exec/capture.hpp"

#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tools::exec {

namespace sys = norvo_platform::sys;

namespace {
constexpr std::string_view target = "norvo_machine::tools::exec";
}  // namespace

void Capture::open_spill() {
    auto made =
        opener_
            ? opener_()
            : sys::Result<SpillFile>(std::unexpected(sys::Error::from_errno("open", ENOENT, "")));
    if (!made) {
        // While bytes are still held, each later feed tries the opener again; the flag limits a
        // lasting failure to one warning.
        if (!warned_) {
            warned_ = true;
            NORVO_WARN(target, "exec output file not created", {"error", made.error().message()});
        }
        return;
    }
    file_ = std::move(made->fd);
    path_text_ = std::move(made->path);
    have_file_ = true;
    if (sys::write_all(file_.get(), held_)) {
        written_ = held_.size();
    }
    std::string().swap(held_);
}

void Capture::feed(std::string_view chunk) {
    // Tested before the chunk is added: 60,000 held bytes and a read of 16,384 make 76,384, so the
    // held bytes are written first and this chunk follows.
    if (!have_file_ && !given_up_ && held_.size() + chunk.size() > spill_after) {
        open_spill();
    }
    if (have_file_) {
        if (written_ < spill_limit && sys::write_all(file_.get(), chunk)) {
            written_ += chunk.size();
        }
    } else if (!given_up_) {
        if (held_.size() + chunk.size() > held_limit) {
            given_up_ = true;
            std::string().swap(held_);
        } else {
            held_.append(chunk);
        }
    }
    seen_ += chunk.size();
    tail_.append(chunk);
    if (tail_.size() > tail_size) {
        tail_.erase(0, tail_.size() - tail_size);
    }
}

Stream Capture::finish() {
    if (have_file_) {
        file_.reset();
    }
    std::string().swap(held_);
    return kept();
}

Stream Capture::kept() const {
    Stream out;
    out.tail = tail_;
    out.cut = seen_ > tail_.size();
    if (have_file_) {
        out.path = path_text_;
    }
    return out;
}

}  // namespace norvo_machine::tools::exec
