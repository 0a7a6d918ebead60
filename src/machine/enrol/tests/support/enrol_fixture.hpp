/*
 * Gives enrolment tests a throwaway world: a fake entrance, a temporary folder and fixed facts and
 * keys. The members build on each other in declaration order, so `entrance_` and `dir_` must stay
 * ahead of the members that read them. Tests reach the stored record through the `machine.json`
 * helpers.
 */
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "machine/identity/identity.hpp"
#include "machine/signin/tests/support/fake_entrance.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"
#include "platform/facts.hpp"
#include "product/product.hpp"

namespace norvo_machine::enrol::testing {

/// A config folder, a machine identity, the fake entrance trusted through SSL_CERT_FILE and a
/// product whose entrance it is.
class EnrolFixture : public ::testing::Test {
protected:
    signin::testing::FakeEntrance entrance_;
    norvo_machine::testing::TempDir dir_;
    norvo_machine::testing::ScopedEnv roots_{"SSL_CERT_FILE",
                                             dir_.write("ca.pem", entrance_.ca_pem()).string()};
    norvo_machine::testing::ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
    identity::Identity identity_ = [] {
        std::array<std::byte, 32> k{};
        k.fill(std::byte{5});
        return identity::Identity::from_keys(norvo_keystore::Material(k),
                                             norvo_keystore::Material(k), std::unexpected("x"));
    }();
    // A copy of `PRODUCT` in which only the entrance changes, to the fake's origin with two
    // slashes appended.
    norvo_product::Product product_ = [this] {
        auto p = *norvo_product::PRODUCT;
        p.entrance = entrance_.origin() + "//";
        return p;
    }();
    // Only the path is set here; the folder does not exist until something such as
    // `write_machine_json` creates it.
    std::filesystem::path config_ = dir_.path() / "config";
    norvo_platform::Facts facts_ = [this] {
        norvo_platform::Facts f{};
        f.dirs.config = config_;
        f.host = "desk";
        return f;
    }();

    std::filesystem::path machine_json() const { return config_ / "machine.json"; }

    void write_machine_json(std::string const& text) {
        std::filesystem::create_directories(config_);
        // The temporary stream closes at the end of this statement, so the text can be read back
        // at once.
        std::ofstream(machine_json(), std::ios::binary) << text;
    }

    std::string read_machine_json() const {
        // A missing file reads as an empty string, the same as an empty file.
        std::ifstream in(machine_json(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

}  // namespace norvo_machine::enrol::testing
