/*
 * Holds the one table of tools and answers questions from it: the full specs, the short facts, one
 * tool by name, and a tool's risk. Each row pairs a pointer to static facts with a function that
 * builds the costly part, the schemas, on demand. all() and find() call that function, while
 * facts() and risk_of() stay with the pointers. Callers see the tools in table order, and
 * spec_json() turns a built spec into JSON.
 */
#include <map>

#include "tools/agent.hpp"
#include "tools/computer.hpp"
#include "tools/defs.hpp"
#include "tools/disk.hpp"
#include "tools/file_upload.hpp"
#include "tools/metrics.hpp"
#include "tools/stage.hpp"
#include "tools/tool_spec.hpp"

namespace norvo_tools {

namespace {

struct Entry {
    ToolFacts const* facts;
    // A plain function pointer: the macro's lambda captures nothing, so it converts to one and the
    // table needs no allocation.
    Spec (*build)();
};

// For example, (SysInfo, SysInfoOut) becomes &SysInfo::tool and a call of spec<SysInfo>("SysInfo",
// "SysInfoOut"). `Out` is used as text only, so the compiler does not check it against In::Output;
// a wrong name here would still build.
#define NORVO_TOOLS_ENTRY(In, Out)                    \
    Entry {                                           \
        &In::tool, [] { return spec<In>(#In, #Out); } \
    }

// Names are spelled without their namespaces: the schema titles are the record names.
using namespace agent;
using namespace computer;
using namespace defs;
using namespace disk;
using namespace file_upload;
using namespace metrics;
using namespace stage;

// A tool that has facts and records but no row here is unknown to each function below. Several
// tools may share one answer type, as the five upload tools do.
Entry const catalogue[] = {
    NORVO_TOOLS_ENTRY(SysInfo, SysInfoOut),
    NORVO_TOOLS_ENTRY(SysMetrics, SysMetricsOut),
    NORVO_TOOLS_ENTRY(FsList, FsListOut),
    NORVO_TOOLS_ENTRY(FsRead, FsReadOut),
    NORVO_TOOLS_ENTRY(ExecRun, ExecRunOut),
    NORVO_TOOLS_ENTRY(FsStat, FsStatOut),
    NORVO_TOOLS_ENTRY(FsSearch, FsSearchOut),
    NORVO_TOOLS_ENTRY(FsWrite, FsWriteOut),
    NORVO_TOOLS_ENTRY(FsUploadBegin, FsUploadOut),
    NORVO_TOOLS_ENTRY(FsUploadChunk, FsUploadOut),
    NORVO_TOOLS_ENTRY(FsUploadStatus, FsUploadOut),
    NORVO_TOOLS_ENTRY(FsUploadCommit, FsUploadOut),
    NORVO_TOOLS_ENTRY(FsUploadAbort, FsUploadOut),
    NORVO_TOOLS_ENTRY(FsEdit, FsEditOut),
    NORVO_TOOLS_ENTRY(FsDelete, FsDeleteOut),
    NORVO_TOOLS_ENTRY(ProcList, ProcListOut),
    NORVO_TOOLS_ENTRY(ProcKill, ProcKillOut),
    NORVO_TOOLS_ENTRY(TaskStart, TaskStartOut),
    NORVO_TOOLS_ENTRY(TaskOutput, TaskOutputOut),
    NORVO_TOOLS_ENTRY(TaskStop, TaskStopOut),
    NORVO_TOOLS_ENTRY(JournalSearch, JournalSearchOut),
    NORVO_TOOLS_ENTRY(ScreenInfo, ScreenInfoOut),
    NORVO_TOOLS_ENTRY(ScreenCapture, ScreenCaptureOut),
    NORVO_TOOLS_ENTRY(WindowList, WindowListOut),
    NORVO_TOOLS_ENTRY(UiSnapshot, UiSnapshotOut),
    NORVO_TOOLS_ENTRY(UiWait, UiWaitOut),
    NORVO_TOOLS_ENTRY(AppOpen, InputOut),
    NORVO_TOOLS_ENTRY(UiAct, InputOut),
    NORVO_TOOLS_ENTRY(PointerClick, InputOut),
    NORVO_TOOLS_ENTRY(PointerMove, InputOut),
    NORVO_TOOLS_ENTRY(PointerDrag, InputOut),
    NORVO_TOOLS_ENTRY(PointerScroll, InputOut),
    NORVO_TOOLS_ENTRY(KeyPress, InputOut),
    NORVO_TOOLS_ENTRY(TextType, InputOut),
    NORVO_TOOLS_ENTRY(ControlRelease, ControlReleaseOut),
    NORVO_TOOLS_ENTRY(AgentList, AgentListOut),
    NORVO_TOOLS_ENTRY(AgentPrompt, AgentPromptOut),
    NORVO_TOOLS_ENTRY(AgentSessions, AgentSessionsOut),
    NORVO_TOOLS_ENTRY(AgentCancel, AgentCancelOut),
    NORVO_TOOLS_ENTRY(DiskUsage, DiskUsageOut),
    NORVO_TOOLS_ENTRY(DiskClean, DiskCleanOut),
    NORVO_TOOLS_ENTRY(StageShow, StageShowOut),
};

#undef NORVO_TOOLS_ENTRY

}  // namespace

// Builds each schema anew on every call; use facts() where the schemas are not needed.
std::vector<Spec> all() {
    std::vector<Spec> out;
    out.reserve(std::size(catalogue));
    for (auto const& e : catalogue) {
        out.push_back(e.build());
    }
    return out;
}

std::vector<ToolFacts> facts() {
    std::vector<ToolFacts> out;
    out.reserve(std::size(catalogue));
    for (auto const& e : catalogue) {
        out.push_back(*e.facts);
    }
    return out;
}

// Names must match exactly, case included; an unknown one gives nullopt.
std::optional<Spec> find(std::string_view name) {
    // Building only the named tool's description gives the same value as building the whole list.
    for (auto const& e : catalogue) {
        if (e.facts->name == name) {
            return e.build();
        }
    }
    return std::nullopt;
}

std::optional<norvo_wire::Risk> risk_of(std::string_view name) {
    // Answered before the table is consulted, so this name needs no row in it.
    if (name == "capability_call") {
        return norvo_wire::Risk::Capability;
    }
    // From the facts alone: building every schema for the index made the first call wait.
    static std::map<std::string, norvo_wire::Risk, std::less<>> const risks = [] {
        // Runs once, on the first call that gets this far; later calls, from other threads too,
        // read the finished map.
        std::map<std::string, norvo_wire::Risk, std::less<>> table;
        for (auto const& f : facts()) {
            // emplace keeps the first of two equal names, the same row find() would return.
            table.emplace(std::string(f.name), f.risk);
        }
        return table;
    }();
    // std::less<> lets the lookup compare the string_view directly, without making a std::string.
    if (auto it = risks.find(name); it != risks.end()) {
        return it->second;
    }
    // An unknown tool has no risk level rather than a low one; the caller has to decide what that
    // means.
    return std::nullopt;
}

boost::json::value spec_json(Spec const& s) {
    boost::json::object o;
    // Boost.JSON objects keep insertion order, so these assignments also set the order of the
    // keys.
    o["name"] = s.name;
    o["title"] = s.title;
    o["description"] = s.description;
    o["version"] = s.version;
    o["input_schema"] = s.input_schema;
    o["output_schema"] = s.output_schema;
    o["timeout_secs"] = s.timeout_secs;
    o["flag"] = s.flag;
    // Written as its wire word, so the output does not depend on the enumerator's number.
    o["risk"] = norvo_wire::word(s.risk);
    return o;
}

}  // namespace norvo_tools
