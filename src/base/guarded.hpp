#pragma once

#include <mutex>
#include <utility>

namespace norvo_base {

/// State shared between threads, reachable only while its mutex is held.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Locked {
    public:
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}

        T* operator->() { return value_; }

        T& operator*() { return *value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked lock() { return Locked(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace norvo_base
