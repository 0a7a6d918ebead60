#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "exec/child.hpp"
#include "exec/exec_error.hpp"
#include "exec/spawn_options.hpp"

namespace norvo_exec {

/// What to start on a pseudo-terminal. `env` is applied after the base environment.
struct PtySpec {
    std::string program{};
    std::vector<std::string> args{};
    Env env{};
    std::optional<std::filesystem::path> cwd{};
    std::uint16_t cols = 120;
    std::uint16_t rows = 40;
};

/// The master side of a pseudo-terminal, shared by its read and write halves; it closes when
/// both are gone.
using PtyMaster = std::shared_ptr<Stream>;

struct PtyChild {
    Child child;
    PtyMaster reader;
    PtyMaster writer;
    std::optional<Tree> tree;
    std::uint32_t pid = 0;
};

/// Starts `spec` as the leader of a new process group (of a new session too when
/// `spec.new_session`) with an empty signal mask, default signal dispositions and no descriptor
/// above 2 but its streams. Fails with `Io` and leaves nothing running; with
/// `spec.wait_for_program` unset, a failure once the child was made is its `start_error`.
std::expected<std::pair<Child, std::optional<Tree>>, ExecError> spawn_tree(
    boost::asio::any_io_executor executor, SpawnSpec spec);

/// Starts `spec` in a new session whose controlling terminal is a new pseudo-terminal of
/// `cols` by `rows` (0 counts as 1). Every failure is `Pty` with its text.
std::expected<PtyChild, ExecError> spawn_pty(boost::asio::any_io_executor executor,
                                             PtySpec const& spec);

}  // namespace norvo_exec
