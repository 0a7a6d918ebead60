#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/https/tests/support/https_test_server.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"

namespace norvo_machine::signin::testing {

/// One request as the fake entrance saw it, with what its check of the signed headers found.
struct EntranceRequest {
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string key, ts, nonce, sig;
    /// The signature verifies with x-norvo-key over the five lines this request should carry
    /// (its host header as the authority, the SHA-256 of the body as received).
    bool signature_ok = false;
};

/// The sign-in entrance on 127.0.0.1 over TLS with a throwaway CA, answering each path with
/// its scripted status and body (404 and an empty body for a path without a script). A request
/// whose signature does not verify is refused with 401 `bad_signature` instead. The test
/// must make the CA's certificate trusted (SSL_CERT_FILE).
class FakeEntrance {
public:
    /// Where it listens and the names its certificate carries.
    struct Place {
        std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
        std::uint16_t port = 0;  // 0: one the system chooses
    };

    FakeEntrance() : FakeEntrance(Place{}) {}

    explicit FakeEntrance(Place const& place);

    std::string const& ca_pem() const { return ca_.certificate_pem(); }

    /// "https://127.0.0.1:{port}".
    std::string origin() const;

    /// Answers requests to `path` (such as "/api/setup/email") with `status` and `body`.
    void answer(std::string const& path, unsigned status, std::string body);
    /// Queues a further answer for `path`: each request takes the first queued answer, and the
    /// last one stays for every later request.
    void then(std::string const& path, unsigned status, std::string body);

    std::vector<EntranceRequest> requests() const;

private:
    norvo_machine::testing::Reply handle(norvo_machine::testing::ReceivedRequest const& r);

    norvo_machine::testing::TestCa ca_;
    norvo_machine::testing::Issued certificate_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<std::pair<unsigned, std::string>>> script_;
    std::vector<EntranceRequest> seen_;
    norvo_machine::testing::HttpsTestServer server_;
};

}  // namespace norvo_machine::signin::testing
