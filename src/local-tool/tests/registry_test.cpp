/*
 * Follows a tool from its JSON manifest on disk to an approved entry in the registry. Manifests
 * are parsed and loaded from a temporary folder, the files a tool depends on are hashed, and a
 * keyed lock ties the definition and those hashes to an approval. Most tests take these steps in
 * that order, since hashing needs a loaded tool and the lock check needs the tool, its hashes and
 * the key together. Many refusals are compared by their full message, so rewording an error means
 * changing the expectation here too.
 */
#include "local-tool/registry.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "local-tool/pin.hpp"

namespace norvo_local_tool {
namespace {

using norvo_base::testing::TempDir;

// Names the loader treats as built in. "Read" in the first test is still refused for its capital
// letter and not through this set, because the entry here is lowercase.
std::set<std::string> const reserved{"bash", "ls", "read"};

// Fills all 32 bytes with one number, so a test gets a second, different key by passing another
// number, as the lock test does with 7 and 8.
LockKeyPtr key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> k{};
    k.fill(b);
    return std::make_shared<LockKey const>(k);
}

// `tools` is pasted unescaped between the array brackets: it is either empty or a run of JSON
// objects that the caller has already joined with commas. The id is derived from the alias, so "a"
// gives "m-a".
std::string manifest(std::string_view alias, std::string_view tools) {
    return fmt::format(
        R"({{"schema_version":1,"id":"m-{}","alias":"{}","kind":"local","tools":[{}]}})", alias,
        alias, tools);
}

std::string tool(std::string_view name, std::string_view argv, std::string_view more = "") {
    return fmt::format(
        R"({{"name":"{}","description":"d","risk":"read","transport":{{"kind":"process","argv":{}}}{}}})",
        name, argv, more);
}

// Every instance has its own temporary folder with an empty "capabilities" inside. The "home"
// folder passed to the loader is never created, so loading must not depend on it existing.
struct Folder {
    Folder() { std::filesystem::create_directories(dir.path() / "capabilities"); }

    // Reads the disk anew at each call, so a test may rewrite a manifest between two loads and
    // compare the results.
    tool::Loaded load() {
        auto const caps = dir / "capabilities";
        auto const home = dir / "home";
        return tool::load_dir({caps, home, reserved});
    }

    TempDir dir;
};

TEST(LoadDir, RefusesWithTheReasonAndKeepsTheRest) {
    Folder f;
    // A relative program is looked up in the folder named after the alias, so "run" in
    // weather.json means capabilities/weather/run.
    f.dir.write("capabilities/weather/run", "#!/bin/true\n");
    // Ten tools in one manifest, of which only the first is acceptable. Each of the others breaks
    // one rule, which shows that a refused tool does not take its neighbours down with it.
    f.dir.write(
        "capabilities/weather.json",
        manifest("weather",
                 tool("forecast", R"(["run"])") + "," + tool("Read", R"(["run"])") + "," +
                     tool("ls", R"(["run"])") + "," + tool("sh_tool", R"(["/bin/bash","x"])") +
                     "," + tool("agent_tool", R"(["/opt/x/claude"])") + "," +
                     tool("code", R"(["/usr/local/bin/report","-c"])") + "," +
                     tool("ph", R"(["run","{x}"])") + "," + tool("up", R"(["../run.sh"])") + "," +
                     tool("slow", R"(["run"])", R"(,"timeout_secs":601)") + "," +
                     tool("forecast", R"(["run"])")));
    // The name differs from weather.json only in the case of one letter, so this test needs a file
    // system that tells the two apart. The alias does not match the file's own name, which refuses
    // the whole file.
    f.dir.write("capabilities/Weather.json", manifest("weather", ""));
    // A file without the .json ending is passed over: it appears neither among the tools nor among
    // the refusals.
    f.dir.write("capabilities/notes.txt", "x");
    // Tool names must be unique across manifests too. weather.json is taken first, so its
    // "forecast" stays and this one is refused.
    f.dir.write("capabilities/zz.json", manifest("zz", tool("forecast", R"(["/x"])")));
    // The text is 30 characters long, and the expected error gives column 30: the unknown key is
    // reported at the closing brace, not where the key stands.
    f.dir.write("capabilities/bad.json", R"({"schema_version":1,"extra":1})");
    auto loaded = f.load();
    ASSERT_EQ(loaded.tools.size(), 1u);
    EXPECT_EQ(loaded.tools[0].name, "forecast");
    EXPECT_EQ(loaded.tools[0].program, f.dir / "capabilities/weather/run");
    std::vector<std::string> got;
    // Flattens a refusal to "file tool message". One that concerns the whole file names no tool
    // and shows "*" instead.
    for (auto const& r : loaded.refused) {
        got.push_back(r.file.filename().string() + " " + r.tool.value_or("*") + " " +
                      r.error.message());
    }
    auto const bad = (f.dir / "capabilities/bad.json").string();
    // The comparison fixes the order as well: files by the byte order of their names, which puts
    // "Weather.json" before "bad.json", then tools in the order their manifest lists them.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Weather.json * the alias \"weather\" must be the file's own name "
                       "(\"Weather\") and a valid name",
                       "bad.json * " + bad +
                           " is not a manifest: unknown field `extra`, expected one of "
                           "`schema_version`, `id`, `alias`, `kind`, `tools` at line 1 column 30",
                       "weather.json Read \"Read\": a name is a lowercase letter, then lowercase "
                       "letters, digits or _, at most 64",
                       "weather.json ls \"ls\" is a built-in tool's name",
                       "weather.json sh_tool sh_tool: \"/bin/bash\" runs text as a command; write "
                       "the script to a file and run that",
                       "weather.json agent_tool agent_tool: \"/opt/x/claude\" is an AI agent "
                       "program; ask it with agent_prompt instead",
                       "weather.json code code: \"-c\" runs its argument as code; write the code "
                       "to a file and run that",
                       "weather.json ph ph: \"{x}\" looks like an argument placeholder, which is "
                       "not supported yet; pass arguments in the JSON on stdin",
                       "weather.json up up: \"../run.sh\" must be absolute, or a plain path "
                       "inside the tool's folder (no ..)",
                       "weather.json slow slow: timeout_secs must be between 1 and 600",
                       "weather.json forecast \"forecast\" is declared twice",
                       "zz.json forecast \"forecast\" is declared twice",
                   }));
}

