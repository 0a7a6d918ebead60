#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/testing/files.hpp"
#include "store/connection.hpp"

namespace norvo_store::test_support {

/// A plain connection of its own to the database at `path`, beside any store.
Connection open_raw(std::filesystem::path const& path);

std::int64_t query_int(Connection& conn, std::string_view sql);
std::vector<std::int64_t> query_ints(Connection& conn, std::string_view sql);
std::int64_t query_int(std::filesystem::path const& path, std::string_view sql);
std::vector<std::int64_t> query_ints(std::filesystem::path const& path, std::string_view sql);

using norvo_base::testing::mode_of;
using norvo_base::testing::names_in;

}  // namespace norvo_store::test_support
