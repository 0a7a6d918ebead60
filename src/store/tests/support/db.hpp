#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "store/connection.hpp"

namespace norvo_store::test_support {

/// A plain connection of its own to the database at `path`, beside any store.
Connection open_raw(std::filesystem::path const& path);

std::int64_t query_int(Connection& conn, std::string_view sql);
std::vector<std::int64_t> query_ints(Connection& conn, std::string_view sql);
std::int64_t query_int(std::filesystem::path const& path, std::string_view sql);
std::vector<std::int64_t> query_ints(std::filesystem::path const& path, std::string_view sql);

/// The permission bits of `path`, or -1 when it is missing.
int mode_of(std::filesystem::path const& path);

/// The names in a folder, sorted.
std::vector<std::string> names_in(std::filesystem::path const& folder);

}  // namespace norvo_store::test_support
