/*
 * Tests how `NoncePresence` issues a nonce after a person confirms, and how it accepts that nonce
 * once from the same process. The fixture replaces the clock and the question to the person with
 * its own members, so a test moves time by hand and chooses the answer. Peers carry real process
 * identities read from /proc together with a pidfd, and `Child` supplies processes that can be
 * ended on demand. Refusals are told apart by the `presence` word in the error details:
 * `needs_signed_app`, `no_nonce`, `bad_nonce` or `not_confirmed`.
 */
#include "machine/presence/presence.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/proc_text.hpp"
#include "platform/sys.hpp"
#include "platform/sys_pidfd.hpp"

namespace norvo_machine::presence {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The process `pid` as the presence check sees a connection's process.
Subject subject_of(pid_t pid) {
    auto stat = norvo_platform::sys::read_file(fmt::format("/proc/{}/stat", pid));
    EXPECT_TRUE(stat);
    auto line = stat ? norvo_platform::proc::parse_stat(*stat) : std::nullopt;
    EXPECT_TRUE(line);
    auto pidfd = norvo_platform::sys::pidfd_open(pid);
    EXPECT_TRUE(pidfd);
    // The EXPECTs above do not stop the test, so a failed lookup still yields a subject, with
    // start time 0 and no pidfd.
    return Subject{
        .process = {.pid = pid, .start_ticks = line ? line->start_ticks : 0, .uid = ::getuid()},
        .pidfd =
            pidfd ? std::make_shared<norvo_platform::UniqueFd const>(std::move(*pidfd)) : nullptr};
}

// A child that waits until it is let go, then ends.
class Child {
public:
    // The child blocks reading a pipe whose write end the parent keeps, and closing that end gives
    // it end of file. It must first close its own copy of the write end, or the end of file would
    // never come. For the same reason keep only one `Child` alive at a time: a second fork would
    // inherit the first one's write end and hold it open.
    Child() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            char c;
            (void)!::read(ends[0], &c, 1);
            ::_exit(0);
        }
        ::close(ends[0]);
        hold_ = ends[1];
    }

    ~Child() { reap(); }

    pid_t pid() const { return pid_; }

    // Lets it end and waits until it has (it stays a zombie of ours until reaped).
    void end() {
        // A negative `hold_` means the child was already let go, so `end` and `reap` can be called
        // in either order and more than once.
        if (hold_ < 0) {
            return;
        }
        ::close(hold_);
        hold_ = -1;
        // WNOWAIT waits for the exit but leaves the zombie, so the pid stays taken until `reap`
        // collects it.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

    void reap() {
        end();
        // Waiting a second time for a collected pid could hit an unrelated child that was given
        // the same number, hence the flag.
        if (!reaped_) {
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool reaped_ = false;
};

class NonceTest : public ::testing::Test {
protected:
    // Time stands still unless a test adds to it, so nonces made in a row share one issue time.
    std::chrono::steady_clock::time_point now_{std::chrono::hours{1}};
    std::vector<PolkitSubject> asked_;
    // Starts out as success, meaning the person says yes. The lambda below reads it at each
    // question, so a test can change it after `presence_` is built.
    std::expected<void, std::string> answer_{};
    NoncePresence presence_{30s,
                            [this] { return now_; },
                            {},
                            [this](Subject const& s) {
                                asked_.push_back(s.process);
                                return answer_;
                            }};
    // The subject is the test program itself, which is certain to be running for the whole test.
    Peer app_{.signed_app = true, .subject = subject_of(::getpid())};

    std::string nonce(Peer const& peer) {
        auto c = presence_.challenge(peer);
        EXPECT_TRUE(c) << c.error().message;
        return c ? std::string(c->at("nonce").as_string()) : std::string();
    }

    std::string nonce() { return nonce(app_); }

    std::expected<void, norvo_tools::ToolError> use(std::string const& nonce,
                                                    std::string_view op = "pairs.add") {
        return use(nonce, app_, op);
    }

    std::expected<void, norvo_tools::ToolError> use(std::string const& nonce, Peer const& peer,
                                                    std::string_view op = "pairs.add") {
        // The nonce travels inside the operation's own arguments, under `presence.nonce`, beside
        // unrelated ones such as `key`.
        json::object args{{"key", "k"}, {"presence", json::object{{"nonce", nonce}}}};
        return presence_.check(op, args, peer);
    }
};

TEST_F(NonceTest, AChallengeIsThirtyTwoHexDigitsWithItsLifetime) {
    auto c = presence_.challenge(app_);
    ASSERT_TRUE(c);
    auto const& n = c->at("nonce").as_string();
    EXPECT_EQ(n.size(), 32u);
    EXPECT_EQ(std::string_view(n).find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_EQ(c->at("ttl_ms").to_number<std::uint64_t>(), 30000u);
}

TEST_F(NonceTest, EveryChallengeAsksAboutTheConnectingProcessFirst) {
    (void)nonce();
    (void)nonce();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[0], app_.subject->process);
    EXPECT_EQ(asked_[1], app_.subject->process);
    EXPECT_EQ(asked_[0].pid, ::getpid());
}

TEST_F(NonceTest, ANoFromThePersonIssuesNothing) {
    answer_ = std::unexpected(std::string("Not authorized."));
    auto c = presence_.challenge(app_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, norvo_tools::ErrorCode::needs_presence);
#if defined(__APPLE__)
    EXPECT_EQ(c.error().message,
              "a person at this computer must confirm with Touch ID or the password (Not "
              "authorized.)");
#else
    EXPECT_EQ(c.error().message,
              "a person at this computer must confirm with polkit's password prompt (Not "
              "authorized.)");
#endif
    // A refusal by the person is `not_confirmed`, distinct from the `bad_nonce` and
    // `needs_signed_app` refusals further down.
    EXPECT_EQ(json::serialize(*c.error().details),
              R"({"need":"presence","op":"presence.challenge","presence":"not_confirmed"})");
    EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(NonceTest, ANonceWorksOnceForAnyOperation) {
    auto n = nonce();
    // The nonce is not tied to an operation when it is issued. This first use spends it, so the
    // second one fails although it names a different operation.
    EXPECT_TRUE(use(n, "ceiling.apply"));
    auto again = use(n);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "pairs.add needs a fresh confirmation from a person at this computer (it expired "
              "or was used): try again");
    EXPECT_EQ(json::serialize(*again.error().details),
              R"({"need":"presence","op":"pairs.add","presence":"bad_nonce"})");
}

TEST_F(NonceTest, ANonceExpiresThirtySecondsAfterItsChallenge) {
    auto early = nonce();
    auto late = nonce();
    // Two nonces are needed because a successful use spends one. With both issued at time T,
    // `early` is still good at T + 29.999999999s and `late` is refused at exactly T + 30s, so the
    // lifetime excludes its end point.
    now_ += 30s - 1ns;
    EXPECT_TRUE(use(early));
    now_ += 1ns;
    EXPECT_FALSE(use(late));
}

TEST_F(NonceTest, TheNinthChallengePushesTheFirstOut) {
    std::vector<std::string> nonces;
    for (int i = 0; i < 9; ++i) {
        nonces.push_back(nonce());
    }
    // The clock has not moved, so expiry cannot explain this refusal: eight unused nonces are
    // kept, and the ninth displaced the oldest. The loop then shows that the other eight survived.
    EXPECT_FALSE(use(nonces[0]));
    for (int i = 1; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(use(nonces[i]));
    }
}

TEST_F(NonceTest, ANonceIsTakenOnlyFromTheProcessItWasIssuedTo) {
    // This process has to stay alive through the check. Once ended it would be refused as
    // `needs_signed_app`, and the nonce's owner would not be what was tested.
    Child other;
    Peer elsewhere{.signed_app = true, .subject = subject_of(other.pid())};
    auto n = nonce();
    auto refused = use(n, elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().details->at("presence").as_string(), "bad_nonce");
    // The attempt from the wrong process did not spend the nonce, so its owner can still use it.
    EXPECT_TRUE(use(n));
}

TEST_F(NonceTest, AMarkEndsWhenItsProcessEnds) {
    struct Case {
        char const* name;
        bool reaped;
    };

    // A zombie still has its pid and its /proc entry, while a reaped process has neither.
    // `running` must say no in both states.
    for (auto const& c : {Case{"ended, not yet reaped", false}, Case{"ended and reaped", true}}) {
        SCOPED_TRACE(c.name);
        Child app;
        Peer peer{.signed_app = true, .subject = subject_of(app.pid())};
        EXPECT_TRUE(running(*peer.subject));
        auto n = nonce(peer);
        // Counted after the nonce was issued, because that challenge asked a question of its own.
        auto const asked = asked_.size();
        c.reaped ? app.reap() : app.end();
        EXPECT_FALSE(running(*peer.subject));

        // Its connection, kept by whoever holds it now, gets nothing more.
        auto r = use(n, peer, "control.resume");
        ASSERT_FALSE(r);
        // The nonce itself is unused and unexpired. Getting `needs_signed_app` instead of
        // `bad_nonce` shows that the process is checked before the nonce.
        EXPECT_EQ(r.error().details->at("presence").as_string(), "needs_signed_app");
        auto challenge = presence_.challenge(peer);
        ASSERT_FALSE(challenge);
        EXPECT_EQ(challenge.error().details->at("presence").as_string(), "needs_signed_app");
        EXPECT_EQ(asked_.size(), asked) << "polkit was asked about a process that had ended";
    }
}

TEST(NoncePresence, OneQuestionIsAskedAtATime) {
    std::promise<void> asking;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    NoncePresence presence(30s, {}, {}, [&](Subject const&) -> std::expected<void, std::string> {
        asking.set_value();
        answered.wait();
        return {};
    });
    Peer app{.signed_app = true, .subject = subject_of(::getpid())};
    auto first = std::async(std::launch::async, [&] { return presence.challenge(app); });
    // Waits until the first challenge is inside its question. Without this the second could get
    // there first and be the one that blocks.
    asking.get_future().wait();
    auto second = presence.challenge(app);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, norvo_tools::ErrorCode::busy);
#if !defined(__APPLE__)
    EXPECT_EQ(second.error().message,
              "a person at this computer is already being asked to confirm with polkit's password "
              "prompt: answer that prompt, then try again");
#endif
    answer.set_value();
    EXPECT_TRUE(first.get());
    // A promise can be set only once, and the callback sets `asking` again on the next challenge.
    // `first.get()` has returned, so the other thread no longer uses the old promise. `answered`
    // stays ready, so this question ends at once.
    asking = std::promise<void>{};
    EXPECT_TRUE(presence.challenge(app)) << "the question's end did not free the next one";
}

TEST_F(NonceTest, AnUnsignedPeerIsRefusedBeforeItsNonceIsLookedAt) {
    auto n = nonce();
    json::object args{{"presence", json::object{{"nonce", n}}}};
    Peer same_process_unmarked{.signed_app = false, .subject = app_.subject};
    // One peer has no subject at all; the other has the right process but lacks the mark. The
    // process alone is not enough.
    for (auto const& peer : {Peer{}, same_process_unmarked}) {
        auto r = presence_.check("control.resume", args, peer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, norvo_tools::ErrorCode::needs_presence);
#if defined(__APPLE__)
        EXPECT_EQ(r.error().message,
                  "control.resume raises what agents may do here, so it needs a person at this "
                  "computer; only the norvo app can ask for one (Touch ID or the password). In a "
                  "terminal on this computer, edit ceiling.json, run `norvo pair`, or delete "
                  "control.pause");
#else
        EXPECT_EQ(r.error().message,
                  "control.resume raises what agents may do here, so it needs a person at this "
                  "computer; only the norvo app can ask for one (polkit's password prompt). In a "
                  "terminal on this computer, edit ceiling.json, run `norvo pair`, or delete "
                  "control.pause");
#endif
        EXPECT_EQ(json::serialize(*r.error().details),
                  R"({"need":"presence","op":"control.resume","presence":"needs_signed_app"})");
    }
    // The nonce was valid all along, and the two refusals above did not spend it.
    EXPECT_TRUE(use(n));

    auto const asked = asked_.size();
    for (auto const& peer : {Peer{}, same_process_unmarked, Peer{.signed_app = true}}) {
        auto c = presence_.challenge(peer);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "only the norvo app can ask for a presence challenge");
        EXPECT_EQ(json::serialize(*c.error().details),
                  R"({"need":"presence","op":"presence.challenge","presence":"needs_signed_app"})");
    }
    EXPECT_EQ(asked_.size(), asked);
}

