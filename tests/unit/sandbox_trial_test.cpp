// Trials of commands with real overlays: a command's changes to the writable folders are kept
// aside, listed, and applied or discarded; the real files stay untouched until Apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "platform/sandbox.h"
#include "support/test_home.h"
#include "tools/sandbox_trial.h"

using namespace zarn;
using namespace zarn::test;
namespace fs = std::filesystem;

namespace {

// Sets up three temporary folders. Only work is writable; scratch receives the trial's kept-aside
// data, and the tests count what is left there. The seeded files give one file to edit, one to
// delete and one folder to remove.
struct TrialFixture {
    TempDir work, elsewhere, scratch;
    CommandSandbox sandbox;
    TrialFixture() {
        sandbox.level = "workspace";
        sandbox.policy.writable = {work.path().string()};
        std::ofstream(work.path() / "edit.txt") << "one\ntwo\nthree\n";
        std::ofstream(work.path() / "gone.txt") << "bye\n";
        fs::create_directories(work.path() / "old-folder");
        std::ofstream(work.path() / "old-folder" / "inside.txt") << "x";
    }
    // The command runs in the work folder. The scratch folder is passed last so that discard_trial
    // can be checked to empty it.
    Result<Trial> run(const std::string& command) const {
        return run_trial(command, work.path().string(), sandbox, {}, {scratch.path().string()});
    }
    // Returns "(missing)" when the read fails, so a comparison against the expected text fails
    // with a readable value.
    std::string read(const std::string& name) const {
        auto text = read_text_file(work.path() / name);
        return text ? *text : "(missing)";
    }
    // Counts only the top-level entries; zero after discard_trial means no trial data is left.
    size_t scratch_entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()));
    }
};

// One add, one edit, one file removal and one folder removal make four changes. Because "&&" stops
// at the first failure, seeing "done" proves every step ran.
const char* kChanges =
    "printf 'new\\n' > added.txt && sed -i 's/two/TWO/' edit.txt && rm gone.txt && rm -r old-folder && echo done";

// Linear search by full path string; returns nullptr when the trial lists no change for that path.
const TrialChange* find(const Trial& t, const fs::path& path) {
    for (const auto& c : t.changes)
        if (c.path == path.string()) return &c;
    return nullptr;
}

}  // namespace

TEST(SandboxTrial, ListsWhatACommandWouldChangeAndApplyMakesItReal) {
    // Skips the test, not fails it, on machines where trials cannot run, giving trial_available's
    // error as the reason.
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialFixture f;
    auto trial = f.run(kChanges);
    ASSERT_TRUE(trial) << trial.error();
    EXPECT_TRUE(trial->result.success) << trial->result.output;
    EXPECT_NE(trial->result.output.find("done"), std::string::npos);
    // The real folder is untouched.
    EXPECT_EQ(f.read("edit.txt"), "one\ntwo\nthree\n");
    EXPECT_TRUE(fs::exists(f.work.path() / "gone.txt"));
    EXPECT_FALSE(fs::exists(f.work.path() / "added.txt"));
    EXPECT_TRUE(fs::exists(f.work.path() / "old-folder" / "inside.txt"));

    // Four, not five: removing old-folder is listed once as a deleted folder, and inside.txt gets
    // no entry of its own.
    ASSERT_EQ(trial->changes.size(), 4u) << trial_changes_json(*trial).dump(2);
    const auto* added = find(*trial, f.work.path() / "added.txt");
    const auto* edited = find(*trial, f.work.path() / "edit.txt");
    const auto* gone = find(*trial, f.work.path() / "gone.txt");
    const auto* folder = find(*trial, f.work.path() / "old-folder");
    ASSERT_TRUE(added && edited && gone && folder) << trial_changes_json(*trial).dump(2);
    EXPECT_EQ(added->kind, TrialChange::Kind::Added);
    EXPECT_NE(added->diff.find("+new"), std::string::npos) << added->diff;
    EXPECT_EQ(edited->kind, TrialChange::Kind::Modified);
    EXPECT_NE(edited->diff.find("-two\n+TWO"), std::string::npos) << edited->diff;
    EXPECT_EQ(gone->kind, TrialChange::Kind::Deleted);
    EXPECT_EQ(folder->kind, TrialChange::Kind::Deleted);
    EXPECT_TRUE(folder->folder);

    auto applied = apply_trial(*trial);
    ASSERT_TRUE(applied) << applied.error();
    // Apply returns how many changes it wrote, here all four.
    EXPECT_EQ(*applied, 4u);
    EXPECT_EQ(f.read("edit.txt"), "one\nTWO\nthree\n");
    EXPECT_EQ(f.read("added.txt"), "new\n");
    EXPECT_FALSE(fs::exists(f.work.path() / "gone.txt"));
    EXPECT_FALSE(fs::exists(f.work.path() / "old-folder"));
    // Discarding after Apply is still needed to empty the scratch folder.
    discard_trial(*trial);
    EXPECT_EQ(f.scratch_entries(), 0u);
}

