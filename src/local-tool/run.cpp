/*
 * Carries one run of a local program from checked arguments to a judged answer. The arguments
 * function validates and renders their text, write stores it in a file, and the caller must then
 * set the opened files, without which run refuses to start. While the program works, its input is
 * fed and both outputs are drained at the same time, because a program stuck on one full pipe
 * would never finish with the others. All of that is raced against the tool's time-out, and the
 * arguments file is deleted once the race is decided. Only a tool with an output schema has its
 * exit code and JSON judged; otherwise the raw output goes back.
 */
#include "local-tool/run.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "exec/group_guard.hpp"
#include "exec/spawn.hpp"
#include "json/parse.hpp"
#include "local-tool/schema.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_local_tool::run {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Completions come back as a tuple with the error code inside instead of a thrown exception, so an
// operation that fails still counts as finished for the && and || operators below.
constexpr auto tok = net::as_tuple(net::use_awaitable);

// Shared by all runs of the process, which may write their files from different threads; with the
// process id it keeps the file names apart.
std::atomic<std::uint64_t> next_args_file{0};

// Must be called before anything else can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Writes the argument bytes and closes standard input; its errors are of no interest.
net::awaitable<bool> feed(std::optional<norvo_exec::Stream> in, std::string const& bytes) {
    // Taking no stream as an early end lets serve join this with the two readers whether or not
    // standard input was piped.
    if (!in) {
        co_return false;
    }
    auto stream = std::move(*in);
    net::steady_timer patience(co_await net::this_coro::executor, stdin_patience);
    // A program that never reads would block the write for good once the pipe is full. The write
    // gives up after stdin_patience; a failed write, as when the program has closed its input,
    // also ends the race. The full text stays available in the arguments file.
    co_await (net::async_write(stream, net::buffer(bytes), tok) || patience.async_wait(tok));
    boost::system::error_code ignored;
    // Closing is what shows the program the end of its input; one that reads to the end would
    // otherwise wait until the time-out.
    stream.close(ignored);
    co_return true;
}

// How each part ended, kept apart so that run can report the first failure in a fixed order:
// output, error output, exit.
struct Streams {
    std::expected<Capped, std::error_code> out;
    std::expected<Capped, std::error_code> err;
    std::expected<norvo_exec::Exit, std::error_code> exit;
};

/// How long the output may stay open after the program's exit before what it left behind is
/// ended, which closes it.
constexpr auto leader_grace = std::chrono::milliseconds{300};

// The child, the bytes and the limit are held by the caller's coroutine, which must stay suspended
// on this one while it runs.
net::awaitable<Streams> serve(norvo_exec::Child& child, std::optional<norvo_exec::Stream> in,
                              std::optional<norvo_exec::Stream> out,
                              std::optional<norvo_exec::Stream> err, std::string const& bytes,
                              std::uint64_t limit) {
    // Both outputs are read until they close, and only then is the exit status awaited. A read
    // error comes back as a value, so it does not cancel the other reader.
    auto [o, e, none] = co_await (capped(std::move(out), limit) && capped(std::move(err), limit) &&
                                  feed(std::move(in), bytes));
    (void)none;
    auto exit = co_await child.wait();
    co_return Streams{std::move(o), std::move(e), std::move(exit)};
}

std::string io_text(std::error_code const& ec) { return ec.message(); }

}  // namespace

// May be called more than once: the cleared path makes a second call, and the destructor after it,
// do nothing.
void ArgsFile::remove() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        path_.clear();
    }
}

std::expected<ArgsFile, std::error_code> ArgsFile::write(std::filesystem::path const& folder,
                                                         std::string_view bytes) {
    auto n = next_args_file.fetch_add(1);
    auto path = folder / fmt::format("args-{}-{}.json", ::getpid(), n);
    // O_EXCL makes an existing name an error instead of a file to overwrite, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    norvo_platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return std::unexpected(errno_code());
    }
    // From here the object owns the file, so each error return below deletes what was half
    // written. It is made only after the open succeeded, so a name that was already taken is not
    // deleted.
    ArgsFile file(std::move(path));
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop goes on from what is done; an
    // interrupted call is repeated.
    while (done < bytes.size()) {
        auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno_code());
        }
        if (n == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because a close can report a late write error. An interrupted close is not
    // repeated, since on Linux the descriptor is already gone.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return std::unexpected(errno_code());
    }
    return file;
}