TEST(LoadDir, DefaultInputSchemaAndAnOutsideReference) {
    Folder f;
    f.dir.write(
        "capabilities/a.json",
        manifest("a",
                 tool("one", R"(["/x"])") + "," +
                     tool("two", R"(["/x"])", R"(,"input":{"type":"object","$ref":"other.json"})") +
                     "," + tool("three", R"(["/x"])", R"(,"input":{"type":["object"]})")));
    auto loaded = f.load();
    ASSERT_EQ(loaded.tools.size(), 1u);
    // The first tool states no input, so it gets a schema that accepts an object without any
    // properties. The canonical text has its keys sorted and no spaces, which is why it can be
    // compared as a string.
    EXPECT_EQ(canon::to_string(loaded.tools[0].input),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    ASSERT_EQ(loaded.refused.size(), 2u);
    // The schema also has a valid "type", so the reference alone causes this refusal.
    EXPECT_EQ(loaded.refused[0].error.message(),
              "two: the input schema: $ref \"other.json\" points outside the schema; only "
              "\"#...\" is allowed");
    // The list ["object"] would mean the same to a JSON Schema validator, yet it is refused: the
    // loader wants the plain string "object".
    EXPECT_EQ(loaded.refused[1].error.message(),
              "three: the input schema: must say \"type\": \"object\": the arguments are one "
              "JSON object");
}

// Program arguments, folders and environment entries are passed to the system as strings that end
// at the first zero byte, and an environment name ends at its first "=". Such texts would arrive
// cut short or split elsewhere, so they are refused at load.
TEST(LoadDir, TextsThatCannotReachAProgramAreRefused) {
    struct Case {
        // Either the argv array alone or, when it begins with "{", the whole transport object.
        std::string argv;
        std::string more;
        std::string want;
    };

    std::vector<Case> const cases{
        {R"(["/x","a\u0000b"])", "", R"(t: "a\0b" cannot be passed to a program)"},
        {R"({"kind":"process","argv":["/x"],"cwd":"/tmp\u0000"})", "",
         R"(t: "/tmp\0" cannot be passed to a program)"},
        {R"({"kind":"process","argv":["/x"],"env":{"A=B":"1"}})", "",
         R"(t: "A=B" cannot be passed to a program)"},
        {R"({"kind":"process","argv":["/x"],"env":{"":"1"}})", "",
         R"(t: "" cannot be passed to a program)"},
        {R"({"kind":"process","argv":["/x"],"env":{"A":"\u0000"}})", "",
         R"(t: "\0" cannot be passed to a program)"},
        {R"(["/x"])", R"(,"pin":["/p\u0000"])", R"(t: "/p\0" cannot be passed to a program)"},
        {R"([])", "", "t: argv is empty"},
    };
    for (auto const& c : cases) {
        Folder f;
        // Rows that set "cwd" or "env" need a transport of their own, because tool() writes a
        // fixed one and puts its extra text after it.
        auto body =
            c.argv.starts_with("{")
                ? fmt::format(R"({{"name":"t","description":"d","risk":"read","transport":{}{}}})",
                              c.argv, c.more)
                : tool("t", c.argv, c.more);
        f.dir.write("capabilities/a.json", manifest("a", body));
        auto loaded = f.load();
        ASSERT_EQ(loaded.refused.size(), 1u) << c.argv;
        EXPECT_EQ(loaded.refused[0].error.message(), c.want);
    }
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing. Code that took
// either of these for an ordinary file could hang here rather than fail.
TEST(LoadDir, SpecialFilesAreNotReadAsManifestsOrPins) {
    Folder f;
    auto fifo = f.dir / "capabilities/b.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pinned = f.dir / "pinned.fifo";
    ASSERT_EQ(::mkfifo(pinned.c_str(), 0600), 0);
    f.dir.write("capabilities/a/run", "#!/bin/true\n");
    f.dir.write(
        "capabilities/a.json",
        manifest("a", tool("t", R"(["run"])", fmt::format(R"(,"pin":["{}"])", pinned.string()))));
    auto loaded = f.load();
    // The FIFO with a manifest's name is skipped without a refusal, and the pinned one does not
    // stop the tool from loading either. It only comes to light when the pins are hashed.
    EXPECT_TRUE(loaded.refused.empty());
    ASSERT_EQ(loaded.tools.size(), 1u);
    auto pins = pin::hash(loaded.tools[0]);
    ASSERT_FALSE(pins);
    // Pins are reported by real path, so the expected text resolves the path too; the temporary
    // folder may itself lie behind a link.
    EXPECT_EQ(pins.error().message(), fmt::format("reading {}: not a regular file",
                                                  std::filesystem::canonical(pinned).string()));
}

// The hash covers what a manifest says and not how it is written. Otherwise reformatting a file
// would void its approval.
TEST(Definition, SpacingOrderAndDefaultsDoNotChangeTheHash) {
    Folder f;
    f.dir.write("capabilities/a.json", manifest("a", tool("one", R"(["/x", "y"])")));
    auto first = f.load().tools.at(0).hash;
    // The same tool with keys reordered, line breaks added and timeout_secs written out as 30. The
    // equal hash shows that the default is filled in before hashing.
    f.dir.write("capabilities/a.json",
                R"({"tools":[{"risk":"read","timeout_secs":30,"transport":{"argv":["/x","y"],
                   "kind":"process"},"description":"d","name":"one"}],"kind":"local",
                   "alias":"a","id":"m-a","schema_version":1})");
    EXPECT_EQ(f.load().tools.at(0).hash, first);
    // One changed argument, "y" to "z", is enough for another hash.
    f.dir.write("capabilities/a.json", manifest("a", tool("one", R"(["/x", "z"])")));
    EXPECT_NE(f.load().tools.at(0).hash, first);
}

