// Path helpers, folder creation and the removal functions on the test machine.
#include "job/core/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "job/tests/walk_checks.h"

using walk_checks::host_exists;
using walk_checks::host_mode;
using walk_checks::make_file;
using walk_checks::make_folder;
using walk_checks::make_link;
using walk_checks::make_undeletable;
using walk_checks::undeletable_exists;

namespace {

// The result, checked to be the thread's last error as well.
DWORD checked(DWORD result) {
    // The helpers under test must return the code and also leave it as the thread's last error, 0
    // included on success, so a caller may rely on either.
    EXPECT_EQ(GetLastError(), result);
    return result;
}

// A folder outside the removed trees whose contents must survive.
void lay_out_outside() {
    // Files at two depths, so a removal that followed a link into this folder shows as a missing
    // file, whether it stopped at the top or went down into inner.
    make_folder(L"C:\\outside");
    make_file(L"C:\\outside\\keep.txt", "keep");
    make_folder(L"C:\\outside\\inner");
    make_file(L"C:\\outside\\inner\\deep.txt", "deep");
}

// Reads through host paths rather than through the helpers under test, so the check does not
// depend on the code it checks; a removed or changed file fails the comparison.
void expect_outside_intact() {
    EXPECT_EQ(tovel::testing::read_host_file(walk_checks::host_of(L"C:\\outside\\keep.txt")),
              "keep");
    EXPECT_EQ(tovel::testing::read_host_file(walk_checks::host_of(L"C:\\outside\\inner\\deep.txt")),
              "deep");
}

// ASSERT here returns from this helper only; the calling test goes on with the failure recorded.
void make_read_only(const std::wstring& path) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

}  // namespace

// Runs of back-slashes count as one and trailing ones are dropped. The parent carries no trailing
// back-slash (C:\a gives C:). A root, a drive alone or a single name has no parent and gives
// empty, while a UNC path keeps server and share together.
TEST(JobFileHelpers, ParentFolder) {
    EXPECT_EQ(parentFolder(L"C:\\a\\b"), L"C:\\a");
    EXPECT_EQ(parentFolder(L"C:\\a\\b\\\\"), L"C:\\a");
    EXPECT_EQ(parentFolder(L"C:\\a\\\\\\b"), L"C:\\a");
    EXPECT_EQ(parentFolder(L"C:\\\\a\\\\b\\c"), L"C:\\a\\b");
    EXPECT_EQ(parentFolder(L"C:\\a"), L"C:");
    EXPECT_EQ(parentFolder(L"C:\\"), L"");
    EXPECT_EQ(parentFolder(L"C:"), L"");
    EXPECT_EQ(parentFolder(L"name"), L"");
    EXPECT_EQ(parentFolder(L"\\name"), L"");
    EXPECT_EQ(parentFolder(L"\\\\\\"), L"");
    EXPECT_EQ(parentFolder(L""), L"");
    EXPECT_EQ(parentFolder(L"\\\\server\\share\\x"), L"\\\\server\\share");
    EXPECT_EQ(parentFolder(L"a\\b"), L"a");
    EXPECT_EQ(parentFolder(L"C:\\Grüße\\日本\\😀"), L"C:\\Grüße\\日本");
}

