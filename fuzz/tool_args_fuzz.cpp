// The first byte picks one of the 42 tool input readers (or the ceiling file, or a tool error);
// the rest is the argument text. No text may crash a reader, every refusal of arguments must
// name its place, and every record read must write out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/agent.hpp"
#include "tools/computer.hpp"
#include "tools/defs.hpp"
#include "tools/disk.hpp"
#include "tools/file_upload.hpp"
#include "tools/gate.hpp"
#include "tools/metrics.hpp"
#include "tools/outcome.hpp"
#include "tools/read_args.hpp"
#include "tools/stage.hpp"
#include "tools/tool_error.hpp"

namespace {

using namespace norvo_tools;

template <class R>
void read_one(std::string_view text) {
    auto r = read_args<R>(text);
    if (r) {
        (void)to_value(*r);
        return;
    }
    if (r.error().line == 0 ||
        !r.error().message().ends_with(" column " + std::to_string(r.error().column))) {
        std::abort();
    }
}

using Reader = void (*)(std::string_view);

Reader const readers[] = {
    read_one<defs::SysInfo>,
    read_one<metrics::SysMetrics>,
    read_one<defs::FsList>,
    read_one<defs::FsRead>,
    read_one<defs::ExecRun>,
    read_one<defs::FsStat>,
    read_one<defs::FsSearch>,
    read_one<defs::FsWrite>,
    read_one<file_upload::FsUploadBegin>,
    read_one<file_upload::FsUploadChunk>,
    read_one<file_upload::FsUploadStatus>,
    read_one<file_upload::FsUploadCommit>,
    read_one<file_upload::FsUploadAbort>,
    read_one<defs::FsEdit>,
    read_one<defs::FsDelete>,
    read_one<defs::ProcList>,
    read_one<defs::ProcKill>,
    read_one<defs::TaskStart>,
    read_one<defs::TaskOutput>,
    read_one<defs::TaskStop>,
    read_one<defs::JournalSearch>,
    read_one<computer::ScreenInfo>,
    read_one<computer::ScreenCapture>,
    read_one<computer::WindowList>,
    read_one<computer::UiSnapshot>,
    read_one<computer::UiWait>,
    read_one<computer::AppOpen>,
    read_one<computer::UiAct>,
    read_one<computer::PointerClick>,
    read_one<computer::PointerMove>,
    read_one<computer::PointerDrag>,
    read_one<computer::PointerScroll>,
    read_one<computer::KeyPress>,
    read_one<computer::TextType>,
    read_one<computer::ControlRelease>,
    read_one<agent::AgentList>,
    read_one<agent::AgentPrompt>,
    read_one<agent::AgentSessions>,
    read_one<agent::AgentCancel>,
    read_one<disk::DiskUsage>,
    read_one<disk::DiskClean>,
    read_one<stage::StageShow>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::size_t pick = data[0] % (std::size(readers) + 2);
    if (pick < std::size(readers)) {
        readers[pick](text);
    } else if (pick == std::size(readers)) {
        auto f = gate::CeilingFile::read(text);
        if (f) {
            (void)gate::Ceiling::from(*f).limit(false);
        } else {
            (void)f.error().message();
        }
    } else {
        auto e = read_tool_error(text);
        if (e) {
            (void)Outcome::error(*e).bytes();
        }
    }
    return 0;
}
