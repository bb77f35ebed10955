// The filesystem browser through the agent run in the console, with curl: the drives, a
// folder's entries, creating, renaming and deleting folders, and the folders it never removes.
#include "portvane/tests/console_agent.h"
//
#include <unistd.h>

#include <filesystem>

#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::read_host_file;
using tovel::testing::write_host_file;

// Drive z: is a scratch folder of the test's machine (not the host's "/"), so that a deletion
// that got through would remove only that.
class FilesystemConsole : public ConsoleHandlers {
protected:
    // Makes drive c a plain folder and drive z a link to a scratch folder that holds "inside". The
    // remove comes first because create_directory_symlink throws when the link already exists, so
    // a second run in the same root would fail without it.
    void prepareMachine() override {
        std::string root = tovel::testing::machine_root();
        scratch_ = root + "/scratch";
        std::filesystem::create_directories(scratch_ + "/inside");
        std::filesystem::create_directories(root + "/drives/c");
        std::filesystem::remove(root + "/drives/z");
        std::filesystem::create_directory_symlink(scratch_, root + "/drives/z");
    }
    // The names of a JSON array of objects under key, sorted, joined by ",".
    static std::string names(const std::string& json, const std::string& key) {
        // Entries that lack key are skipped. So with "dir" only folders are named, and with "file"
        // only files. A listing of folder "a" and file "five.txt" gives "a" and "five.txt".
        return python_with_input("import json, sys\nprint(','.join(sorted(e['" + key +
                                     "'] for e in json.load(sys.stdin) if '" + key +
                                     "' in e)), end='')",
                                 json);
    }
    // The real folder behind drive z. The end of the test checks it directly, to show that nothing
    // sent to Z: moved into it or removed it.
    std::string scratch_;
};

