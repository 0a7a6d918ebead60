#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::testing {

/// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::optional<std::string> const& value) : name_(name) {
        if (char const* old = ::getenv(name)) {
            old_ = old;
        }
        set(value);
    }

    ~ScopedEnv() { set(old_); }

    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void set(std::optional<std::string> const& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    char const* name_;
    std::optional<std::string> old_;
};

/// A private folder under /tmp, removed with its content.
using norvo_base::testing::TempDir;

/// Runs a coroutine on a fresh io_context until it ends and returns its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace norvo_machine::testing
