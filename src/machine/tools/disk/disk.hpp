#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "machine/tools/disk/surroundings.hpp"
#include "tools/disk.hpp"

/// The arms of the disk tools: the targets are chosen on the caller's side, and the measuring or
/// cleaning runs as one job on the blocking pool, to its end even when the call is dropped.
namespace norvo_machine::tools::disk {

/// The live surroundings of the Toolbox's calls: its home folder, clock and Trash, the service's
/// environment for the placeholders, /proc for processes, and git in its fixed places.
Surroundings surroundings_of(Toolbox const& toolbox);

boost::asio::awaitable<Ran<norvo_tools::disk::DiskUsageOut>> disk_usage(
    Toolbox const& toolbox, norvo_tools::disk::DiskUsage in);

boost::asio::awaitable<Ran<norvo_tools::disk::DiskCleanOut>> disk_clean(
    Toolbox const& toolbox, norvo_tools::disk::DiskClean in);

/// The same arms over explicit surroundings, for tests.
boost::asio::awaitable<Ran<norvo_tools::disk::DiskUsageOut>> disk_usage_in(
    boost::asio::any_io_executor pool, Surroundings around, norvo_tools::disk::DiskUsage in);

boost::asio::awaitable<Ran<norvo_tools::disk::DiskCleanOut>> disk_clean_in(
    boost::asio::any_io_executor pool, Surroundings around, norvo_tools::disk::DiskClean in);

}  // namespace norvo_machine::tools::disk