net::awaitable<std::expected<Capped, std::error_code>> capped(
    std::optional<norvo_exec::Stream> stream, std::uint64_t limit) {
    Capped out;
    if (!stream) {
        co_return out;
    }
    std::string buf(chunk_bytes, '\0');
    // Reads on after the limit is reached and drops the rest; stopping there would leave the
    // program blocked on a full pipe.
    for (;;) {
        auto [ec, n] = co_await stream->async_read_some(net::buffer(buf), tok);
        if (ec == net::error::eof) {
            break;
        }
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
        // The inner minimum keeps the subtraction from wrapping. With a limit of 10, 8 bytes held
        // and 5 read, room is 2, so 2 are kept and the stream is marked truncated; output of
        // exactly 10 bytes is not.
        auto room = limit - std::min<std::uint64_t>(limit, out.bytes.size());
        auto keep = std::min<std::uint64_t>(room, n);
        out.bytes.append(buf.data(), keep);
        if (keep < n) {
            out.truncated = true;
        }
    }
    co_return out;
}

// A schema that does not compile is kept as its error text, so the tool still loads and the error
// appears when a call needs that schema.
Schemas Schemas::of(LocalTool const& tool) {
    Schemas s{schema::Validator::compile(tool.input), std::nullopt};
    if (tool.output) {
        s.output = schema::Validator::compile(*tool.output);
    }
    return s;
}

std::expected<std::string, RunError> arguments(Schemas const& schemas,
                                               boost::json::value const& args,
                                               std::string_view written) {
    auto const& input = schemas.input;
    if (!input) {
        return std::unexpected(RunError::input("", input.error()));
    }
    if (auto failure = input->validate(args)) {
        return std::unexpected(RunError::input(failure->pointer, failure->message));
    }
    // Only args was validated, so written must be the text args was parsed from. An empty text
    // counts as not given.
    if (!written.empty()) {
        return compact(written);
    }
    return boost::json::serialize(args);
}

// Copies everything inside strings and drops white space outside them, so {"a b": 1.0} becomes {"a
// b":1.0} with the number's spelling kept.
std::string compact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            out += c;
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the string and an escaped backslash does not escape the quote after it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        out += c;
        in_string = c == '"';
    }
    return out;
}

// The file is written while bytes is still whole, and only then is the text moved into the result.
// The files member is left at its default for the caller to fill.
std::expected<Prepared, RunError> write(std::string bytes, std::filesystem::path const& scratch) {
    auto file = ArgsFile::write(scratch, bytes);
    if (!file) {
        return std::unexpected(RunError::io(io_text(file.error())));
    }
    return Prepared{std::move(bytes), std::move(*file)};
}

