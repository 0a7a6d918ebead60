// Journey 1, start to link: an owner points the machine at their self-hosted server, starts
// `norvo run`, and the server sees the link come up, hello, the feed, the keep-alive, answered
// calls and a clean stop.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <regex>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "seal/primitives.hpp"
#include "wire/risk.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;

bool ed25519_verifies(std::string const& key_text, std::string const& sig_text,
                      std::string const& message) {
    auto key = norvo_seal::unb64(key_text);
    auto sig = norvo_seal::unb64(sig_text);
    if (!key || !sig || key->size() != 32 || sig->size() != 64) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
        EVP_PKEY_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    return pkey && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                            reinterpret_cast<unsigned char const*>(message.data()),
                            message.size()) == 1;
}

// The value's JSON text, "(missing)" when the key is not there.
std::string at(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v ? json::serialize(*v) : "(missing)";
}

// The JSON text of a string.
std::string json_string(std::string_view text) { return json::serialize(json::value(text)); }

std::vector<std::string> keys_of(json::object const& o) {
    std::vector<std::string> keys;
    for (auto const& [k, v] : o) {
        keys.emplace_back(k);
    }
    return keys;
}

class StartToLink : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        ca_file = owner.write("server-ca.pem", server.ca_pem());
        watch("messages the server received", [this] { return link ? link->record() : ""; });
    }

    FakeServer server;
    fs::path ca_file;
    std::unique_ptr<Link> link;
};

