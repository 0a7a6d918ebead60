#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace norvo_observe {

/// Marks a span field that is declared now and recorded later (Span::record); it is left out
/// of every line until then.
struct Empty {
    bool operator==(Empty const&) const = default;
};

inline constexpr Empty empty{};

/// The value of one field, viewed: texts are not copied, so a Value lives no longer than the
/// statement that logs it.
class Value {
public:
    using Storage =
        std::variant<Empty, std::string_view, std::int64_t, std::uint64_t, double, bool>;

    Value(Empty) {}

    Value(std::string_view s) : storage_(s) {}

    Value(char const* s) : storage_(std::string_view(s)) {}

    Value(std::string const& s) : storage_(std::string_view(s)) {}
    template <class B>

    requires std::same_as<B, bool> Value(B b) : storage_(b) {}
    template <class I>

    requires(std::signed_integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
        : storage_(static_cast<std::int64_t>(i)) {}
    template <class U>

    requires(std::unsigned_integral<U> && !std::same_as<U, bool>) Value(U u)
        : storage_(static_cast<std::uint64_t>(u)) {}
    template <class F>

    requires std::floating_point<F> Value(F f) : storage_(static_cast<double>(f)) {}

    Storage const& storage() const { return storage_; }

private:
    Storage storage_;
};

/// One named field of an event or a span: `{"pid", pid}`.
struct Field {
    std::string_view name;
    Value value;
};

/// A field's value kept beyond the statement that made it, as spans keep theirs.
using OwnedValue = std::variant<Empty, std::string, std::int64_t, std::uint64_t, double, bool>;

OwnedValue to_owned(Value const& v);
Value view_of(OwnedValue const& v);

}  // namespace norvo_observe