TEST(SandboxTrial, DiscardLeavesNothingBehindAndAStaleApplyIsRefused) {
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialFixture f;
    auto trial = f.run(kChanges);
    ASSERT_TRUE(trial) << trial.error();
    discard_trial(*trial);
    EXPECT_EQ(f.scratch_entries(), 0u);
    EXPECT_EQ(f.read("edit.txt"), "one\ntwo\nthree\n");
    EXPECT_FALSE(fs::exists(f.work.path() / "added.txt"));

    // The user edits a file the trial changed: Apply refuses and changes nothing at all.
    auto again = f.run(kChanges);
    ASSERT_TRUE(again) << again.error();
    // Appending to edit.txt after the trial makes the trial's view of that file stale.
    std::ofstream(f.work.path() / "edit.txt", std::ios::app) << "four\n";
    auto refused = apply_trial(*again);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("changed after the trial"), std::string::npos) << refused.error();
    // added.txt and gone.txt are changes to other files, yet they are untouched too, so the
    // staleness check refuses before any change is written.
    EXPECT_FALSE(fs::exists(f.work.path() / "added.txt"));
    EXPECT_TRUE(fs::exists(f.work.path() / "gone.txt"));
    discard_trial(*again);
    EXPECT_EQ(f.scratch_entries(), 0u);
}

// Outside the overlaid folders the sandbox still holds: a trial cannot touch anything real.
TEST(SandboxTrial, WritesOutsideTheWritableFoldersAreBlockedInATrial) {
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialFixture f;
    // The temporary folder holds the others here, so only the work folder is overlaid.
    const fs::path outside = fs::current_path() / ("trial-outside-" + std::to_string(getpid()));
    // The outside write fails with "Permission denied", and ";" lets the next steps run anyway.
    // touch creates one new file in work, and ls only reads.
    auto trial = f.run("printf x > " + outside.string() + "; touch inside.txt; ls -ld . > /dev/null");
    ASSERT_TRUE(trial) << trial.error();
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_NE(trial->result.output.find("Permission denied"), std::string::npos) << trial->result.output;
    ASSERT_EQ(trial->changes.size(), 1u);
    EXPECT_EQ(trial->changes[0].path, (f.work.path() / "inside.txt").string());
    discard_trial(*trial);
    // Removes the outside file in case the sandbox let it through, so a failed run leaves nothing
    // behind.
    fs::remove(outside);
}

// A command that only reads or rewrites a file with the same bytes changes nothing.
TEST(SandboxTrial, UnchangedCopiesAreNoChange) {
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialFixture f;
    // The copy is created and removed within the command, and edit.txt is rewritten with its own
    // bytes, so none of this counts as a change.
    auto trial = f.run("cat edit.txt > /dev/null && cp edit.txt copy && cat copy > edit.txt && rm copy");
    ASSERT_TRUE(trial) << trial.error();
    EXPECT_TRUE(trial->changes.empty()) << trial_changes_json(*trial).dump(2);
    discard_trial(*trial);
}
