// Verifying and checking a signed release document, and staging a 100 MiB artifact in one pass
// (copy, hash, flush, rename, flush the folder) beside the shell's way of doing the same work:
// sha256sum of the download, cp to the staging folder and sync of the copy, in the same run.
// The staging rounds run on /dev/shm and on a disk folder (the first argument, else /var/tmp).
//
//   update_bench [disk-folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "update/digest.hpp"
#include "update/release_keys.hpp"
#include "update/staging.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 104,857,600 bytes, a whole multiple of the 1 MiB block that fills the download, so the file
// comes out at exactly this length.
constexpr std::uint64_t artifact_bytes = 100ull * 1024 * 1024;
constexpr int rounds = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns a fresh Ed25519 key pair, so the document can be signed and checked without any stored key.
// The key lives as long as the object.
struct Signer {
    EVP_PKEY* key = nullptr;

    Signer() {
        // `key` is null at this point, which makes keygen allocate the key itself; the context is
        // needed only for that and is freed at once.
        auto* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }

    ~Signer() { EVP_PKEY_free(key); }

    // The raw public key is 32 bytes, so the text has 64 hex digits.
    std::string public_hex() const {
        std::uint8_t out[32];
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(key, out, &len);
        return norvo_update::hex_lower(out);
    }

    // Ed25519 does its own hashing, so no digest is named, and the message must be passed whole in
    // one call. The 64-byte signature becomes 128 hex digits.
    std::string sign_hex(std::string const& m) const {
        std::uint8_t sig[64];
        std::size_t len = 64;
        auto* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<unsigned char const*>(m.data()), m.size());
        EVP_MD_CTX_free(ctx);
        return norvo_update::hex_lower(sig);
    }
};

// Builds and signs one document with eight artifacts, then times verifying it 2000 times and
// checking the resulting release 20,000 times. Any failure ends the program, so the printed
// averages cover successful calls only.
void release_rounds() {
    Signer signer;
    std::string artifacts;
    for (int i = 0; i < 8; ++i) {
        // The entries differ just in their number: a0 with p0 up to a7 with p7. The comma goes
        // before each entry but the first, which keeps the array valid JSON.
        artifacts += fmt::format(
            R"({}{{"id":"a{}","component":"machine","platform":"p{}","architecture":"x86_64","format":"single-file","file":"a{}","url":"https://dl.example/v/1.2.3/a{}","size":10,"sha256":"{}","offer":true,"update":true}})",
            i == 0 ? "" : ",", i, i, i, i, std::string(64, 'a'));
    }
    std::string signed_text = fmt::format(
        R"({{"schema_version":2,"product":"example.norvo","channel":"stable","metadata_version":5,"version":"1.2.3","published_at":"2026-12-01T10:00:00Z","expires_at":"2027-01-01T00:00:00Z","agreement_version":1,"artifacts":[{}]}})",
        artifacts);
    // The signature is made over exactly the text that is inserted as `signed`. Changing one of
    // the two without the other, even in spacing, would leave them out of step.
    std::string doc = fmt::format(
        R"({{"signed":{},"signatures":[{{"key_id":"k1","algorithm":"ed25519","value":"{}"}}]}})",
        signed_text, signer.sign_hex(signed_text));
    // The id k1 must be the same as the key_id in the document's signature entry.
    auto keys = *norvo_update::release::ReleaseKeys::from_hex({{"k1", signer.public_hex()}});
    constexpr int n = 2000;
    auto start = Clock::now();
    norvo_update::release::Release release;
    for (int i = 0; i < n; ++i) {
        auto v = keys.verify(doc);
        if (!v) {
            std::fprintf(stderr, "verify failed: %s\n", v.error().message().c_str());
            std::exit(1);
        }
        // Keeps the last verified release for the check loop below; the move is part of the
        // measured time.
        release = std::move(v->release);
    }
    // Total seconds to microseconds per call: 0.5 s over 2000 calls would be 250 us.
    double verify_us = seconds_since(start) * 1e6 / n;
    // Chosen so that the check passes: 1.2.2 is below the document's 1.2.3, metadata version 4 is
    // below its 5, and the time lies 14 hours after published_at and before expires_at.
    norvo_update::release::CheckContext context{
        .installed = {1, 2, 2},
        .updater = {1, 2, 2},
        .accepted_metadata_version = 4,
        .now = *norvo_update::release::instant("2026-12-02T00:00:00Z")};
    start = Clock::now();
    // A check is far shorter than a verify, so it gets ten times the calls, and the division below
    // uses the same count.
    for (int i = 0; i < n * 10; ++i) {
        if (!release.check(context)) {
            std::exit(1);
        }
    }
    double check_us = seconds_since(start) * 1e6 / (n * 10);
    std::printf("verify (%zu-byte document): %.1f us   check: %.2f us\n", doc.size(), verify_us,
                check_us);
}