// Prepared is taken by value, so the coroutine itself keeps the arguments text, the file and the
// opened descriptors for as long as the program may need them.
net::awaitable<Result> run(LocalTool const& tool, Schemas const& schemas, Prepared prepared) {
    auto const& bytes = prepared.bytes;
    auto const& files = prepared.files;
    // Without the proven descriptor the program could only be started by its path, which may name
    // another file by now.
    if (!files.program) {
        co_return std::unexpected(
            RunError::start(tool.program.native(), "the program was not opened for its run"));
    }
    // Each argument naming a pinned file becomes the path of that file's sealed copy.
    std::vector<std::string> args;
    args.reserve(tool.args.size() + 3);
    auto spec = norvo_exec::SpawnSpec::make(tool.program.native());
    // With the words /bin/sh and -e and a tool argument x, the program is /bin/sh and its
    // arguments are -e, the script, then x.
    if (files.script_line) {
        // As the kernel starts a script, but with the interpreter and the script as proven.
        spec.program = files.interpreter_words.front();
        spec.program_fd = files.interpreter.get();
        args.assign(files.interpreter_words.begin() + 1, files.interpreter_words.end());
        args.push_back(files.script_copy ? files.script_copy->path() : files.script_path.native());
    } else {
        spec.program_fd = files.program.get();
    }
    for (std::size_t i = 0; i < tool.args.size(); ++i) {
        // The list of copies may be shorter than the arguments, and a null entry means there is no
        // copy; in both cases the argument is passed as the manifest has it.
        auto const& copy = i < files.args.size() ? files.args[i] : nullptr;
        args.push_back(copy ? copy->path() : tool.args[i]);
    }
    spec.with_args(args).envs(tool.env).current_dir(tool.cwd);
    spec.env.emplace_back(std::string(args_variable), prepared.file.path().native());
    spec.kill_on_drop = true;
    spec.stdin_mode = norvo_exec::StdioMode::Piped;
    spec.stdout_mode = norvo_exec::StdioMode::Piped;
    spec.stderr_mode = norvo_exec::StdioMode::Piped;
    auto executor = co_await net::this_coro::executor;
    auto started = norvo_exec::spawn_tree(executor, std::move(spec));
    if (!started) {
        // A folder that need not exist for the manifest to load is named, not its program.
        std::error_code ec;
        // The overload with an error code is used so that a failing look at the folder does not
        // throw and hide the start error.
        if (!tool.cwd.empty() && !std::filesystem::is_directory(tool.cwd, ec)) {
            co_return std::unexpected(RunError::start(
                tool.program.native(),
                fmt::format("its working folder {} does not exist",
                            norvo_base::quoted(norvo_base::utf8::lossy(tool.cwd.native())))));
        }
        co_return std::unexpected(
            RunError::start(tool.program.native(), started.error().message()));
    }
    auto& child = started->first;
    if (started->second) {
        // The answer is the leader's: what it leaves holding its output ends a grace after it.
        norvo_exec::end_after_exit(executor, child, *started->second, leader_grace);
    }
    // Takes the group over only after the lines above have used it. Being a local, the guard is
    // destroyed on each way out below, and also when the coroutine is dropped.
    norvo_exec::GroupGuard guard(std::move(started->second));
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();

    net::steady_timer deadline(executor, tool.timeout);
    auto raced = co_await (
        serve(child, std::move(in), std::move(out), std::move(err), bytes, tool.max_output_bytes) ||
        deadline.async_wait(tok));
    // Index 1 is the timer: the operator has cancelled serve by then, and whatever output was read
    // is discarded.
    if (raced.index() == 1) {
        prepared.file.remove();
        co_return std::unexpected(RunError::timeout(tool.timeout));
    }
    auto streams = std::get<0>(std::move(raced));
    prepared.file.remove();
    if (!streams.out) {
        co_return std::unexpected(RunError::io(io_text(streams.out.error())));
    }
    if (!streams.err) {
        co_return std::unexpected(RunError::io(io_text(streams.err.error())));
    }
    if (!streams.exit) {
        co_return std::unexpected(RunError::io(io_text(streams.exit.error())));
    }
    auto const& code = streams.exit->code;
    // Without an output schema a non-zero exit code is not an error: it is returned beside both
    // texts, and truncation of either stream is only flagged.
    if (!schemas.output) {
        co_return RawOutput{norvo_base::utf8::lossy(streams.out->bytes),
                            norvo_base::utf8::lossy(streams.err->bytes), code,
                            streams.out->truncated || streams.err->truncated};
    }
    // Judged before the output, so a failed program is reported by its code and error text and not
    // by the broken JSON it may have printed. The cut counts bytes.
    if (code != 0) {
        auto shown = std::string_view(streams.err->bytes).substr(0, stderr_shown_bytes);
        co_return std::unexpected(RunError::exit(code, norvo_base::utf8::lossy(shown)));
    }
    // A cut answer can still be valid JSON: 12345 capped at three bytes would parse as 123.
    if (streams.out->truncated) {
        co_return std::unexpected(RunError::too_long(tool.max_output_bytes));
    }
    auto answer = norvo_json::parse(streams.out->bytes,
                                    {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
    if (!answer) {
        co_return std::unexpected(
            RunError::answer(fmt::format("is not one JSON value: {}", answer.error().message())));
    }
    auto const& output = *schemas.output;
    // Holds the reason Schemas::of kept when the output schema did not compile.
    if (!output) {
        co_return std::unexpected(RunError::answer(
            fmt::format("does not match the output schema at {}: {}", "", output.error())));
    }
    if (auto failure = output->validate(*answer)) {
        co_return std::unexpected(RunError::answer(fmt::format(
            "does not match the output schema at {}: {}", failure->pointer, failure->message)));
    }
    co_return std::move(*answer);
}

}  // namespace norvo_local_tool::run
