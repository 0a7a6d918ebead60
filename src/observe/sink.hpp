#pragma once

#include <memory>
#include <string_view>

namespace norvo_observe {

/// Where whole lines go. The logger calls it under its own lock, one line at a time.
class Sink {
public:
    virtual ~Sink() = default;
    /// Writes one line (newline included). A failure loses the line and is not reported:
    /// logging never stops the program.
    virtual void write(std::string_view line) = 0;
};

using SinkPtr = std::unique_ptr<Sink>;

/// Writes to a descriptor it does not own, standard error in the programs.
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}

    void write(std::string_view line) override;

private:
    int fd_;
};

}  // namespace norvo_observe
