// The catalogue's constant data. Every list is a static array; the presets point into them.

#include "agent-catalog/preset.hpp"

namespace norvo_agent_catalog {

namespace {

using norvo_tools::agent::Protocol;
using norvo_tools::disk::DiskClass;

template <class T>
using Opt = std::optional<T>;

constexpr Texts none{};

constexpr PerSystem<Opt<Text>> everywhere(Text command) { return {command, command, command}; }

constexpr PerSystem<Opt<Text>> unix_only(Text command) { return {command, command, {}}; }

constexpr PerSystem<Texts> unix_roots(Texts roots) { return {roots, roots, none}; }

// claude-code

constexpr Text claude_programs[] = {"claude"};
constexpr Text claude_markers[] = {"/@anthropic-ai/claude-code/", "/.local/share/claude/",
                                   "/Caskroom/claude-code/"};
constexpr Text claude_unattended[] = {"--dangerously-skip-permissions"};
constexpr EnvOverride claude_overrides[] = {{"CLAUDE_CONFIG_DIR", "projects"}};
constexpr Text claude_roots[] = {"~/.claude/projects", "$XDG_CONFIG_HOME/claude/projects"};
constexpr Text jsonl_anywhere[] = {"**/*.jsonl"};
constexpr UsageSource claude_usage[] = {
    {"transcripts", "claude-code.transcript", claude_overrides, unix_roots(claude_roots),
     jsonl_anywhere, Format::json_lines},
};

constexpr Text c_debug[] = {"~/.claude/debug"};
constexpr Text c_shell[] = {"~/.claude/shell-snapshots"};
constexpr Text c_env[] = {"~/.claude/session-env"};
constexpr Text c_paste[] = {"~/.claude/paste-cache"};
constexpr Text c_todos[] = {"~/.claude/todos"};
constexpr Text c_statsig[] = {"~/.claude/statsig"};
constexpr Text c_plans[] = {"~/.claude/plans"};
constexpr Text c_node_cache[] = {"~/Library/Caches/claude-cli-nodejs"};
constexpr Text c_history_files[] = {"~/.claude/file-history"};
constexpr Text c_projects[] = {"~/.claude/projects"};
constexpr Text c_history[] = {"~/.claude/history.jsonl"};
constexpr Text c_settings[] = {"~/.claude/settings.json"};
constexpr Text c_credentials[] = {"~/.claude/.credentials.json"};
constexpr CleanItem claude_clean[] = {
    {{}, {}, unix_roots(c_debug), {}, DiskClass::cache},
    {7, {}, unix_roots(c_shell), {}, DiskClass::cache},
    {7, {}, unix_roots(c_env), {}, DiskClass::cache},
    {7, {}, unix_roots(c_paste), {}, DiskClass::cache},
    {{}, {}, unix_roots(c_todos), {}, DiskClass::cache},
    {{}, {}, unix_roots(c_statsig), {}, DiskClass::cache},
    {30, {}, unix_roots(c_plans), {}, DiskClass::cache},
    {{}, {}, {c_node_cache, none, none}, {}, DiskClass::cache},
    {30, {}, unix_roots(c_history_files), {}, DiskClass::feature},
    {30, 20, unix_roots(c_projects), "*.jsonl", DiskClass::feature},
    {{}, {}, unix_roots(c_history), {}, DiskClass::user_data},
    {{}, {}, unix_roots(c_settings), {}, DiskClass::user_data},
    {{}, {}, unix_roots(c_credentials), {}, DiskClass::secret},
};

constexpr Text claude_text_only[] = {"--tools", ""};
constexpr Text claude_read_only[] = {"--tools",           "Read,Glob,Grep",
                                     "--allowedTools",    "Read,Glob,Grep",
                                     "--disallowedTools", "Read(~/Library/Keychains/**)"};
constexpr Text claude_resume[] = {"--resume"};
constexpr Text claude_base[] = {
    "-p",           "--output-format",      "stream-json",       "--verbose", "--strict-mcp-config",
    "--mcp-config", R"({"mcpServers":{}})", "--setting-sources", "project"};
constexpr Text claude_hosts[] = {"api.anthropic.com", "console.anthropic.com"};
constexpr Text claude_writable[] = {"~/.claude/projects", "~/.claude/.oauth_refresh.lock",
                                    "~/.claude/.storage-write.lock"};
constexpr Text keychains[] = {"~/Library/Keychains"};

// codex

constexpr Text codex_programs[] = {"codex"};
constexpr Text codex_markers[] = {"/@openai/codex/", "/Caskroom/codex/", "/Cellar/codex/"};
constexpr Text codex_unattended[] = {"--dangerously-bypass-approvals-and-sandbox"};
constexpr EnvOverride codex_sessions_overrides[] = {{"CODEX_HOME", "sessions"}};
constexpr EnvOverride codex_archived_overrides[] = {{"CODEX_HOME", "archived_sessions"}};
constexpr Text codex_sessions_roots[] = {"~/.codex/sessions"};
constexpr Text codex_archived_roots[] = {"~/.codex/archived_sessions"};
constexpr Text rollouts_anywhere[] = {"**/rollout-*.jsonl"};
constexpr UsageSource codex_usage[] = {
    {"sessions", "codex.rollout", codex_sessions_overrides, unix_roots(codex_sessions_roots),
     rollouts_anywhere, Format::json_lines},
    {"archived", "codex.rollout", codex_archived_overrides, unix_roots(codex_archived_roots),
     rollouts_anywhere, Format::json_lines},
};

constexpr Text x_log[] = {"~/.codex/log"};
constexpr Text x_config[] = {"~/.codex/config.toml"};
constexpr Text x_auth[] = {"~/.codex/auth.json"};
constexpr CleanItem codex_clean[] = {
    {7, {}, unix_roots(x_log), {}, DiskClass::cache},
    {30, 20, unix_roots(codex_sessions_roots), "rollout-*.jsonl", DiskClass::feature},
    {30, {}, unix_roots(codex_archived_roots), "rollout-*.jsonl", DiskClass::feature},
    {{}, {}, unix_roots(x_config), {}, DiskClass::user_data},
    {{}, {}, unix_roots(x_auth), {}, DiskClass::secret},
};

constexpr Text codex_resume[] = {"resume"};
constexpr Text codex_base[] = {
    "exec", "--json",        "--skip-git-repo-check", "-c", R"(approval_policy="never")",
    "-c",   "mcp_servers={}"};
constexpr Text codex_tail[] = {"-"};
constexpr Text codex_hosts[] = {"chatgpt.com", "ab.chatgpt.com"};
// Its sessions and logs, not the whole folder: its config (read only) and any name it would
// make there beside these are what the owner's next, unsandboxed run obeys.
constexpr Text codex_writable[] = {"~/.codex/sessions", "~/.codex/log"};
constexpr Text codex_readable[] = {"~/Library/Keychains", "~/.codex/config.toml"};

// gemini-cli

constexpr Text gemini_programs[] = {"gemini"};
constexpr Text gemini_markers[] = {"/@google/gemini-cli/", "/Cellar/gemini-cli/"};
constexpr Text yolo[] = {"--yolo"};
constexpr Text gemini_roots[] = {"~/.gemini/tmp"};
constexpr Text gemini_globs[] = {"**/session-*.jsonl"};
constexpr UsageSource gemini_usage[] = {
    {"chats", "gemini-cli.chat", {}, unix_roots(gemini_roots), gemini_globs, Format::json_lines},
};
constexpr Text g_settings[] = {"~/.gemini/settings.json"};
constexpr Text g_creds[] = {"~/.gemini/oauth_creds.json"};
constexpr CleanItem gemini_clean[] = {
    {30, {}, unix_roots(gemini_roots), {}, DiskClass::feature},
    {{}, {}, unix_roots(g_settings), {}, DiskClass::user_data},
    {{}, {}, unix_roots(g_creds), {}, DiskClass::secret},
};

// opencode

constexpr Text opencode_programs[] = {"opencode"};
constexpr Text opencode_markers[] = {"/.opencode/bin/", "/opencode-ai/", "/Cellar/opencode/"};
constexpr EnvOverride opencode_overrides[] = {{"OPENCODE_DB", "", true}};
constexpr Text opencode_roots[] = {"~/.local/share/opencode"};
constexpr Text opencode_globs[] = {"**/opencode.db"};
constexpr UsageSource opencode_usage[] = {
    {"db", "opencode.db", opencode_overrides, unix_roots(opencode_roots), opencode_globs,
     Format::sqlite},
};
constexpr Text o_log[] = {"~/.local/share/opencode/log"};
constexpr Text o_cache[] = {"~/.cache/opencode"};
constexpr Text o_db[] = {"~/.local/share/opencode/opencode.db"};
constexpr CleanItem opencode_clean[] = {
    {7, {}, unix_roots(o_log), {}, DiskClass::cache},
    {{}, {}, unix_roots(o_cache), {}, DiskClass::cache},
    {{}, {}, unix_roots(o_db), {}, DiskClass::user_data},
};

// cursor

constexpr Text cursor_programs[] = {"cursor-agent", "agent"};
constexpr Text cursor_markers[] = {"/cursor-agent/"};
constexpr Text force[] = {"--force"};
constexpr Text cu_chats[] = {"~/.cursor/chats"};
constexpr CleanItem cursor_clean[] = {
    {{}, {}, unix_roots(cu_chats), {}, DiskClass::user_data},
};

// qwen-code

constexpr Text qwen_programs[] = {"qwen"};
constexpr Text qwen_markers[] = {"/@qwen-code/qwen-code/", "/Cellar/qwen-code/"};
constexpr EnvOverride qwen_overrides[] = {{"QWEN_RUNTIME_DIR", "projects"}};
constexpr Text qwen_roots[] = {"~/.qwen/projects"};
constexpr UsageSource qwen_usage[] = {
    {"chats", "qwen-code.chat", qwen_overrides, unix_roots(qwen_roots), jsonl_anywhere,
     Format::json_lines},
};

// cline

constexpr Text cline_programs[] = {"cline"};
constexpr Text cline_markers[] = {"/node_modules/cline/"};
constexpr Text cline_unattended[] = {"--auto-approve", "true"};
constexpr EnvOverride cline_overrides[] = {
    {"CLINE_SESSION_DATA_DIR", ""}, {"CLINE_DATA_DIR", "sessions"}, {"CLINE_DIR", "data/sessions"}};
constexpr Text cline_roots[] = {"~/.cline/data/sessions"};
constexpr Text cline_globs[] = {"**/*.messages.json"};
constexpr UsageSource cline_usage[] = {
    {"sessions", "cline.session", cline_overrides, unix_roots(cline_roots), cline_globs,
     Format::json_document},
};

// the presets without usage sources or clean items

constexpr Text copilot_programs[] = {"copilot"};
constexpr Text pi_programs[] = {"pi"};
constexpr Text goose_programs[] = {"goose"};
constexpr Text goose_roots[] = {"$XDG_DATA_HOME/goose/sessions"};
constexpr Text goose_globs[] = {"**/sessions.db"};
constexpr UsageSource goose_usage[] = {
    {"db", "goose.db", {}, unix_roots(goose_roots), goose_globs, Format::sqlite},
};
constexpr Text kilo_programs[] = {"kilo"};
constexpr Text kilo_markers[] = {"/@kilocode/cli/"};
constexpr Text amp_programs[] = {"amp"};
constexpr Text droid_programs[] = {"droid"};
constexpr Text kiro_programs[] = {"kiro-cli"};
constexpr Text crush_programs[] = {"crush"};
constexpr Text aider_programs[] = {"aider"};
constexpr Text kimi_programs[] = {"kimi"};
constexpr Text kimi_markers[] = {"/kimi-cli/"};
constexpr Text kimi_roots[] = {"~/.kimi/sessions"};
constexpr Text kimi_globs[] = {"**/wire.jsonl"};
constexpr UsageSource kimi_usage[] = {
    {"sessions", "kimi.wire", {}, unix_roots(kimi_roots), kimi_globs, Format::json_lines},
};

}  // namespace

constinit std::array<Preset, 17> const PRESETS{{
    {
        .id = "claude-code",
        .name = "Claude Code",
        .vendor = "anthropic",
        .runtime_id = "claude-code.local-pty",
        .homepage = "https://docs.anthropic.com/en/docs/claude-code",
        .install = everywhere("npm install -g @anthropic-ai/claude-code"),
        .programs = claude_programs,
        .markers = claude_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = claude_unattended,
        .usage = claude_usage,
        .clean = claude_clean,
        .worktrees = WorktreeSpec{"~/.claude.json", "projects", ".claude/worktrees", 3},
        .bridge =
            BridgeSpec{
                .text_only = Texts{claude_text_only},
                .read_only = Texts{claude_read_only},
                .resume = Texts{claude_resume},
                .base = claude_base,
                .tail = none,
                .egress_hosts = claude_hosts,
                .writable = claude_writable,
                .readable = keychains,
                .protocol = Protocol::headless_json,
                .dialect = 0,
                .login_keychain = true,
            },
        .mark = 0,
    },
    {
        .id = "codex",
        .name = "Codex",
        .vendor = "openai",
        .runtime_id = "codex.local-pty",
        .homepage = "https://developers.openai.com/codex/cli",
        .install = everywhere("npm install -g @openai/codex"),
        .programs = codex_programs,
        .markers = codex_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = codex_unattended,
        .usage = codex_usage,
        .clean = codex_clean,
        .worktrees = {},
        .bridge =
            BridgeSpec{
                .text_only = Texts{},
                .read_only = {},
                .resume = Texts{codex_resume},
                .base = codex_base,
                .tail = codex_tail,
                .egress_hosts = codex_hosts,
                .writable = codex_writable,
                .readable = codex_readable,
                .protocol = Protocol::headless_json,
                .dialect = 1,
                .login_keychain = false,
            },
        .mark = 1,
    },
    {
        .id = "gemini-cli",
        .name = "Gemini CLI",
        .vendor = "google",
        .runtime_id = "gemini-cli.local-pty",
        .homepage = "https://github.com/google-gemini/gemini-cli",
        .install = everywhere("npm install -g @google/gemini-cli"),
        .programs = gemini_programs,
        .markers = gemini_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = yolo,
        .usage = gemini_usage,
        .clean = gemini_clean,
        .worktrees = {},
        .bridge = {},
        .mark = 2,
    },
    {
        .id = "opencode",
        .name = "OpenCode",
        .vendor = "anomalyco",
        .runtime_id = "opencode.local-pty",
        .homepage = "https://opencode.ai/docs",
        .install = unix_only("curl -fsSL https://opencode.ai/install | bash"),
        .programs = opencode_programs,
        .markers = opencode_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = opencode_usage,
        .clean = opencode_clean,
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "cursor",
        .name = "Cursor CLI",
        .vendor = "cursor",
        .runtime_id = "cursor.local-pty",
        .homepage = "https://cursor.com/docs/cli/overview",
        .install = unix_only("curl https://cursor.com/install -fsS | bash"),
        .programs = cursor_programs,
        .markers = cursor_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = force,
        .usage = {},
        .clean = cursor_clean,
        .worktrees = {},
        .bridge = {},
        .mark = 3,
    },
    {
        .id = "copilot",
        .name = "GitHub Copilot CLI",
        .vendor = "github",
        .runtime_id = "copilot.local-pty",
        .homepage = "https://docs.github.com/en/copilot/how-tos/use-copilot-agents/use-copilot-cli",
        .install = everywhere("npm install -g @github/copilot"),
        .programs = copilot_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "qwen-code",
        .name = "Qwen Code",
        .vendor = "qwen",
        .runtime_id = "qwen-code.local-pty",
        .homepage = "https://github.com/QwenLM/qwen-code",
        .install = everywhere("npm install -g @qwen-code/qwen-code"),
        .programs = qwen_programs,
        .markers = qwen_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = yolo,
        .usage = qwen_usage,
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = 4,
    },
    {
        .id = "cline",
        .name = "Cline",
        .vendor = "cline",
        .runtime_id = "cline.local-pty",
        .homepage = "https://docs.cline.bot",
        .install = everywhere("npm install -g cline"),
        .programs = cline_programs,
        .markers = cline_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = cline_unattended,
        .usage = cline_usage,
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "pi",
        .name = "Pi",
        .vendor = "earendil-works",
        .runtime_id = "pi.local-pty",
        .homepage = "https://pi.dev",
        .install = unix_only("curl -fsSL https://pi.dev/install.sh | sh"),
        .programs = pi_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "goose",
        .name = "Goose",
        .vendor = "aaif",
        .runtime_id = "goose.local-pty",
        .homepage = "https://block.github.io/goose/docs",
        .install = unix_only(
            "curl -fsSL "
            "https://github.com/block/goose/releases/download/stable/download_cli.sh | bash"),
        .programs = goose_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = goose_usage,
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "kilo",
        .name = "Kilo",
        .vendor = "kilo",
        .runtime_id = "kilo.local-pty",
        .homepage = "https://kilo.ai/docs/cli",
        .install = everywhere("npm install -g @kilocode/cli"),
        .programs = kilo_programs,
        .markers = kilo_markers,
        .min_version = "1.0.0",
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "amp",
        .name = "Amp",
        .vendor = "amp",
        .runtime_id = "amp.local-pty",
        .homepage = "https://ampcode.com/manual",
        .install = unix_only("curl -fsSL https://ampcode.com/install.sh | bash"),
        .programs = amp_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "droid",
        .name = "Droid",
        .vendor = "factory",
        .runtime_id = "droid.local-pty",
        .homepage = "https://docs.factory.ai/cli",
        .install = unix_only("curl -fsSL https://app.factory.ai/cli | sh"),
        .programs = droid_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "kiro",
        .name = "Kiro CLI",
        .vendor = "aws",
        .runtime_id = "kiro.local-pty",
        .homepage = "https://kiro.dev/docs/cli",
        .install = unix_only("curl -fsSL https://cli.kiro.dev/install | bash"),
        .programs = kiro_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "crush",
        .name = "Crush",
        .vendor = "charm",
        .runtime_id = "crush.local-pty",
        .homepage = "https://github.com/charmbracelet/crush",
        .install = unix_only("brew install charmbracelet/tap/crush"),
        .programs = crush_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "aider",
        .name = "Aider",
        .vendor = "aider",
        .runtime_id = "aider.local-pty",
        .homepage = "https://aider.chat/docs",
        .install = unix_only("curl -LsSf https://aider.chat/install.sh | sh"),
        .programs = aider_programs,
        .markers = none,
        .min_version = {},
        .dock_args = none,
        .unattended_args = none,
        .usage = {},
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
    {
        .id = "kimi",
        .name = "Kimi Code",
        .vendor = "moonshot",
        .runtime_id = "kimi.local-pty",
        .homepage = "https://moonshotai.github.io/kimi-cli",
        .install = unix_only("curl -fsSL https://code.kimi.com/install.sh | bash"),
        .programs = kimi_programs,
        .markers = kimi_markers,
        .min_version = {},
        .dock_args = none,
        .unattended_args = yolo,
        .usage = kimi_usage,
        .clean = {},
        .worktrees = {},
        .bridge = {},
        .mark = {},
    },
}};

}  // namespace norvo_agent_catalog