TEST_F(NonceTest, ArgumentsWithoutANonceStringAreNoNonce) {
    // Each text is valid JSON but has no string at `presence.nonce`, and `[1]` is not even an
    // object. The peer is acceptable, so the check gets as far as the nonce and answers `no_nonce`
    // rather than throwing or saying `bad_nonce`.
    for (auto const* args : {R"({})", R"({"presence":"abc"})", R"({"presence":{"nonce":5}})",
                             R"({"presence":null})", R"([1])", R"({"presence":{"nonce":{}}})"}) {
        SCOPED_TRACE(args);
        auto r = presence_.check("capabilities.approve", json::parse(args), app_);
        ASSERT_FALSE(r);
#if defined(__APPLE__)
        EXPECT_EQ(r.error().message,
                  "capabilities.approve needs a person at this computer: confirm with Touch ID "
                  "or the password");
#else
        EXPECT_EQ(r.error().message,
                  "capabilities.approve needs a person at this computer: confirm with polkit's "
                  "password prompt");
#endif
        EXPECT_EQ(r.error().details->at("presence").as_string(), "no_nonce");
    }
}

TEST(NoncePresence, AFailingRandomSourceIsAPlainFailure) {
    NoncePresence presence(
        30s, {},
        [](std::span<std::byte>) -> std::expected<void, std::string> {
            return std::unexpected("entropy gone");
        },
        [](Subject const&) -> std::expected<void, std::string> { return {}; });
    auto c = presence.challenge(Peer{.signed_app = true, .subject = subject_of(::getpid())});
    ASSERT_FALSE(c);
    // The person has already said yes here, so confirming again would not help. The code is
    // therefore `failed`, not `needs_presence`, and there are no details.
    EXPECT_EQ(c.error().code, norvo_tools::ErrorCode::failed);
    EXPECT_EQ(c.error().message, "no random numbers: entropy gone");
    EXPECT_FALSE(c.error().details);
}

}  // namespace
}  // namespace norvo_machine::presence
