/*
 * Creates spans, tracks the one each thread is in and records fields into them. Entering puts the
 * span into the thread's current_span and keeps the previous one in the guard, whose destructor
 * puts it back. Guards must therefore go in the reverse order of their making, on the thread that
 * made them. open takes its parent from the same slot.
 */
#include "observe/span.hpp"

#include "observe/log.hpp"

namespace norvo_observe {

namespace {

thread_local std::shared_ptr<detail::SpanData const> current_span;

}  // namespace

Span Span::open(Level level, std::string_view target, std::string_view name,
                std::initializer_list<Field> fields) {
    if (!norvo_observe::enabled(level, target)) {
        return Span{};
    }
    auto data = std::make_shared<detail::SpanData>();
    data->name = std::string(name);
    data->parent = current_span;
    for (auto const& f : fields) {
        data->fields.emplace_back(std::string(f.name), to_owned(f.value));
    }
    return Span(std::move(data));
}

Span Span::open_under(Span const& parent, Level level, std::string_view target,
                      std::string_view name, std::initializer_list<Field> fields) {
    if (!norvo_observe::enabled(level, target)) {
        return Span{};
    }
    auto data = std::make_shared<detail::SpanData>();
    data->name = std::string(name);
    // Shares ownership, so the parent's data outlives its Span if need be. A disabled parent has
    // null data_, which puts the new span at the top.
    data->parent = parent.data_;
    for (auto const& f : fields) {
        data->fields.emplace_back(std::string(f.name), to_owned(f.value));
    }
    return Span(std::move(data));
}

Span Span::current() {
    // Spans are made here as mutable data and only shared as const through the thread's slot.
    return Span(std::const_pointer_cast<detail::SpanData>(current_span));
}

void Span::record(std::string_view field, Value value) const {
    if (!data_) {
        return;
    }
    std::lock_guard lock(data_->mutex);
    // An existing field is overwritten where it stands, so an epoch declared empty keeps its place
    // in the line when 7 arrives.
    for (auto& [name, v] : data_->fields) {
        if (name == field) {
            v = to_owned(value);
            return;
        }
    }
    data_->fields.emplace_back(std::string(field), to_owned(value));
}

Span::Entered Span::enter() const { return Entered(data_); }

Span::Entered::Entered(std::shared_ptr<detail::SpanData const> span) : active_(span != nullptr) {
    if (active_) {
        previous_ = std::exchange(current_span, std::move(span));
    }
}

Span::Entered::~Entered() {
    // Without this test, the guard of a disabled span would put its null previous_ into
    // current_span and lose the span the thread is in.
    if (active_) {
        current_span = std::move(previous_);
    }
}

}  // namespace norvo_observe