// Seconds for one staging of `source` under `root`. Removing the last round's staging folder and
// opening the source happen before the clock starts, and each round has its own transaction id:
// b0, b1, b2.
double ours(fs::path const& source, fs::path const& root,
            norvo_update::ArtifactTarget const& target, int round) {
    fs::remove_all(root / "staging");
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    norvo_update::FdReader reader(fd);
    norvo_update::ArtifactStager stager(norvo_update::StagingLayout{root});
    auto start = Clock::now();
    auto staged = stager.stage_reader_for_transaction(target, fmt::format("b{}", round), reader);
    double t = seconds_since(start);
    ::close(fd);
    if (!staged) {
        std::fprintf(stderr, "staging failed: %s\n", staged.error().message().c_str());
        std::exit(1);
    }
    return t;
}

// Seconds for the shell's version of the work, process starts included. The && chain makes a
// failure of any step fail the whole line, so a partial run never counts as a time. The target
// folder is emptied and made again beforehand, so cp always writes a new file.
double peer(fs::path const& source, fs::path const& root) {
    fs::remove_all(root / "copy");
    fs::create_directories(root / "copy");
    auto dest = root / "copy" / "artifact";
    auto start = Clock::now();
    auto line = fmt::format("sha256sum '{}' > /dev/null && cp '{}' '{}' && sync '{}'",
                            source.string(), source.string(), dest.string(), dest.string());
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "peer failed: %s\n", line.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// Makes the download under `base`, runs both sides on it and removes the folder. The process id in
// the name keeps runs that share a disk apart.
void staging_rounds(fs::path const& base, char const* name) {
    auto root = base / fmt::format("norvo-update-bench-{}", ::getpid());
    fs::create_directories(root);
    auto source = root / "download";
    {
        // This scope closes the stream, and so flushes it, before the digest is taken; a tail left
        // in the buffer would give a digest of an incomplete file. The fixed seed makes the same
        // bytes on every run.
        std::vector<char> block(1 << 20);
        std::mt19937_64 rng(7);
        std::ofstream out(source, std::ios::binary);
        for (std::uint64_t done = 0; done < artifact_bytes; done += block.size()) {
            for (auto& c : block) {
                c = static_cast<char>(rng());
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto digest = *norvo_update::digest_file_if_present(source);
    // Digest and length are those of the file just written, so they describe exactly the bytes
    // that the stager reads.
    norvo_update::ArtifactTarget target{.component = "machine",
                                        .platform = "macos",
                                        .architecture = "x86_64",
                                        .format = "single-file",
                                        .version = "1.2.3",
                                        .url = "https://dl.example/v/1.2.3/norvo",
                                        .sha256 = *digest,
                                        .length = artifact_bytes};
    std::vector<double> mine, theirs;
    // The two sides take turns, so a slow spell of the disk is less likely to fall on one side
    // only.
    for (int r = 0; r < rounds; ++r) {
        mine.push_back(ours(source, root, target, r));
        theirs.push_back(peer(source, root));
    }
    // The fastest round of each side is compared, as the one least disturbed by other work. At
    // 0.26 s against 0.25 s the ratio is 1.04, within the goal of 1.3.
    double best_mine = *std::min_element(mine.begin(), mine.end());
    double best_theirs = *std::min_element(theirs.begin(), theirs.end());
    std::printf(
        "stage 100 MiB on %-9s ours %.3f s   sha256sum+cp+sync %.3f s   ratio %.2fx (goal <= "
        "1.3x)\n",
        name, best_mine, best_theirs, best_mine / best_theirs);
    norvo_bench::table_row(std::string("update staged, 100 MiB on ") + name,
                           norvo_bench::figure("%.3f s", best_mine),
                           norvo_bench::figure("%.3f s sha256sum+cp+sync", best_theirs),
                           best_mine / best_theirs, "at most 1.3x", best_mine / best_theirs <= 1.3);
    fs::remove_all(root);
}

}  // namespace

// The memory-backed rounds are skipped where /dev/shm does not exist; the disk rounds run in any
// case.
int main(int argc, char** argv) {
    release_rounds();
    if (fs::is_directory("/dev/shm")) {
        staging_rounds("/dev/shm", "/dev/shm");
    }
    staging_rounds(argc > 1 ? argv[1] : "/var/tmp", "disk");
    return 0;
}