TEST(JobFileHelpers, SplitAndCountComponents) {
    // Empty components from doubled, leading or trailing back-slashes are dropped; only the
    // back-slash separates, so x/y on the next line stays one component.
    EXPECT_EQ(splitPath(L"\\\\a\\\\b\\"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(splitPath(L"C:\\x/y\\z"), (std::vector<std::wstring>{L"C:", L"x/y", L"z"}));
    EXPECT_TRUE(splitPath(L"\\\\").empty());
    EXPECT_TRUE(splitPath(L"").empty());
    std::vector<std::wstring> a = {L"C:", L"a", L"b"}, b = {L"C:", L"a", L"c", L"d"};
    // The third argument caps the count: a and b share C: and a, giving 2, but a cap of 1 gives 1.
    EXPECT_EQ(countCommonComponents(a, b, 10), 2u);
    EXPECT_EQ(countCommonComponents(a, b, 1), 1u);
    EXPECT_EQ(countCommonComponents(a, a, 10), 3u);
    EXPECT_EQ(countCommonComponents(a, {L"c:"}, 10), 0u);  // exact, case included
    EXPECT_EQ(countCommonComponents(a, {}, 10), 0u);
}

TEST(JobFileHelpers, CommonBasePath) {
    EXPECT_EQ(commonBasePath({}), L"");
    // A file two levels below the root: its name dropped, then one more.
    EXPECT_EQ(commonBasePath({L"C:\\a\\f.txt"}), L"C:");
    // A folder ending in a back-slash and a file inside it: the folder's parent.
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\", L"C:\\a\\b\\f.txt"}), L"C:\\a");
    // Worked case: the two paths split into C:,a,b,x.txt and C:,a,c,y.txt, which share C: and a,
    // so the base is C:\a.
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\x.txt", L"C:\\a\\c\\y.txt"}), L"C:\\a");
    // Files of one folder: the base keeps that folder below it, as for one file.
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\x.txt", L"C:\\a\\b\\y.txt"}), L"C:\\a");
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\c\\", L"C:\\a\\b\\c\\d\\e"}), L"C:\\a\\b");
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\c/", L"C:\\a\\b\\c/\\d"}), L"C:\\a\\b");
    EXPECT_EQ(commonBasePath({L"C:\\a", L"D:\\b"}), L"");
    // Components compare with case, so A and a differ and only C: is common; paths on different
    // drives share nothing and give empty.
    EXPECT_EQ(commonBasePath({L"C:\\A\\x\\1", L"C:\\a\\x\\2"}), L"C:");
    EXPECT_EQ(commonBasePath({L"C:\\x"}), L"C:");
    EXPECT_EQ(commonBasePath({L"C:\\"}), L"C:");
    EXPECT_EQ(commonBasePath({L"file.txt"}), L"file.txt");
    EXPECT_EQ(commonBasePath({L""}), L"");
    // The first path, counted after its file name is dropped, is the shortest.
    EXPECT_EQ(commonBasePath({L"C:\\\\a\\\\\\b\\c.txt", L"C:\\a\\b\\d\\e.txt"}), L"C:\\a");
    // A shorter later path keeps the base one component above it.
    EXPECT_EQ(commonBasePath({L"C:\\a\\b\\c\\d.txt", L"C:\\a\\b"}), L"C:\\a");
}

TEST(JobFileHelpers, SnapshotPath) {
    const std::wstring shadow = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
    // The volume prefix, with or without its back-slash, is replaced by the shadow device path.
    // The result loses any trailing back-slash, and an empty volume or shadow returns the path
    // unchanged.
    EXPECT_EQ(snapshotPath(L"C:\\a\\b.txt", L"C:\\", shadow), shadow + L"\\a\\b.txt");
    EXPECT_EQ(snapshotPath(L"C:\\a\\b.txt", L"C:", shadow), shadow + L"\\a\\b.txt");
    EXPECT_EQ(snapshotPath(L"C:\\a\\dir\\", L"C:\\", shadow), shadow + L"\\a\\dir");
    EXPECT_EQ(snapshotPath(L"C:\\a", L"C:\\", shadow + L"\\"), shadow + L"\\a");
    EXPECT_EQ(snapshotPath(L"C:\\", L"C:\\", shadow), shadow);
    EXPECT_EQ(snapshotPath(L"C:\\a", L"", shadow), L"C:\\a");
    EXPECT_EQ(snapshotPath(L"C:\\a", L"C:\\", L""), L"C:\\a");
}

// Paths as the system compares them, and places within folders: drive letters without regard
// to case, names with it; "..", "." and separators as the system resolves them, never above a
// root; a relative path keeps what it cannot resolve.
TEST(JobFileHelpers, ComparablePathsAndPlacesWithin) {
    // Worked case: the drive letter is raised, / becomes \, the doubled separator collapses, . is
    // dropped and a/.. cancels, leaving C:\Walk\docs\b with no trailing back-slash.
    EXPECT_EQ(comparablePath(L"c:/Walk//docs/./a/../b/"), L"C:\\Walk\\docs\\b");
    EXPECT_EQ(comparablePath(L"c:"), L"C:\\");
    EXPECT_EQ(comparablePath(L"C:\\..\\..\\x"), L"C:\\x");
    // ".." climbs past the share but not above the server, which acts as the root of a UNC path.
    EXPECT_EQ(comparablePath(L"\\\\server\\share\\..\\..\\x"), L"\\\\server\\x");
    EXPECT_EQ(comparablePath(L"../a/./../../b"), L"..\\..\\b");
    EXPECT_EQ(comparableHolder(L"C:\\a") + L"|" + comparableHolder(L"C:\\"), L"C:\\|");
    EXPECT_EQ(comparableHolder(L"\\\\s\\x") + L"|" + comparableHolder(L"\\\\s"), L"\\\\s|");
    // Within means equal to the folder or below it by whole components: docs2 is not within docs,
    // and a drive letter's case is ignored but a name's is not.
    EXPECT_TRUE(pathWithin(L"c:\\Walk\\docs\\a", L"C:/Walk/docs/"));
    EXPECT_TRUE(pathWithin(L"C:\\Walk\\docs", L"c:\\Walk\\docs"));
    EXPECT_TRUE(pathWithin(L"C:\\x", L"C:\\"));
    EXPECT_FALSE(pathWithin(L"C:\\Walk\\docs2", L"C:\\Walk\\docs"));
    EXPECT_FALSE(pathWithin(L"C:\\walk\\docs", L"C:\\Walk"));
    EXPECT_FALSE(pathWithin(L"D:\\Walk", L"C:\\Walk"));
}

TEST(JobFileHelpers, ExistenceOfFilesAndFolders) {
    make_folder(L"C:\\d");
    make_file(L"C:\\d\\f");
    make_link(L"C:\\d", L"C:\\dirlink");
    make_link(L"C:\\d\\f", L"C:\\filelink");
    EXPECT_TRUE(fileExists(L"C:\\d\\f"));
    EXPECT_FALSE(dirExists(L"C:\\d\\f"));
    EXPECT_TRUE(dirExists(L"C:\\d"));
    EXPECT_FALSE(fileExists(L"C:\\d"));
    // Links are followed: a link to a folder counts as a folder, and a link to a file counts as a
    // file.
    EXPECT_TRUE(dirExists(L"C:\\dirlink"));
    EXPECT_TRUE(fileExists(std::wstring(L"C:\\filelink")));
    EXPECT_FALSE(fileExists(L"C:\\none"));
    EXPECT_FALSE(dirExists(L"C:\\none"));
    EXPECT_FALSE(dirExists(L""));  // not the current folder
    EXPECT_FALSE(fileExists(nullptr));
    EXPECT_FALSE(dirExists(nullptr));
}

TEST(JobFileHelpers, MkdirCreatesEveryMissingFolder) {
    // Returns 0 again when every folder already exists, so callers need no existence check first.
    EXPECT_EQ(checked(mkdir_p(L"C:\\a\\b\\c")), 0u);
    EXPECT_TRUE(dirExists(L"C:\\a\\b\\c"));
    EXPECT_EQ(checked(mkdir_p(L"C:\\a\\b\\c")), 0u);  // all there already
    EXPECT_EQ(checked(mkdir_p(L"C:\\a\\\\x\\\\\\y\\")), 0u);
    EXPECT_TRUE(dirExists(L"C:\\a\\x\\y"));
    EXPECT_EQ(checked(mkdir_p(L"C:\\Grüße\\日本")), 0u);
    EXPECT_TRUE(walk_checks::host_exists(L"C:\\Grüße\\日本"));
    // A null or empty path is refused with ERROR_INVALID_PARAMETER before anything is made.
    EXPECT_EQ(checked(mkdir_p(nullptr)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(checked(mkdir_p(L"")), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(JobFileHelpers, MkdirStopsAtFilesAndFollowsFolderLinks) {
    make_file(L"C:\\file");
    // A file in the way gives ERROR_FILE_EXISTS, whether it stands inside the path or is its last
    // component.
    EXPECT_EQ(checked(mkdir_p(L"C:\\file\\sub")), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(checked(mkdir_p(L"C:\\file")), static_cast<DWORD>(ERROR_FILE_EXISTS));
    make_folder(L"C:\\real");
    make_link(L"C:\\real", L"C:\\via");
    // The folder link in the path is followed, so the new folder lands inside the link's target.
    EXPECT_EQ(checked(mkdir_p(L"C:\\via\\new")), 0u);
    EXPECT_TRUE(dirExists(L"C:\\real\\new"));
    EXPECT_EQ(checked(mkdir_p(L"Q:\\a")), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(JobFileHelpers, MkdirNeverCreatesTheFirstComponentAfterLeadingBackSlashes) {
    // "\ProgramData" exists on drive C; the folders below it are made.
    EXPECT_EQ(checked(mkdir_p(L"\\ProgramData\\new\\deep")), 0u);
    EXPECT_TRUE(dirExists(L"C:\\ProgramData\\new\\deep"));
    // A first component that does not exist is not made: the next one fails.
    EXPECT_EQ(checked(mkdir_p(L"\\nothere\\x")), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(host_exists(L"C:\\nothere"));
    // A server name is passed over; its share must exist (no share here).
    EXPECT_EQ(checked(mkdir_p(L"\\\\server\\share\\dir")), static_cast<DWORD>(ERROR_BAD_NETPATH));
    // A bare server name returns 0 with nothing to make, and no folder of that name appears on
    // drive C.
    EXPECT_EQ(checked(mkdir_p(L"\\\\server")), 0u);
    EXPECT_FALSE(host_exists(L"C:\\server"));
}

TEST(JobRemoval, RmfileDeletesReadOnlyFiles) {
    make_file(L"C:\\ro.txt");
    make_read_only(L"C:\\ro.txt");
    EXPECT_EQ(checked(rmfile_f(L"C:\\ro.txt")), 0u);
    EXPECT_FALSE(host_exists(L"C:\\ro.txt"));
    // A second call tells a missing file (ERROR_FILE_NOT_FOUND) apart from a missing parent on the
    // next line (ERROR_PATH_NOT_FOUND).
    EXPECT_EQ(checked(rmfile_f(L"C:\\ro.txt")), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(checked(rmfile_f(L"C:\\no\\ro.txt")), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(checked(rmfile_f(L"")), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(checked(rmfile_f(nullptr)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(JobRemoval, RmfileOfAFolderFailsAndKeepsIt) {
    make_folder(L"C:\\dir");
    ASSERT_EQ(::chmod(walk_checks::host_of(L"C:\\dir").c_str(), 0750), 0);
    // A folder is refused with ERROR_ACCESS_DENIED, and the mode check below shows the refusal
    // leaves its permissions as set.
    EXPECT_EQ(checked(rmfile_f(L"C:\\dir")), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(dirExists(L"C:\\dir"));
    EXPECT_EQ(host_mode(L"C:\\dir"), 0750u);
}

TEST(JobRemoval, RmfileOfALinkRemovesTheLinkOnly) {
    lay_out_outside();
    make_link(L"C:\\outside\\keep.txt", L"C:\\link");
    // The target is made read-only first, so clearing attributes through the link would show as a
    // changed mode.
    ASSERT_EQ(::chmod(walk_checks::host_of(L"C:\\outside\\keep.txt").c_str(), 0444), 0);
    EXPECT_EQ(checked(rmfile_f(L"C:\\link")), 0u);
    EXPECT_FALSE(host_exists(L"C:\\link"));
    EXPECT_EQ(host_mode(L"C:\\outside\\keep.txt"), 0444u);  // the target's permissions too
    expect_outside_intact();
}

TEST(JobRemoval, RmrfRemovesAReadOnlyTreeWithoutFollowingLinks) {
    lay_out_outside();
    make_folder(L"C:\\t");
    make_file(L"C:\\t\\a.txt");
    make_folder(L"C:\\t\\sub");
    make_file(L"C:\\t\\sub\\Grüße 😀.txt");
    make_folder(L"C:\\t\\sub\\empty");
    make_read_only(L"C:\\t\\a.txt");
    make_read_only(L"C:\\t\\sub\\Grüße 😀.txt");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\t\\sub", FILE_ATTRIBUTE_READONLY));
    make_link(L"C:\\outside", L"C:\\t\\sub\\to_outside");
    make_link(L"C:\\outside\\keep.txt", L"C:\\t\\file_link");
    // A dangling link made straight on the host: its target does not exist, so the entry can only
    // be removed as itself.
    ASSERT_EQ(::symlink("/nonexistent", walk_checks::host_of(L"C:\\t\\dangling").c_str()), 0);
    // One call removes read-only files, a read-only folder and three links and returns 0; the
    // outside tree reached by two of the links stays whole.
    EXPECT_EQ(checked(rm_rf(L"C:\\t", FALSE)), 0u);
    EXPECT_FALSE(host_exists(L"C:\\t"));
    expect_outside_intact();
}

TEST(JobRemoval, RmrfOfALinkToAFolderRemovesTheLink) {
    lay_out_outside();
    make_link(L"C:\\outside", L"C:\\link");
    // Both rm_rf and rmdir_rf, given a link to a folder, take away the link and leave the folder
    // it names with its files.
    EXPECT_EQ(checked(rm_rf(L"C:\\link", TRUE)), 0u);
    EXPECT_FALSE(host_exists(L"C:\\link"));
    expect_outside_intact();
    make_link(L"C:\\outside", L"C:\\link2");
    EXPECT_EQ(checked(rmdir_rf(L"C:\\link2", 0xFFFFFFFFu, FALSE)), 0u);
    EXPECT_FALSE(host_exists(L"C:\\link2"));
    expect_outside_intact();
}

TEST(JobRemoval, RmrfOfFilesAndMissingPaths) {
    make_file(L"C:\\f.txt");
    EXPECT_EQ(checked(rm_rf(L"C:\\f.txt", FALSE)), 0u);
    EXPECT_FALSE(host_exists(L"C:\\f.txt"));
    // A missing file and a missing parent give different codes here too, and an empty or null path
    // is refused as a parameter.
    EXPECT_EQ(checked(rm_rf(L"C:\\f.txt", FALSE)), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(checked(rm_rf(L"C:\\x\\y", TRUE)), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(checked(rm_rf(L"", TRUE)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(checked(rm_rf(nullptr, TRUE)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(JobRemoval, RmdirArguments) {
    // Unlike rm_rf, rmdir_rf answers a null, empty or missing path alike with
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(checked(rmdir_rf(nullptr, 0xFFFFFFFFu, FALSE)),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(checked(rmdir_rf(L"", 0xFFFFFFFFu, FALSE)), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(checked(rmdir_rf(L"C:\\missing", 0xFFFFFFFFu, FALSE)),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    make_folder(L"C:\\e");
    EXPECT_EQ(checked(rmdir_rf(L"C:\\e\\", 0xFFFFFFFFu, FALSE)), 0u);
    EXPECT_FALSE(host_exists(L"C:\\e"));
}

TEST(JobRemoval, RmdirMaskSelectsTheEntries) {
    // Both calls below pass TRUE and go on past what they leave behind, ending with
    // ERROR_DIR_NOT_EMPTY for the folders still holding entries.
    make_folder(L"C:\\m");
    make_file(L"C:\\m\\file");
    make_folder(L"C:\\m\\sub");
    make_file(L"C:\\m\\sub\\inner");
    // Only folders: the files stay, so the folders cannot go.
    EXPECT_EQ(checked(rmdir_rf(L"C:\\m", FILE_ATTRIBUTE_DIRECTORY, TRUE)),
              static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(host_exists(L"C:\\m\\file"));
    EXPECT_TRUE(host_exists(L"C:\\m\\sub\\inner"));
    // Only files (archive): the sub-folder is passed over, its file kept.
    EXPECT_EQ(checked(rmdir_rf(L"C:\\m", FILE_ATTRIBUTE_ARCHIVE, TRUE)),
              static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(host_exists(L"C:\\m\\file"));
    EXPECT_TRUE(host_exists(L"C:\\m\\sub\\inner"));
}

TEST(JobRemoval, RmdirStopsAtTheFirstFailureWithoutContinue) {
    make_folder(L"C:\\s");
    make_file(L"C:\\s\\a.txt");  // listed before the undeletable "lock\ed"
    make_undeletable(L"C:\\s");
    make_file(L"C:\\s\\z.txt");  // listed after it
    ASSERT_EQ(::chmod(walk_checks::host_of(L"C:\\s").c_str(), 0750), 0);
    // Without continue the call stops at the undeletable entry and returns 1: a.txt, listed before
    // it, is gone, while z.txt, listed after it, stays.
    EXPECT_EQ(checked(rmdir_rf(L"C:\\s", 0xFFFFFFFFu, FALSE)), 1u);
    EXPECT_FALSE(host_exists(L"C:\\s\\a.txt"));
    EXPECT_TRUE(undeletable_exists(L"C:\\s"));
    EXPECT_TRUE(host_exists(L"C:\\s\\z.txt"));
    EXPECT_EQ(host_mode(L"C:\\s"), 0750u);  // the folder that stays keeps its attributes
}

TEST(JobRemoval, RmdirPassesTheSubFoldersCodeUp) {
    make_folder(L"C:\\p");
    make_folder(L"C:\\p\\child");
    make_undeletable(L"C:\\p\\child");
    make_file(L"C:\\p\\later.txt");
    // The child's failure ends the walk of the parent too: 1 comes back up, and later.txt, listed
    // after the child, is never reached; rm_rf reports the same.
    EXPECT_EQ(checked(rmdir_rf(L"C:\\p", 0xFFFFFFFFu, FALSE)), 1u);
    EXPECT_TRUE(host_exists(L"C:\\p\\later.txt"));
    EXPECT_EQ(checked(rm_rf(L"C:\\p", FALSE)), 1u);
}

TEST(JobRemoval, RmdirGoesOnWithContinue) {
    make_folder(L"C:\\c");
    make_folder(L"C:\\c\\child");
    make_undeletable(L"C:\\c\\child");
    make_file(L"C:\\c\\child\\other.txt");
    make_file(L"C:\\c\\later.txt");
    // With continue, every removable entry goes, including a file inside the failing child, and
    // the result is ERROR_DIR_NOT_EMPTY for the folders that could not go.
    EXPECT_EQ(checked(rmdir_rf(L"C:\\c", 0xFFFFFFFFu, TRUE)),
              static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(host_exists(L"C:\\c\\child\\other.txt"));
    EXPECT_FALSE(host_exists(L"C:\\c\\later.txt"));
    EXPECT_TRUE(undeletable_exists(L"C:\\c\\child"));
}

TEST(JobRemoval, RmdirEmptiesAVolumeRootButKeepsIt) {
    walk_checks::host_of(L"C:\\");  // lays out the machine
    ASSERT_EQ(::mkdir((tovel::testing::machine_root() + "/drives/d").c_str(), 0755), 0);
    make_file(L"D:\\f.txt");
    // The root is emptied but never removed, so the call reports ERROR_ACCESS_DENIED even though
    // its file went.
    EXPECT_EQ(checked(rmdir_rf(L"D:\\", 0xFFFFFFFFu, FALSE)),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(host_exists(L"D:\\f.txt"));
    EXPECT_TRUE(dirExists(L"D:\\"));
}
