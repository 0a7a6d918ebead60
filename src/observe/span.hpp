#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observe/field.hpp"
#include "observe/level.hpp"

namespace norvo_observe {

namespace detail {

/// What a span holds. Its fields may be recorded from any thread while events format them.
struct SpanData {
    std::string name;
    std::shared_ptr<SpanData const> parent;
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, OwnedValue>> fields;  // under mutex
};

}  // namespace detail

/// A named stretch of work with fields, shown before every event logged inside it. A span is
/// opened at a level and for a target like an event; when the filter in force does not admit
/// it, it is disabled and costs nothing further.
///
/// Entering sets the span as the current one of this thread until the guard goes. A guard must
/// not be held across co_await, since the coroutine may resume on another thread; a coroutine
/// keeps its Span and logs with NORVO_EVENT_IN instead, and spans opened inside it name theirs
/// with open_under.
class Span {
public:
    /// A disabled span.
    Span() = default;

    /// Opens a span under the current span of this thread.
    static Span open(Level level, std::string_view target, std::string_view name,
                     std::initializer_list<Field> fields = {});
    /// Opens a span under `parent` (at the top when parent is disabled).
    static Span open_under(Span const& parent, Level level, std::string_view target,
                           std::string_view name, std::initializer_list<Field> fields = {});

    /// The span this thread is in, or a disabled one.
    static Span current();

    bool enabled() const { return data_ != nullptr; }

    /// Sets a field: one declared with `empty`, one given a value before, or a new one at the
    /// end. Does nothing on a disabled span.
    void record(std::string_view field, Value value) const;

    class [[nodiscard]] Entered {
    public:
        Entered(Entered const&) = delete;
        Entered& operator=(Entered const&) = delete;
        ~Entered();

    private:
        friend class Span;
        explicit Entered(std::shared_ptr<detail::SpanData const> span);
        std::shared_ptr<detail::SpanData const> previous_;
        bool active_;
    };

    /// Makes this span the current one of this thread until the guard is dropped.
    Entered enter() const;

    detail::SpanData const* data() const { return data_.get(); }

private:
    explicit Span(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {}

    std::shared_ptr<detail::SpanData> data_;
};

}  // namespace norvo_observe