TEST(Lock, ApprovalHoldsUntilSomethingChanges) {
    Folder f;
    auto script = f.dir.write("capabilities/a/run", "one");
    f.dir.write("capabilities/a.json", manifest("a", tool("one", R"(["run"])")));
    auto key = key_of(7);
    auto t = f.load().tools.at(0);
    auto pins = *pin::hash(t);
    // The single pin is the script itself: the program is pinned without being named under "pin".
    ASSERT_EQ(pins.size(), 1u);
    lock::Lock lock;
    // check() returns an empty optional when the approval holds and otherwise the reason it does
    // not. An empty lock has no entry for the tool, which gives this reason.
    EXPECT_EQ(lock.check(t, pins, *key)->message(), "not approved yet");
    lock.approve(t, pins, *key);
    EXPECT_EQ(lock.check(t, pins, *key), std::nullopt);

    // The lock reads back from its canonical text.
    auto back = lock::Lock::from_slice(lock.to_vec());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, lock);

    // The approval was made with the key of sevens, so the same lock, tool and pins fail under the
    // key of eights.
    EXPECT_EQ(lock.check(t, pins, *key_of(8))->message(),
              "the approval does not verify: the lock was edited outside norvo");
    // The letter case of the stored MAC does not matter: an upper-cased copy still verifies.
    auto upper = lock;
    for (auto& c : upper.entries["one"].mac) {
        c = static_cast<char>(std::toupper(c));
    }
    EXPECT_EQ(upper.check(t, pins, *key), std::nullopt);
    // The alias is covered by the MAC, so changing it in the entry breaks verification although
    // the tool and its pins are the same.
    auto edited = lock;
    edited.entries["one"].alias = "b";
    EXPECT_EQ(edited.check(t, pins, *key)->kind, lock::ChangedKind::does_not_verify);
    edited = lock;
    // A MAC one character short is a failed verification like any other, not an error of another
    // kind.
    edited.entries["one"].mac.pop_back();
    EXPECT_EQ(edited.check(t, pins, *key)->kind, lock::ChangedKind::does_not_verify);

    // One flipped bit stands for an edited manifest. The entry itself is untouched and still
    // verifies, so the answer names the definition and not the lock.
    auto changed_tool = t;
    changed_tool.hash[0] ^= 1;
    EXPECT_EQ(lock.check(changed_tool, pins, *key)->message(),
              "the definition changed since it was approved");

    // Only the script's contents change, so the tool loaded earlier is reused and just its pins
    // are hashed again.
    f.dir.write("capabilities/a/run", "two");
    auto real = std::filesystem::canonical(script).string();
    EXPECT_EQ(lock.check(t, *pin::hash(t), *key)->message(),
              real + " changed since it was approved");

    // The result tells whether there was an entry to remove, so a second removal gives false.
    EXPECT_TRUE(lock.remove("one"));
    EXPECT_FALSE(lock.remove("one"));
    EXPECT_EQ(lock.to_vec(), R"({"entries":{},"schema_version":1})");
}