TEST_F(FilesystemConsole, WalkCreateRenameAndDelete) {
    // Without the session, each method gets 401, even with a body and a well-formed drive path.
    for (const char* method : {"GET", "POST", "DELETE"})
        EXPECT_EQ(askWithout(method, "/filesystem/C:/", "{}").status, 401) << method;

    WebReply drives = ask("GET", "/filesystem");
    ASSERT_EQ(drives.status, 200);
    // Both drives from prepareMachine are listed, in lower case with a colon.
    EXPECT_EQ(names(drives.body, "vol"), "c:,z:");
    // The first drive reports type "fixed" and total >= free > 0, and has no "label" key. Python
    // prints this as "fixed True False".
    EXPECT_EQ(python_with_input("import json, sys\nd = json.load(sys.stdin)[0]\n"
                                "print(d['type'], d['total'] >= d['free'] > 0, 'label' in d)",
                                drives.body),
              "fixed True False\n");
    EXPECT_EQ(names(ask("GET", "/filesystem/").body, "vol"), "c:,z:");

    // Nested folders are made in one request. The repeat on the next step shows that an existing
    // path is still a 200.
    EXPECT_EQ(ask("POST", "/filesystem", R"({"path": "C:/t/a/b"})").status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(agent_->host("C:/t/a/b")));
    EXPECT_EQ(ask("POST", "/filesystem", R"({"path": "C:/t/a/b"})").status, 200);
    // A relative path is refused with 403, while a missing "path" key or a body that is not an
    // object is a 400.
    EXPECT_EQ(ask("POST", "/filesystem", R"({"path": "t/x"})").status, 403);
    EXPECT_EQ(ask("POST", "/filesystem", R"({"folder": "C:/t"})").status, 400);
    EXPECT_EQ(ask("POST", "/filesystem", R"(["C:/t"])").status, 400);
    write_host_file(agent_->host("C:/t/five.txt"), "12345");

    WebReply listing = ask("GET", "/filesystem/C:/t");
    ASSERT_EQ(listing.status, 200);
    // Sorting by str puts the folder entry first. It has only dir and mtime, while the file has
    // size 5 from "12345", and each mtime matches "YYYY-MM-DD hh:mm:ss".
    EXPECT_EQ(
        python_with_input("import json, sys, re\nfor e in sorted(json.load(sys.stdin), key=str):\n"
                          "    print(sorted(e), e.get('size'), bool(re.fullmatch("
                          "r'\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d', e['mtime'])))",
                          listing.body),
        "['dir', 'mtime'] None True\n['file', 'mtime', 'size'] 5 True\n");
    EXPECT_EQ(names(listing.body, "dir") + "|" + names(listing.body, "file"), "a|five.txt");
    EXPECT_EQ(ask("GET", "/filesystem/C:/t/a/b").body, "[]");
    WebReply missing = ask("GET", "/filesystem/C:/t/none");
    EXPECT_EQ(missing.status, 404);
    // Python prints the reason plus a newline, so "\n" alone would mean an empty reason.
    EXPECT_NE(
        python_with_input("import json, sys\nprint(json.load(sys.stdin)['reason'])", missing.body),
        "\n");
    // A path without a drive is a 404 on GET, where POST gives 403.
    EXPECT_EQ(ask("GET", "/filesystem/t").status, 404);

    // Renames: onto an existing folder, across drives and from a missing path are refused.
    EXPECT_EQ(ask("POST", "/filesystem/C:/t/a", R"({"path": "C:/t/c"})").status, 200);
    std::filesystem::create_directories(agent_->host("C:/t/d/keep"));
    // The refusal leaves both folders whole: c keeps b, and d keeps keep.
    EXPECT_EQ(ask("POST", "/filesystem/C:/t/c", R"({"path": "C:/t/d"})").status, 403);
    EXPECT_TRUE(std::filesystem::is_directory(agent_->host("C:/t/c/b")));
    EXPECT_TRUE(std::filesystem::is_directory(agent_->host("C:/t/d/keep")));
    // A move from C: to Z: is refused, the file keeps its bytes, and nothing reaches the scratch
    // folder.
    EXPECT_EQ(ask("POST", "/filesystem/C:/t/five.txt", R"({"path": "Z:/five.txt"})").status, 403);
    EXPECT_EQ(read_host_file(agent_->host("C:/t/five.txt")), "12345");
    EXPECT_FALSE(std::filesystem::exists(scratch_ + "/five.txt"));
    EXPECT_EQ(ask("POST", "/filesystem/C:/t/none", R"({"path": "C:/t/e"})").status, 403);
    EXPECT_EQ(ask("POST", "/filesystem/C:/t/c", R"({"path": "e"})").status, 403);

    // A deletion removes a link inside, not what it points to.
    write_host_file(agent_->host("C:/outside.txt"), "kept");
    // The link points outside the folder being deleted. After the deletion its target must still
    // read "kept".
    ASSERT_EQ(
        ::symlink(agent_->host("C:/outside.txt").c_str(), agent_->host("C:/t/c/link").c_str()), 0);
    EXPECT_EQ(ask("DELETE", "/filesystem/C:/t/c").status, 200);
    EXPECT_FALSE(std::filesystem::exists(agent_->host("C:/t/c")));
    EXPECT_EQ(read_host_file(agent_->host("C:/outside.txt")), "kept");
    // Deleting a path that is already gone, or a relative one, gives 500 rather than 404.
    EXPECT_EQ(ask("DELETE", "/filesystem/C:/t/c").status, 500);
    EXPECT_EQ(ask("DELETE", "/filesystem/t").status, 500);

    // Drives, the data folder and the folders above it are neither deleted nor moved.
    for (const char* path :
         {"/filesystem", "/filesystem/C:", "/filesystem/C:/", "/filesystem/Z:/",
          "/filesystem/C:/ProgramData", "/filesystem/C:/ProgramData/morvask/Tovel",
          "/filesystem/c:/ProgramData//morvask/"}) {
        EXPECT_EQ(ask("DELETE", path).status, 403) << path;
    }
    EXPECT_EQ(ask("POST", "/filesystem/C:/ProgramData/morvask/Tovel", R"({"path": "C:/elsewhere"})")
                  .status,
              403);
    // The root of drive z cannot be renamed, and its "inside" folder remains.
    EXPECT_EQ(ask("POST", "/filesystem/Z:/", R"({"path": "Z:/y"})").status, 403);
    EXPECT_TRUE(std::filesystem::is_directory(scratch_ + "/inside"));
    EXPECT_TRUE(std::filesystem::exists(agent_->host("C:/ProgramData/morvask/Tovel/options")));
    EXPECT_TRUE(std::filesystem::is_directory(agent_->host("C:/t/d")));

    // Methods other than GET, POST and DELETE get 403.
    EXPECT_EQ(ask("PUT", "/filesystem/C:/t").status, 403);
}

}  // namespace
}  // namespace portvane::testing
