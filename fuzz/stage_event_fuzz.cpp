// The stage's readers over any machine event and page text: a pushed event becomes at most one
// stage message, and an open stage takes it, an audit line or a page call without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/stage/ask.hpp"
#include "app/stage/stage.hpp"
#include "app/stage/tests/fake_toolkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    norvo_app_stage::testing::FakeToolkit kit;
    std::vector<norvo_app_host::StageMsg> posted;
    norvo_app_stage::Seams seams;
    seams.toolkit = &kit;
    seams.post = [&](norvo_app_host::StageMsg m) { posted.push_back(std::move(m)); };
    seams.report = [](std::string_view, boost::json::value) {};
    norvo_app_stage::Stage stage(std::move(seams));
    stage.handle(norvo_app_host::stage_msg::Rehearse{});

    kit.windows.at(0)->on_message(std::string(text));
    boost::system::error_code ec;
    auto event = boost::json::parse(text, ec);
    if (!ec) {
        if (auto m = norvo_app_stage::ask::read_event(event)) {
            posted.push_back(std::move(*m));
        }
        stage.handle(norvo_app_host::stage_msg::AuditEvent{event});
    }
    for (auto& m : posted) {
        stage.handle(std::move(m));
    }
    return 0;
}
