// Faults at every step that changes the disk: after each one a fresh receiver reads a whole
// index, keeps what was confirmed, and the transfer can still be finished.
#include <array>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "base/std_base64.hpp"
#include "base/testing/fault_plan.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "machine/tools/upload/operations.hpp"

namespace norvo_machine::tools::upload {
namespace {

using norvo_base::testing::FaultPlan;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
namespace json = boost::json;
namespace fs = std::filesystem;
using sys::upload::real_syscalls;

/// The system's calls, with the plan's step failing with `error` instead of running.
class FaultySyscalls final : public sys::upload::Syscalls {
public:
    // Holds the plan by reference, so the plan must outlive this object; error is the errno that a
    // failing step reports.
    FaultySyscalls(FaultPlan& plan, int error) : plan_(plan), error_(error) {}

    int mkdirat(int dir, char const* name, mode_t mode) const override {
        return step("mkdirat", [&] { return real_syscalls().mkdirat(dir, name, mode); });
    }

    // The plan knows this step as "create", not by the method's name; the names given here are
    // what the failure report at the end of a round prints.
    int create_at(int dir, char const* name, int flags, mode_t mode) const override {
        return step("create", [&] { return real_syscalls().create_at(dir, name, flags, mode); });
    }

    // A failing write returns -1 with no byte written, so these faults are whole failures and not
    // short writes.
    ssize_t write(int fd, void const* bytes, std::size_t size) const override {
        return step("write", [&] { return real_syscalls().write(fd, bytes, size); });
    }

    ssize_t pwrite(int fd, void const* bytes, std::size_t size, off_t at) const override {
        return step("pwrite", [&] { return real_syscalls().pwrite(fd, bytes, size, at); });
    }

    int fsync(int fd) const override {
        return step("fsync", [&] { return real_syscalls().fsync(fd); });
    }

    int ftruncate(int fd, off_t size) const override {
        return step("ftruncate", [&] { return real_syscalls().ftruncate(fd, size); });
    }

    int renameat(int a, char const* from, int b, char const* to) const override {
        return step("rename", [&] { return real_syscalls().renameat(a, from, b, to); });
    }

    int linkat(int a, char const* from, int b, char const* to) const override {
        return step("link", [&] { return real_syscalls().linkat(a, from, b, to); });
    }

    int unlinkat(int dir, char const* name, int flags) const override {
        return step("unlink", [&] { return real_syscalls().unlinkat(dir, name, flags); });
    }

private:
    // Puts one call under the plan. When the plan picks this step, the real call is not made at
    // all and the disk stays as the step found it; otherwise the real call runs and done() is
    // reported after it. The return type follows the wrapped call, so the same -1 serves both the
    // int calls and the ssize_t writes.
    template <class F>
    auto step(char const* name, F call) const -> decltype(call()) {
        if (plan_.fail(name)) {
            // Set before the return, so code that reads errno sees what a real failed system call
            // would have left.
            errno = error_;
            return -1;
        }
        auto r = call();
        plan_.done();
        return r;
    }

    // The overrides are const, yet the plan can still count steps through a reference member. The
    // test keeps the same plan and asks it afterwards whether it fired.
    FaultPlan& plan_;
    int error_;
};

// SHA-256 of the bytes as lowercase hex, not the hex of the bytes themselves. The digest is 32
// bytes, so the text has 64 digits for input of any length, empty input included.
std::string hex(std::string_view bytes) {
    std::array<unsigned char, 32> d{};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), d.data());
    std::string out;
    for (auto b : d) {
        // Two digits per byte with a leading zero: 10 gives "0a", not "a", which would shorten the
        // digest text.
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Repeatable test content: the same length gives the same bytes in each round. The shifted product
// is cut to its low eight bits, so i = 1 gives 7919 >> 3 = 989, which is stored as 221 (0xdd).
std::string file_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7919) >> 3);
    }
    return s;
}

// Chunks far below the receiver's bound keep the scenarios small.
constexpr std::size_t piece = 65536;
// One fixed id for all requests, so a begin or chunk sent to the fresh receiver continues the
// transfer that the faulty one started.
std::string const transfer(32, 'a');

// One machine and one file to send. The helpers take the receiver as an argument, so the same disk
// can be driven first by a faulty receiver and then by a fresh one.
struct Area : norvo_machine::testing::ToolboxFixture {
    // Runs one tool call to its end. The owner is the same in each call, since a record is found
    // only for the owner who began it.
    std::expected<json::value, ToolError> call(Uploads const& uploads, std::string_view tool,
                                               std::string const& args) {
        return wait(upload_call::upload_call(box, &uploads, std::string(tool), args, "owner",
                                             Cancel{}, true));
    }

