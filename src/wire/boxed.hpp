#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace norvo_wire {

/// An optional value kept in its own allocation, so that a rarely present large record does
/// not grow every message that could carry it. Copies are deep; equality compares contents.
template <class T>
class Boxed {
public:
    Boxed() = default;

    Boxed(std::nullopt_t) {}

    Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}

    Boxed(Boxed const& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}

    Boxed(Boxed&&) noexcept = default;

    Boxed& operator=(Boxed const& other) {
        if (this != &other) {
            ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        }
        return *this;
    }

    Boxed& operator=(Boxed&&) noexcept = default;

    Boxed& operator=(T value) {
        ptr_ = std::make_unique<T>(std::move(value));
        return *this;
    }

    bool has_value() const { return ptr_ != nullptr; }

    explicit operator bool() const { return has_value(); }

    T& operator*() { return *ptr_; }

    T const& operator*() const { return *ptr_; }

    T* operator->() { return ptr_.get(); }

    T const* operator->() const { return ptr_.get(); }

    /// The value, or null when there is none.
    T const* get() const { return ptr_.get(); }

    void reset() { ptr_.reset(); }

    friend bool operator==(Boxed const& a, Boxed const& b) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        return !a.has_value() || *a == *b;
    }

private:
    std::unique_ptr<T> ptr_;
};

}  // namespace norvo_wire
