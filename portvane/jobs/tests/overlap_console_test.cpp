// A backup whose sources overlap (a folder and a folder inside it, a file inside a listed
// folder, the same folder twice in other spellings), through the agent run in the console with
// curl and the simulator: each item is counted and stored once, offline and on the remote
// service alike, read back by independent readers (tools/testkit/catalogue.py, the simulator's
// store). A place that lies beyond a link inside a listed folder is no part of that folder's
// walk: it is backed up as a source of its own.
#include "portvane/tests/console_agent.h"
//
#include <cstdlib>
#include <filesystem>

#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::write_host_file;

const char kOffline[] = "1f2e3d4c-5b6a-4789-8a9b-0c1d2e3f4a5b";
const char kWeb[] = "2a3b4c5d-6e7f-4809-9a1b-2c3d4e5f6a7b";
const char kSources[] =
    R"(["C:/Walk/docs", "C:/Walk/docs/a", "c:\\Walk\\docs\\a\\four.txt", "C:/Walk/docs/",)"
    R"( "C:/Walk/docs/lnk/sub"])";

// What the sources hold, each item once: the files with their sizes, and the folders (the link
// among them, reported but not followed).
const char kFiles[] =
    "C:\\Walk\\docs\\a\\b\\five.txt 5\nC:\\Walk\\docs\\a\\four.txt 4\n"
    "C:\\Walk\\docs\\a\\three.txt 3\nC:\\Walk\\docs\\lnk\\sub\\six.txt 6\n"
    "C:\\Walk\\docs\\one.txt 10\nC:\\Walk\\docs\\two.txt 20\n";
const char kFolders[] =
    "C:\\Walk\\docs\nC:\\Walk\\docs\\a\nC:\\Walk\\docs\\a\\b\nC:\\Walk\\docs\\lnk\n"
    "C:\\Walk\\docs\\lnk\\sub\n";

class OverlapConsole : public ConsoleHandlers {
protected:
    void prepareMachine() override {
        std::string c = tovel::testing::machine_root() + "/drives/c";
        std::filesystem::create_directories(c + "/Walk/docs/a/b");
        std::filesystem::create_directories(c + "/Other/sub");
        std::filesystem::create_directories(c + "/Bak");
        write_host_file(c + "/Walk/docs/one.txt", std::string(10, '1'));
        write_host_file(c + "/Walk/docs/two.txt", std::string(20, '2'));
        write_host_file(c + "/Walk/docs/a/three.txt", "333");
        write_host_file(c + "/Walk/docs/a/four.txt", "4444");
        write_host_file(c + "/Walk/docs/a/b/five.txt", "55555");
        write_host_file(c + "/Other/sub/six.txt", "666666");
        write_host_file(c + "/Other/seven.txt", "7777777");
        // A name that is no text: the one item of the run that fails, so that its summary
        // tells the run's items.
        write_host_file(c + "/Walk/docs/a/bad\xff.txt", "x");
        std::filesystem::create_directory_symlink(c + "/Other", c + "/Walk/docs/lnk");
    }
    // Defines the job (offline when location is not empty), runs it and waits for its end;
    // "state failed items" of its summary's last run, and the run's id.
    std::string run(const char* id, const std::string& location, std::string& instance) {
        std::string body = std::string(R"({"type":"backup","id":")") + id +
                           R"(","name":"overlap","source":)" + kSources +
                           R"(,"schedule":{"type":"manual"})" +
                           (location.empty() ? "" : R"(,"offline":")" + location + "\"") + "}";
        EXPECT_EQ(ask("POST", "/jobs", body).status, 200);
        EXPECT_EQ(ask("GET", std::string("/jobs/") + id + "/start").status, 200);
        std::string last = lastRun(id, {"instance", "state", "failed", "items"});
        instance = last.substr(0, last.find(' '));
        return last.substr(last.find(' ') + 1);
    }
};

TEST_F(OverlapConsole, EachItemIsCountedAndStoredOnce) {
    // The selection's count, with and without a filter.
    const std::string counted = "5 6 48\n";
    auto count = [this](const std::string& more) {
        return python_with_input(
            "import json, sys\nc = json.load(sys.stdin)\nprint(c['dirs'], c['files'], c['size'])",
            ask("POST", "/source", std::string(R"({"source": )") + kSources + more + "}").body);
    };
    EXPECT_EQ(count(""), counted);
    // A filter leaves out a link whose name it does not take, as the walk of a job does.
    EXPECT_EQ(count(R"(, "inclusion": [".txt"])"), "4 6 48\n");
    EXPECT_EQ(count(R"(, "exclusion": ["four.txt"])"), "5 5 44\n");

    // Offline: the run's catalogue names each item once, and each file has one data file.
    std::string instance;
    ASSERT_EQ(run(kOffline, "C:/Bak", instance), "completed 1 11\n");
    const char* source = std::getenv("TOVEL_SOURCE_DIR");
    std::string stored = python_with_input(
        "import os, sys\n"
        "source, folder, instance = sys.stdin.read().split('\\n')[:3]\n"
        "sys.path.insert(0, os.path.join(source, 'tools', 'testkit'))\n"
        "import catalogue\n"
        "records = catalogue.records(open(os.path.join(folder, instance + '.cat'), 'rb').read())\n"
        "files = [r for r in records if r[0] == 'FILE']\n"
        "folders = [r[1] for r in records if r[0] == 'DIRB']\n"
        "for r in sorted(files): print(r[1], r[3])\n"
        "print('-')\n"
        "for f in sorted(folders): print(f)\n"
        "print('-')\n"
        "print(sorted(os.listdir(os.path.join(folder, instance))) == "
        "sorted(str(r[2]) for r in files))",
        std::string(source ? source : ".") + "\n" + agent_->host("C:/Bak") + "\n" + instance);
    EXPECT_EQ(stored, std::string(kFiles) + "-\n" + kFolders + "-\nTrue\n");

    // The remote service: what the run announced, and the items it stored.
    ASSERT_EQ(run(kWeb, "", instance), "completed 1 11\n");
    std::string sent = python_with_input(
        "import json, sys\nrun = json.load(sys.stdin)\ns = run['start']\n"
        "print(s['totaldirectories'], s['totalfiles'], s['totalsize'])\n"
        "folder = lambda f: f['attri']['dwFileAttributes'] & 0x10\n"
        "for f in sorted(run['files'], key=lambda f: f['name']):\n"
        "    if not folder(f):\n"
        "        a = f['attri']\n"
        "        print(f['name'], a['nFileSizeHigh'] << 32 | a['nFileSizeLow'])\n"
        "print('-')\n"
        "for f in sorted(f['name'] for f in run['files'] if folder(f)): print(f)",
        service_->control("GET", "instance?id=" + instance));
    EXPECT_EQ(sent, "5 6 48\n" + std::string(kFiles) + "-\n" + kFolders);
}

}  // namespace
}  // namespace portvane::testing