TEST_F(StartToLink, LinksSaysHelloFeedsPingsAnswersAndStopsCleanly) {
    // The owner configures the server the documented way, then starts the machine trusting the
    // server's own authority.
    auto set = norvo({"config", "set", "server", server.url()});
    ASSERT_EQ(set.status, 0) << set.err;

    struct stat saved {};

    ASSERT_EQ(::stat((owner.config() / "machine.json").c_str(), &saved), 0);
    EXPECT_EQ(saved.st_uid, owner.uid()) << "the owner's own file";
    auto version = norvo({"--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    auto key = norvo({"key"});
    ASSERT_EQ(key.status, 0) << key.err;
    std::string const machine_key = key.out.substr(0, key.out.find('\n'));

    auto& machine = start({.program = norvo_e2e::program("norvo"),
                           .args = {"run", "--ca-file", ca_file.string()},
                           .label = "norvo-run"});
    link = server.accept();
    ASSERT_TRUE(link) << "no link came";
    EXPECT_TRUE(link->signature_verifies());
    EXPECT_EQ(link->request()["x-norvo-key"], machine_key);
    EXPECT_EQ(link->request()["sec-websocket-protocol"], "norvo.v1");

    // Hello, checked on its own text: the header, the fields in their order, each by its rule.
    auto first = link->read();
    ASSERT_TRUE(first);
    auto const* hello_text = std::get_if<std::string>(&first->frame);
    ASSERT_TRUE(hello_text) << "the first message is not text";
    auto hello_json = json::parse(*hello_text).as_object();

    std::vector<std::string> expected_order{"v",    "epoch", "t",    "machine",
                                            "name", "os",    "arch", "program"};
    for (char const* k : {"features", "tools"}) {
        if (hello_json.contains(k)) {
            expected_order.emplace_back(k);
        }
    }
    for (char const* k : {"box_key", "box_sig", "commit", "dirty", "unpaired_risks", "metrics"}) {
        if (hello_json.contains(k) || std::string_view(k) != "dirty") {
            expected_order.emplace_back(k);
        }
    }
    if (hello_json.contains("kind")) {
        expected_order.emplace_back("kind");
    }
    EXPECT_EQ(keys_of(hello_json), expected_order) << *hello_text;

    EXPECT_EQ(at(hello_json, "v"), "1");
    EXPECT_EQ(at(hello_json, "epoch"), "0");
    EXPECT_FALSE(hello_json.contains("id"));
    EXPECT_EQ(at(hello_json, "t"), json_string("hello"));
    EXPECT_EQ(at(hello_json, "machine"), json_string(machine_key));
    EXPECT_EQ(machine_key.size(), 43u);
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(at(hello_json, "name"), json_string(uts.nodename))
        << "no name configured: the host name";
    EXPECT_EQ(at(hello_json, "os"), json_string("linux"));
    EXPECT_EQ(at(hello_json, "arch"), json_string(uts.machine));
    // `norvo --version`: "norvo <version> <commit>[-modified] <date> (<profile>)".
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(version.out, shown,
                                  std::regex("^norvo ([0-9.]+) ([0-9a-f]{12})(-modified)? ")))
        << version.out;
    EXPECT_EQ(at(hello_json, "program"), json_string(shown[1].str()));
    ASSERT_TRUE(hello_json.contains("commit")) << "a build from a checkout has its commit";
    EXPECT_EQ(at(hello_json, "commit"), json_string(shown[2].str())) << "the 12-digit commit";
    EXPECT_EQ(hello_json.contains("dirty"), shown[3].matched);
    if (hello_json.contains("dirty")) {
        EXPECT_EQ(at(hello_json, "dirty"), "true") << "dirty is written only when true";
    }
    // The default ceiling lets an unpaired caller read, so resource snapshots are offered; with
    // no exposures, link streams are not.
    ASSERT_TRUE(hello_json["unpaired_risks"].is_array());
    std::vector<std::string> unpaired;
    for (auto const& r : hello_json["unpaired_risks"].as_array()) {
        unpaired.emplace_back(r.as_string());
    }
    EXPECT_NE(std::find(unpaired.begin(), unpaired.end(), "read"), unpaired.end());
    EXPECT_EQ(at(hello_json, "features"), R"(["resource_snapshot_v1"])");
    // The risk words stand in the classes' fixed order.
    std::size_t last = 0;
    for (auto const& word : unpaired) {
        auto risk = norvo_wire::parse_risk(word);
        ASSERT_TRUE(risk) << word;
        EXPECT_GE(static_cast<std::size_t>(*risk), last) << *hello_text;
        last = static_cast<std::size_t>(*risk);
    }
    EXPECT_FALSE(hello_json.contains("exposures"));
    EXPECT_FALSE(hello_json.contains("install_code"));
    EXPECT_EQ(at(hello_json, "metrics"), "true");
    if (hello_json.contains("kind")) {
        static std::set<std::string> const kinds{"container", "vm", "laptop", "desktop", "server"};
        EXPECT_TRUE(kinds.contains(std::string(hello_json["kind"].as_string())));
    }
    // The box key is vouched for by the identity key.
    ASSERT_TRUE(hello_json["box_key"].is_string());
    ASSERT_TRUE(hello_json["box_sig"].is_string());
    EXPECT_TRUE(
        ed25519_verifies(machine_key, std::string(hello_json["box_sig"].as_string()),
                         "norvo.v1 box-key\n" + std::string(hello_json["box_key"].as_string())));
    // The tools: built-in ones, each named once, with a version; the file and command tools
    // the owner's default ceiling allows are there.
    ASSERT_TRUE(hello_json["tools"].is_array());
    std::set<std::string> tools;
    for (auto const& tool : hello_json["tools"].as_array()) {
        auto const& t = tool.as_object();
        EXPECT_EQ(at(t, "origin"), json_string("builtin")) << tool;
        EXPECT_FALSE(t.at("version").as_string().empty()) << tool;
        EXPECT_TRUE(tools.insert(std::string(t.at("name").as_string())).second) << tool;
    }
    for (char const* expected : {"fs_read", "fs_list", "exec_run", "sys_info", "proc_list"}) {
        EXPECT_TRUE(tools.contains(expected)) << expected << " not announced: " << *hello_text;
    }
    auto typed = norvo_wire::Envelope::from_json(*hello_text);
    ASSERT_TRUE(typed) << "hello does not read back";

    // Welcome; then the feed: the inventory with no tasks, then the pause flag.
    link->epoch = 41;
    ASSERT_TRUE(link->send(
        norvo_wire::Envelope{.epoch = 41, .body = norvo_wire::Welcome{.server = server.url()}}));
    auto const welcomed = std::chrono::steady_clock::now();
    auto feed = link->read();
    ASSERT_TRUE(feed);
    auto inventory = norvo_wire::Envelope::from_json(std::get<std::string>(feed->frame));
    ASSERT_TRUE(inventory);
    ASSERT_EQ(norvo_wire::variant_name(inventory->body), "Inventory");
    EXPECT_EQ(inventory->epoch, 41u);
    EXPECT_TRUE(std::get<norvo_wire::Inventory>(inventory->body).tasks.empty());
    auto paused = link->next("Paused");
    ASSERT_TRUE(paused);
    EXPECT_FALSE(std::get<norvo_wire::Paused>(paused->body).paused);

    // Calls are answered: a file read of the owner's file, and a tool that does not exist.
    auto const file = owner.write("notes.txt", "abc");
    auto const real = fs::canonical(file).string();
    auto read = link->call(7, {.tool = "fs_read",
                               .caller = {.author = "e2e"},
                               .grant = {"read"},
                               .payload = fmt::format(R"({{"path":"{}"}})", real)});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->payload,
              fmt::format(R"({{"ok":{{"data":"abc","encoding":"utf8","offset":0,"path":"{}",)"
                          R"("size":3,"truncated":false}}}})",
                          real));
    auto unknown = link->call(
        8,
        {.tool = "no_such_tool", .caller = {.author = "e2e"}, .grant = {"read"}, .payload = "{}"});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->outcome, "unknown_tool") << unknown->payload;

    // The server's ping is answered; the machine's own ping comes one period (15 s) after the
    // link came up (the fake server answers it).
    ASSERT_TRUE(link->send(norvo_wire::Envelope{.epoch = 41, .body = norvo_wire::Ping{}}));
    EXPECT_TRUE(link->next("Pong"));
    auto ping = link->next("Ping");
    ASSERT_TRUE(ping);
    EXPECT_GE(std::chrono::steady_clock::now() - welcomed, 14s);
    EXPECT_EQ(ping->epoch, 41u);

    // The control socket is up while the machine runs; a terminate stops it with a clean
    // close, exit status 0, and the socket removed.
    auto const socket = owner.config() / "control.sock";
    ASSERT_TRUE(norvo_e2e::wait_for_socket(socket));
    machine.signal(SIGTERM);
    EXPECT_EQ(link->wait_closed(), 1000);
    EXPECT_EQ(machine.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
