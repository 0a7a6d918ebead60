// Runs the build step that records the build's values against throwaway git repositories.

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory. root_ doubles as HOME and as the ceiling of git's
// search, tree_ below it is the source directory handed to the build step, and output_ lies beside
// the tree, because a generated file inside it would be untracked and make a clean tree dirty.
class BuildValuesScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string_view(NORVO_GIT).empty()) {
            GTEST_SKIP() << "git is not installed";
        }
        std::string pattern = (fs::temp_directory_path() / "norvo-buildinfo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // mkdtemp has replaced the X's in place, so the pattern is copied only now. Until then
        // root_ is empty, which TearDown takes as nothing to remove after a skip.
        root_ = pattern;
        tree_ = root_ / "tree";
        fs::create_directory(tree_);
        output_ = root_ / "build_values.cpp";
    }

    void TearDown() override {
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    // Runs `command` in the tree with git kept away from the user's and the system's settings.
    void run(std::string const& command, std::string const& out = "/dev/null") {
        // The ceiling keeps git from finding a repository that happens to lie above the temporary
        // directory. Paths stand in single quotes for the shell; `command` is left bare so that it
        // can begin with variable assignments.
        auto line = "cd '" + tree_.string() + "' && HOME='" + root_.string() +
                    "' GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES='" + root_.string() + "' " +
                    command + " >'" + out + "' 2>/dev/null";
        int status = std::system(line.c_str());
        // A failed assertion returns from this function only; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    }

    void git(std::string const& args, std::string const& out = "/dev/null") {
        run(std::string("'") + NORVO_GIT + "' " + args, out);
    }

    void write(fs::path const& name, std::string const& text) {
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // closed before the next command reads the file.
        std::ofstream(tree_ / name) << text;
    }

    // A repository with one commit made at 01:30 on 2 December in UTC+3, which is still
    // 1 December in UTC.
    void commit_tree() {
        git("init -q");
        write("a.txt", "one\n");
        git("add a.txt");
        // The identity is given on the command line because HOME points at root_, where there is
        // no git configuration to supply one.
        run(std::string("GIT_AUTHOR_DATE=2026-12-02T01:30:00+0300 "
                        "GIT_COMMITTER_DATE=2026-12-02T01:30:00+0300 '") +
            NORVO_GIT + "' -c user.name=t -c user.email=t@t.example commit -q -m one");
    }

    std::string head() {
        auto out = root_ / "head";
        // The id goes through a file in root_, not in the tree, where it would count as an
        // untracked change for a later record().
        git("rev-parse HEAD", out.string());
        std::ifstream in(out);
        std::string id;
        in >> id;
        return id;
    }

    // Runs the step and returns what it wrote. The clock's zone is nine hours ahead of UTC, so a
    // date taken in local time shows.
    std::string record(std::string const& env = "") {
        // `env` lands in front of the program as a shell assignment, so SOURCE_DATE_EPOCH applies
        // to this one run and does not leak into the next.
        run("TZ=JST-9 " + env + " '" + NORVO_CMAKE_COMMAND + "' -DSOURCE_DIR='" + tree_.string() +
            "' -DOUTPUT='" + output_.string() + "' -DVERSION=9.8.7 -DPROFILE=release -DGIT='" +
            NORVO_GIT + "' -P '" + NORVO_BUILD_VALUES_SCRIPT + "'");
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The value written for `field`, without its quotes.
    static std::string value(std::string const& text, std::string const& field) {
        // The leading dot and the " = " tie the match to a designated initialiser, and the value
        // runs up to a comma at a line end. A missing field yields text such as "<no date>", which
        // makes the failed comparison readable.
        auto const key = "." + field + " = ";
        auto at = text.find(key);
        if (at == std::string::npos) {
            return "<no " + field + ">";
        }
        at += key.size();
        auto end = text.find(",\n", at);
        auto v = text.substr(at, end - at);
        // Only a value quoted at both ends is stripped; the bare word false comes back as written.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        return v;
    }

    fs::path root_;
    fs::path tree_;
    fs::path output_;
};

TEST_F(BuildValuesScript, RecordsTheCommitItsUtcDateAndACleanTree) {
    commit_tree();
    auto text = record();
    EXPECT_EQ(value(text, "commit"), head().substr(0, 12));
    EXPECT_EQ(value(text, "dirty"), "false");
    // 01:30 at +0300 is 22:30 UTC on the day before. In the step's own zone, UTC+9, it is 07:30 on
    // 2 December, so using either the committer's or the local zone would give 2026-12-02.
    EXPECT_EQ(value(text, "date"), "2026-12-01");
    EXPECT_EQ(value(text, "version"), "9.8.7");
    EXPECT_EQ(value(text, "profile"), "release");
}

TEST_F(BuildValuesScript, MarksATreeWithChangesAsDirty) {
    commit_tree();
    for (auto const& change : {"modified", "untracked"}) {
        SCOPED_TRACE(change);
        if (std::string_view(change) == "modified") {
            write("a.txt", "two\n");
        } else {
            // Restores the file changed in the first round, so that the untracked b.txt is the
            // only thing left that can make the tree dirty.
            git("checkout -q -- a.txt");
            write("b.txt", "new\n");
        }
        auto text = record();
        EXPECT_EQ(value(text, "dirty"), "true");
        EXPECT_EQ(value(text, "commit"), head().substr(0, 12));
    }
}

TEST_F(BuildValuesScript, OutsideVersionControlHasNoUsableCommit) {
    write("a.txt", "one\n");
    // 2025-12-01T00:00:00Z: a builder's fixed date is honoured when there is no commit.
    auto text = record("SOURCE_DATE_EPOCH=1764547200");
    EXPECT_EQ(value(text, "commit"), "unknown");
    EXPECT_EQ(value(text, "dirty"), "false");
    EXPECT_EQ(value(text, "date"), "2025-12-01");
}

TEST_F(BuildValuesScript, ATreeUnpackedInsideAnotherCheckoutHasNoCommit) {
    commit_tree();
    // The repository stays in the outer directory while run() and record() now work in its
    // subdirectory. The ceiling is further up, so git can still find the outer commit from here,
    // and the step has to notice that it does not belong to this tree.
    auto const outer = tree_;
    tree_ = outer / "unpacked";
    fs::create_directory(tree_);
    write("b.txt", "mine\n");
    auto text = record("SOURCE_DATE_EPOCH=1764547200");
    EXPECT_EQ(value(text, "commit"), "unknown");
    EXPECT_EQ(value(text, "dirty"), "false");
    EXPECT_EQ(value(text, "date"), "2025-12-01");
}

TEST_F(BuildValuesScript, LeavesTheFileAloneWhenNothingChanged) {
    commit_tree();
    auto first = record();
    // Age the file: a rewrite would give it a new modification time.
    struct timespec const old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, output_.c_str(), old, 0), 0);
    EXPECT_EQ(record(), first);

    struct stat st {};

    ASSERT_EQ(::stat(output_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);

    // Commit and date stay the same here; the dirty flag alone turns from false to true, and that
    // must be enough for a rewrite.
    write("a.txt", "two\n");
    EXPECT_NE(record(), first);
    ASSERT_EQ(::stat(output_.c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1000);
}

}  // namespace