TEST(Lock, RefusesUnknownAndMissingKeys) {
    auto r = lock::Lock::from_slice(R"({"schema_version":1,"entries":{},"x":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "unknown field `x`, expected `schema_version` or `entries` at line 1 column 39");
    // The entry has only its "manifest", and "alias" is the first missing key to be reported. Only
    // the start of the text is compared, leaving its position open.
    r = lock::Lock::from_slice(R"({"schema_version":1,"entries":{"a":{"manifest":"m"}}})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("missing field `alias`")) << r.error().message();
}

TEST(Pins, FollowArgumentsAndFoldersByRealPath) {
    Folder f;
    f.dir.write("capabilities/a/run", "x");
    f.dir.write("capabilities/a/script.py", "y");
    f.dir.write("data/one", "1");
    f.dir.write("data/sub/two", "2");
    // A link to a file that the walk also meets directly. Both resolve to data/one, which must be
    // listed once.
    std::filesystem::create_symlink(f.dir / "data/one", f.dir / "data/link");
    // A link to a folder is walked by its real path, and a link back up ends the walk.
    f.dir.write("elsewhere/three", "3");
    std::filesystem::create_directory_symlink(f.dir / "elsewhere", f.dir / "data/sub/away");
    std::filesystem::create_directory_symlink(f.dir / "data", f.dir / "data/sub/up");
    // Of the arguments, "script.py" is pinned because it names a file in the tool's folder.
    // "--fast" and "missing.py" name none there and are ignored without an error.
    f.dir.write("capabilities/a.json",
                manifest("a", tool("one", R"(["run","script.py","--fast","missing.py"])",
                                   R"(,"pin":[")" + (f.dir / "data").string() + R"("])")));
    auto t = f.load().tools.at(0);
    auto pins = pin::hash(t);
    ASSERT_TRUE(pins) << pins.error().message();
    std::vector<std::string> names;
    // Pins are keyed by real path, so the temporary folder must be resolved too before the paths
    // can be made relative to it.
    for (auto const& [path, digest] : *pins) {
        names.push_back(path.lexically_relative(std::filesystem::canonical(f.dir.path())).string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"capabilities/a/run", "capabilities/a/script.py",
                                               "data/one", "data/sub/two", "elsewhere/three"}));

    // A path listed under "pin" has to exist, unlike an argument, which may be any text. A missing
    // one fails the whole hash instead of being left out.
    t.pin.push_back(f.dir / "nowhere");
    auto missing = pin::hash(t);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), (f.dir / "nowhere").string() + " does not exist");
}