    // Size and hash are computed from the whole file, so a begin repeated after a fault carries
    // exactly the same arguments. The doubled braces are literal braces to fmt.
    std::string begin_args() const {
        return fmt::format(
            R"({{"transfer":"{}","path":"~/in/a.bin","size":{},"sha256":"{}","mkdirs":true}})",
            transfer, data.size(), hex(data));
    }

    // The hash covers this chunk only, not the file. substr clips at the end of the data: with
    // 132072 bytes, offset 131072 yields the last 1000 bytes. An offset beyond the end would
    // throw.
    std::string chunk_args(std::uint64_t at) const {
        auto part = std::string_view(data).substr(at, piece);
        return fmt::format(R"({{"transfer":"{}","offset":{},"data":"{}","sha256":"{}"}})", transfer,
                           at, norvo_base::std_b64(part), hex(part));
    }

    std::string id_args() const { return fmt::format(R"({{"transfer":"{}"}})", transfer); }

    /// begin, the chunks and commit, stopping at the first refusal.
    void upload(Uploads const& uploads) {
        // Sending ends at the first refusal, so the faulty receiver gets no later request that
        // could mend the state the fault left on the disk.
        if (!call(uploads, "fs_upload_begin", begin_args())) {
            return;
        }
        // Offsets 0, 65536 and 131072, so three chunks.
        for (std::size_t at = 0; at < data.size(); at += piece) {
            if (!call(uploads, "fs_upload_chunk", chunk_args(at))) {
                return;
            }
        }
        (void)call(uploads, "fs_upload_commit", id_args());
    }

    /// What a fresh receiver makes of the transfer: its state, or not_found before any index.
    std::string settle(Uploads const& fresh) {
        // An error other than not_found fails the test here, but "none" is still returned and the
        // caller goes on.
        auto status = call(fresh, "fs_upload_status", id_args());
        if (!status) {
            EXPECT_EQ(status.error().code, ErrorCode::not_found) << status.error().message;
            return "none";
        }
        auto const& o = status->as_object();
        auto offset = o.at("offset").to_number<std::uint64_t>();
        // Only whole chunks may count as received: 0, 65536, 131072 or the full 132072. A value in
        // between would mean that part of a failed chunk was acknowledged.
        EXPECT_EQ(offset % piece == 0 || offset == data.size(), true) << offset;
        return std::string(o.at("state").as_string());
    }

    /// Drives the transfer to its end on `fresh`, from wherever the fault left it.
    void finish(Uploads const& fresh, std::string const& state) {
        // The ASSERT macros leave only this function, so the caller has to ask for failures itself
        // after the call.
        if (state == "none") {
            ASSERT_TRUE(call(fresh, "fs_upload_begin", begin_args()));
        }
        // The fault may have come after the file was published. Such a transfer takes no more
        // chunks or commit, and only the result on the disk is checked.
        if (state != "committed") {
            auto status = call(fresh, "fs_upload_status", id_args());
            ASSERT_TRUE(status) << status.error().message;
            // Resumes from the offset the receiver reports, not from what the sender believes it
            // sent. If the offset already equals the size, the loop does nothing and commit
            // follows at once.
            auto offset = status->at("offset").to_number<std::uint64_t>();
            for (std::size_t at = offset; at < data.size(); at += piece) {
                auto chunk = call(fresh, "fs_upload_chunk", chunk_args(at));
                ASSERT_TRUE(chunk) << chunk.error().message;
            }
            auto committed = call(fresh, "fs_upload_commit", id_args());
            ASSERT_TRUE(committed) << committed.error().message;
            EXPECT_EQ(committed->at("state"), "committed");
        }
        auto target = home() / "in/a.bin";
        std::ifstream in(target, std::ios::binary);
        std::string got{std::istreambuf_iterator<char>(in), {}};
        // Compared inside EXPECT_TRUE so that a mismatch prints the length read and not two binary
        // strings of 132072 bytes.
        EXPECT_TRUE(got == data) << got.size();

        struct stat st {};

        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A staging folder made but never recorded stays under its hidden name, empty; nothing
        // else is left.
        for (auto const& e : fs::directory_iterator(home() / "in")) {
            if (e.path().filename() == "a.bin") {
                continue;
            }
            // rfind from position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(e.path().filename().string().rfind(".norvo-upload-", 0), 0u) << e.path();
            EXPECT_TRUE(fs::is_directory(e.path()) && fs::is_empty(e.path())) << e.path();
        }
    }

