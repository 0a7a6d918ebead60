// Fetches a 100 MiB artifact over TLS from a loopback server into a staged file, checked as
// the self-update checks it (length and SHA-256, hashed as written, flushed), and downloads the
// same body with curl -o into a file; each runs in a child process of its own. Prints the wall
// time and the peak resident memory of each and their ratios. The rounds alternate so that both
// meet the same machine; the best round of each is the measure, with the medians beside it.
//
//   selfupdate_bench [rounds]                      measure (default 7 rounds)
//   selfupdate_bench --client URL SHA256 FILE      one checked fetch (what the rounds run)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "machine/https/https_client.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "machine/selfupdate/accept.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"
#include "support/run_child.hpp"
#include "update/digest.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using norvo_machine::testing::HttpsTestServer;
using norvo_machine::testing::Reply;

constexpr std::uint64_t body_bytes = 100ull << 20;

using norvo_bench::Measure;
using norvo_bench::run_child;

int client(std::string const& url, std::string const& sha256, std::string const& into) {
    norvo_update::release::Artifact artifact;
    artifact.file = "artifact";
    artifact.url = url;
    artifact.size = body_bytes;
    artifact.sha256 = sha256;
    auto fetched = norvo_machine::testing::run(norvo_machine::selfupdate::fetch_checked(
        artifact, norvo_machine::selfupdate::FetchOptions{}, into, 0755));
    if (!fetched) {
        std::fprintf(stderr, "%s\n", fetched.error().c_str());
        return 1;
    }
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--client") {
        return client(argv[2], argv[3], argv[4]);
    }
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    norvo_machine::testing::TestCa ca;
    auto certificate = ca.issue();
    norvo_machine::testing::TempDir dir;
    auto const ca_file = dir.write("ca.pem", ca.certificate_pem()).string();
    HttpsTestServer server(&certificate);
    server.reply_with(Reply{.generated_bytes = body_bytes});
    auto const url = fmt::format("https://127.0.0.1:{}/artifact", server.port());
    std::string const self = "/proc/self/exe";
    std::string const exe = [&] {
        std::vector<char> buf(4096);
        auto n = ::readlink(self.c_str(), buf.data(), buf.size() - 1);
        return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string(argv[0]);
    }();

    auto const sha256 = [] {
        norvo_update::Sha256 hash;
        std::string const piece(1 << 20, 'x');  // the server's filler
        for (std::uint64_t left = body_bytes; left > 0; left -= piece.size()) {
            hash.update(std::as_bytes(std::span(piece.data(), piece.size())));
        }
        return hash.finish_hex();
    }();
    auto const ours_file = (dir.path() / ".norvo-0.0.0.new").string();
    auto const curl_file = (dir.path() / "curl.out").string();
    std::vector<double> ours_s, ours_mib, curl_s, curl_mib;
    for (int round = 0; round < rounds; ++round) {
        // Both trust the one CA alone: an empty SSL_CERT_DIR counts as unset.
        auto ours = run_child({exe, "--client", url, sha256, ours_file},
                              {"SSL_CERT_FILE=" + ca_file, "SSL_CERT_DIR="});
        auto theirs =
            run_child({"curl", "-sS", "--fail", "-o", curl_file, "--cacert", ca_file, url}, {});
        ::unlink(ours_file.c_str());
        ::unlink(curl_file.c_str());
        if (ours.status != 0 || theirs.status != 0) {
            std::fprintf(stderr, "round %d failed: ours exited %d, curl exited %d\n", round,
                         ours.status, theirs.status);
            return 1;
        }
        ours_s.push_back(ours.seconds);
        ours_mib.push_back(ours.peak_mib);
        curl_s.push_back(theirs.seconds);
        curl_mib.push_back(theirs.peak_mib);
    }

    auto const mib = static_cast<double>(body_bytes) / (1 << 20);
    auto best = [](std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); };
    fmt::print(
        "checked fetch of {:.0f} MiB over TLS from loopback into a file, best and median of "
        "{} rounds\n",
        mib, rounds);
    fmt::print("{:<14}{:>10}{:>10}{:>12}{:>18}\n", "", "best (s)", "MiB/s", "median (s)",
               "peak RSS (MiB)");
    fmt::print("{:<14}{:>10.3f}{:>10.0f}{:>12.3f}{:>18.1f}\n", "fetch_checked", best(ours_s),
               mib / best(ours_s), median(ours_s), median(ours_mib));
    fmt::print("{:<14}{:>10.3f}{:>10.0f}{:>12.3f}{:>18.1f}\n", "curl", best(curl_s),
               mib / best(curl_s), median(curl_s), median(curl_mib));
    fmt::print("ratio norvo/curl: time {:.2f} (medians {:.2f}), peak RSS {:.2f}\n",
               best(ours_s) / best(curl_s), median(ours_s) / median(curl_s),
               median(ours_mib) / median(curl_mib));
    norvo_bench::table_row("checked fetch over TLS into a file, best (informational)",
                           norvo_bench::figure("%.0f MiB/s", mib / best(ours_s)),
                           norvo_bench::figure("%.0f MiB/s curl", mib / best(curl_s)),
                           best(ours_s) / best(curl_s), "-", std::nullopt);
    fmt::print(
        "(the staged file is flushed to the device before it counts as fetched; curl's "
        "file is not)\n");
    return 0;
}