// The second argument is the user id the service is taken to run as. For an ordinary user such as
// 1000, a program that only the system may change needs no pin, so the result is empty and not an
// error.
TEST(Pins, SystemProgramsArePinnedNowhere) {
    LocalTool t{.program = "/bin/sh"};
    auto pins = pin::hash(t, 1000);
    ASSERT_TRUE(pins);
    EXPECT_TRUE(pins->empty());
}

// Run as root, root's own files are the service's: a tool kept in a private folder of root's
// is pinned like any other, and so is a system program.
TEST(Pins, AServiceRunAsRootPinsRootsFilesToo) {
    // /bin/sh is often a link to another shell, and pins are keyed by the file it leads to.
    auto const sh = std::filesystem::canonical("/bin/sh");
    EXPECT_TRUE(pin::protected_by_system(sh, 1000));
    EXPECT_FALSE(pin::protected_by_system(sh, 0));
    LocalTool t{.program = "/bin/sh"};
    auto pins = pin::hash(t, 0);
    ASSERT_TRUE(pins) << pins.error().message();
    EXPECT_EQ(pins->size(), 1u);
    EXPECT_TRUE(pins->contains(sh));
    // Without a user id the hash goes by the process's own, so the two results can be compared
    // only when the test itself runs as root.
    if (::geteuid() == 0) {
        EXPECT_EQ(*pin::hash(t), *pins);
    }
}

// A digest kept for a file stands for its contents only while every part of its status that
// a write or a replacement moves is as it was.
TEST(Digests, AKeptDigestHoldsWhileTheFilesStatusDoes) {
    struct Case {
        std::string_view what;
        // Alters the copy of the status that the digest is stored under. The file on disk stays as
        // it is.
        std::function<void(struct stat&)> differ;
        bool kept;
    };

    // Each row after the first changes one field only, so a field left out of the comparison makes
    // exactly its own row fail. Flipping the lowest bit always gives a different value and keeps
    // the nanoseconds below one second.
    std::vector<Case> const cases{
        {"unchanged", [](struct stat&) {}, true},
        {"another device", [](struct stat& st) { st.st_dev ^= 1; }, false},
        {"another file", [](struct stat& st) { st.st_ino ^= 1; }, false},
        {"another size", [](struct stat& st) { st.st_size += 1; }, false},
        {"modified", [](struct stat& st) { st.st_mtim.tv_nsec ^= 1; }, false},
        {"changed", [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const program = std::filesystem::canonical(dir.write("run", "#!/bin/true\n"));
        LocalTool t{.program = program};
        // The true digest, read with no store of kept digests, to compare with below. User id 0
        // makes sure the file is pinned whoever owns it.
        auto const read = pin::hash(t, 0);
        ASSERT_TRUE(read) << read.error().message();

        struct stat st {};

        ASSERT_EQ(::stat(program.c_str(), &st), 0);
        c.differ(st);
        // A digest the file does not really have. Finding it in the pins proves that the kept
        // value was used, and finding the true one proves that the file was read.
        canon::Digest marker{};
        marker.fill(0xab);
        pin::Digests digests;
        // As if read ten seconds after its last change.
        digests.keep(program, st, marker, {st.st_ctim.tv_sec + 10, 0});
        auto pins = pin::hash(t, 0, &digests);
        ASSERT_TRUE(pins) << pins.error().message();
        EXPECT_EQ(pins->at(program), c.kept ? marker : read->at(program));
    }
}

// A file changed shortly before its read may change again within the same tick of the
// kernel's clock, leaving its times as they were: its digest is not kept.
TEST(Digests, AFileChangedJustBeforeItsReadIsNotKept) {
    // Whole seconds from the file's last change to its read.
    struct Case {
        time_t read_after;
        bool kept;
    };

    // The limit lies between two and three seconds: a file changed at 100.5 and read at 102.5 is
    // not kept, while one read at 103.5 is.
    for (auto const c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.read_after);
        TempDir dir;
        auto const program = std::filesystem::canonical(dir.write("run", "x"));

        struct stat st {};

        ASSERT_EQ(::stat(program.c_str(), &st), 0);
        pin::Digests digests;
        digests.keep(program, st, canon::Digest{},
                     {st.st_ctim.tv_sec + c.read_after, st.st_ctim.tv_nsec});
        // The lookup uses the very status the digest was offered with, so an empty result can only
        // mean that keep() declined it.
        EXPECT_EQ(digests.find(program, st).has_value(), c.kept);
    }

    // A system program, unchanged since it was installed, is kept once read.
    auto const sh = std::filesystem::canonical("/bin/sh");
    // User id 0 is needed here, since for another user the system program would not be pinned and
    // nothing would be read or kept.
    pin::Digests digests;
    auto pins = pin::hash(LocalTool{.program = "/bin/sh"}, 0, &digests);
    ASSERT_TRUE(pins) << pins.error().message();

    struct stat st {};

    ASSERT_EQ(::stat(sh.c_str(), &st), 0);
    EXPECT_EQ(digests.find(sh, st), pins->at(sh));
}

TEST(Registry, StatesFollowTheLock) {
    Folder f;
    f.dir.write("capabilities/a/run", "x");
    f.dir.write("capabilities/a.json",
                manifest("a", tool("good", R"(["run"])") + "," + tool("gone", R"(["nothere"])")));
    auto key = key_of(1);
    auto caps = f.dir / "capabilities";
    auto home = f.dir / "home";
    tool::LoadContext ctx{caps, home, reserved};
    auto r = registry::Registry::load(ctx, {}, key);
    ASSERT_EQ(r.slots().size(), 2u);
    EXPECT_EQ(registry::word(r.slots().at("good").state), "changed");
    EXPECT_EQ(std::get<lock::Changed>(r.slots().at("good").state).message(), "not approved yet");
    EXPECT_EQ(registry::word(r.slots().at("gone").state), "broken");

    lock::Lock lock;
    // A reference into the registry's slots. It must not be used after `r` is assigned again
    // below, which replaces those slots.
    auto const& good = r.slots().at("good").tool;
    lock.approve(good, *pin::hash(good), *key);
    // A state is worked out at load, so the approval shows only after loading again with the new
    // lock.
    r = registry::Registry::load(ctx, lock, key);
    EXPECT_EQ(registry::word(r.slots().at("good").state), "ready");
}

}  // namespace
}  // namespace norvo_local_tool