    // Two full chunks and a short third, 132072 bytes, so the run covers a last chunk smaller than
    // the others.
    std::string data = file_bytes(2 * piece + 1000);
    Toolbox box = make();
};

// Moves a single fault through the upload: round n fails step n on a new Area, so no round sees
// what an earlier one left. The loop ends with the first round in which the plan never fires, that
// is, when the upload has fewer steps than n would need.
TEST(UploadFaults, EveryFailedStepLeavesATransferThatCanFinish) {
    for (int error : {ENOSPC}) {
        int n = 0;
        for (;; ++n) {
            SCOPED_TRACE(fmt::format("errno {} at step {}", error, n));
            Area area;
            FaultPlan plan(n);
            FaultySyscalls faulty(plan, error);
            std::uint64_t now = 1700000000;
            // The clock lambda reads now by reference. Both receivers of a round see the same
            // time, so the 900 second lifetime cannot run out between fault and recovery.
            Uploads uploads(
                area.machine(), [&] { return now; }, faulty);
            area.upload(uploads);
            if (!plan.fired()) {
                break;
            }
            // Built over the same machine folder without the faulty calls, like a receiver after a
            // restart: what it knows comes from the disk.
            Uploads fresh(area.machine(), [&] { return now; });
            auto state = area.settle(fresh);
            area.finish(fresh, state);
            // Needed because a failed ASSERT inside finish() does not stop this loop. The first
            // bad step ends the test with the list of steps, before later rounds bury it.
            if (::testing::Test::HasFailure()) {
                std::string steps;
                for (auto const& s : plan.steps()) {
                    steps += s + " ";
                }
                ADD_FAILURE() << "failed step: " << plan.failed_step() << " of " << steps;
                return;
            }
        }
        // begin, three chunks and commit change the disk at many steps, and all were tried.
        EXPECT_GT(n, 20);
    }
}

// The same walk for the two ways a transfer ends without publishing. Begin and one chunk go
// through a receiver without faults, so the plan counts only the steps of the abort or the reaper
// pass.
TEST(UploadFaults, AFailedAbortOrReaperPassIsFinishedByTheNextOne) {
    for (std::string what : {"abort", "reap"}) {
        int n = 0;
        for (;; ++n) {
            SCOPED_TRACE(fmt::format("{} failing at step {}", what, n));
            Area area;
            std::uint64_t now = 1700000000;
            Uploads setup(area.machine(), [&] { return now; });
            ASSERT_TRUE(area.call(setup, "fs_upload_begin", area.begin_args()));
            // Puts real bytes into the staging file, so the removal has something to remove.
            ASSERT_TRUE(area.call(setup, "fs_upload_chunk", area.chunk_args(0)));
            FaultPlan plan(n);
            FaultySyscalls faulty(plan, ENOSPC);
            Uploads uploads(
                area.machine(), [&] { return now; }, faulty);
            if (what == "abort") {
                (void)area.call(uploads, "fs_upload_abort", area.id_args());
            } else {
                // Exactly the lifetime: the clock now equals expires_at, which already counts as
                // expired. The fresh receiver below shares this clock.
                now += 900;
                (void)uploads.reap(Cancel{});
            }
            if (!plan.fired()) {
                break;
            }
            Uploads fresh(area.machine(), [&] { return now; });
            if (what == "abort") {
                // The first abort may or may not have been recorded before its fault. The repeat
                // must succeed in both cases and report the same end state.
                auto again = area.call(fresh, "fs_upload_abort", area.id_args());
                ASSERT_TRUE(again) << again.error().message;
                EXPECT_EQ(again->at("state"), "aborted");
            } else {
                ASSERT_TRUE(fresh.reap(Cancel{}));
                // The expired record itself stays in the index and can still be asked for; only
                // its staging data goes.
                auto status = area.call(fresh, "fs_upload_status", area.id_args());
                ASSERT_TRUE(status) << status.error().message;
                EXPECT_EQ(status->at("state"), "expired");
            }
            // The staging area is gone and nothing was published.
            for (auto const& e : fs::directory_iterator(area.home() / "in")) {
                // The folder "in" was made by begin and remains, but it must be empty. Even an
                // empty staging folder is a failure here, because its allocation had finished and
                // was recorded before the fault.
                ADD_FAILURE() << "left behind: " << e.path();
            }
        }
        // Guards against a loop that ends at once: a plan that never fired would break out with n
        // at 0 and check nothing.
        EXPECT_GT(n, 2) << what;
    }
}

}  // namespace
}  // namespace norvo_machine::tools::upload