namespace norvo_local_tool::manifest {
namespace {

// A manifest may also be written as arrays, with values in field order and no names. Every
// position must then be filled, with null for an absent optional field, so the tool's array has
// all ten elements.
TEST(Manifest, ArrayFormsReadAsTheirObjects) {
    auto object = Manifest::read(
        R"({"schema_version":1,"id":"i","alias":"a","kind":"local","tools":[{"name":"t",
            "description":"d","risk":"exec","transport":{"kind":"process","argv":["/x"]}}]})");
    auto array = Manifest::read(
        R"([1,"i","a","local",[["t","d","exec",["process",["/x"],null,{}],null,null,null,null,
            null,[]]]])");
    ASSERT_TRUE(object) << object.error().message();
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(*object, *array);

    struct Row {
        char const* text;
        char const* error;
    };

    // Positions count to the last character read: "remote" ends at column 56 with its closing
    // quote, and the four-element array ends at column 19 with its bracket. The error for the
    // short tool array carries no position.
    for (auto const& row : std::vector<Row>{
             {R"([1,"i","a","local"])",
              "invalid length 4, expected struct Manifest with 5 elements at line 1 column 19"},
             {R"([1,"i","a","local",[["t"]]])",
              "invalid length 1, expected struct ToolDef with 10 elements"},
             {R"({"schema_version":1,"id":"i","alias":"a","kind":"remote","tools":[]})",
              "unknown variant `remote`, expected `local` at line 1 column 56"},
             {R"({"schema_version":1,"id":"i","alias":"a","kind":"local","tools":[{"name":"t",)"
              R"("description":"d","risk":"exec","transport":{"kind":"pipe"}}]})",
              "unknown variant `pipe`, expected `process` at line 1 column 135"},
             {R"({"schema_version":1,"id":"i","alias":"a","kind":"local","tools":[{"name":"t",)"
              R"("description":"d","risk":"exec","transport":{"argv":[]}}]})",
              "missing field `kind` at line 1 column 132"},
         }) {
        SCOPED_TRACE(row.text);
        auto r = Manifest::read(row.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.error);
    }
}

}  // namespace
}  // namespace norvo_local_tool::manifest
