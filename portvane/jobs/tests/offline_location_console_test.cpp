// Offline locations that cannot take a backup's runs, through the agent run in the console with
// curl and the simulator: a location inside a folder that the job backs up (as written, spelt
// otherwise, or through a link), one that is no full path on a drive, one that is a file. Each
// is refused when a job is defined; a job stored with one before fails its runs with the reason.
#include "portvane/tests/console_agent.h"
//
#include <filesystem>
#include <tuple>

#include "portvane/tests/live_stream.h"
#include "portvane/tests/reason_reader.h"
#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::write_host_file;

const char kJob[] = "7b6a5948-3726-4150-9f8e-7d6c5b4a3928";
// Jobs stored before their locations were checked: one inside its source, one relative.
const char kInside[] = "9d8c7b6a-5948-4372-8b1a-9f8e7d6c5b4a";
const char kRelative[] = "ae9d8c7b-6a59-4483-9c2b-a09f8e7d6c5b";

class OfflineLocationConsole : public ConsoleHandlers {
protected:
    void prepareMachine() override {
        std::string c = tovel::testing::machine_root() + "/drives/c";
        std::filesystem::create_directories(c + "/Walk/docs/a");
        std::filesystem::create_directories(c + "/Walk/docs2");
        std::filesystem::create_directories(c + "/Bak");
        write_host_file(c + "/Walk/docs/one.txt", "one");
        write_host_file(c + "/Walk/docs/a/two.txt", "two");
        write_host_file(c + "/Bak/file.bin", "not a folder");
        std::filesystem::create_directory_symlink(c + "/Walk/docs/a", c + "/lnk");
        for (const auto& [id, offline] :
             {std::pair{kInside, "C:/Walk/docs/a/runs"}, std::pair{kRelative, "Bak"}}) {
            std::string folder = c + "/ProgramData/morvask/Tovel/job/" + id;
            std::filesystem::create_directories(folder);
            write_host_file(folder + "/def",
                            std::string(R"({"type":"backup","id":")") + id +
                                R"(","name":"old","user":"alice","source":["C:/Walk/docs"],)"
                                R"("offline":")" +
                                offline + R"(","schedule":{"type":"manual"}})");
        }
    }
    // "id state error-code reason" of the job's last run once it has ended.
    std::string lastRun(const std::string& id) {
        return id + " " + ConsoleHandlers::lastRun(id, {"state", "error-code", "reason"});
    }
    // A backup definition of the job with sources and an offline location (JSON texts).
    static std::string backup(const std::string& sources, const std::string& offline) {
        return std::string(R"({"type":"backup","id":")") + kJob + R"(","name":"b","source":)" +
               sources + R"(,"offline":)" + offline + R"(,"schedule":{"type":"manual"}})";
    }
    // The job's definition as the agent keeps it: its offline location, read by python.
    std::string keptLocation() {
        return python_with_input("import json, sys\nprint(json.load(sys.stdin)['offline'], end='')",
                                 ask("GET", std::string("/jobs/") + kJob).body);
    }
};

// Each location is refused, on creation and on update alike, with 400 and a reason that names
// what is wrong; the remote service hears of none of them and the job keeps its definition.
TEST_F(OfflineLocationConsole, ALocationThatCannotTakeTheRunsIsRefusedWithItsReason) {
    ASSERT_EQ(ask("POST", "/jobs", backup(R"(["C:/Walk/docs"])", R"("C:/Bak")")).status, 200);
    const int created = seen("create_job_definition"), updated = seen("update_job_definition");
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {R"(["C:/Walk/docs"])", R"("C:/Walk/docs/a/runs")",
         "The offline location C:/Walk/docs/a/runs lies inside C:/Walk/docs, which this job backs "
         "up: each run would back up the runs before it."},
        {R"(["C:/Bak/x", "c:\\Walk\\docs\\"])", R"("C:/Walk//docs")",
         "The offline location C:/Walk//docs is a folder that this job backs up: each run would "
         "back up the runs before it."},
        {R"(["C:/Walk/docs"])", R"("C:/lnk/runs")",
         "The offline location C:/lnk/runs lies inside C:/Walk/docs, which this job backs up: "
         "each run would back up the runs before it."},
        {R"(["C:/Walk/docs"])", R"("Bak")",
         "The offline location \"Bak\" is not a full path on a drive of this machine, such as "
         "D:/Backups."},
        {R"(["C:/Walk/docs"])", R"("C:/Bak/file.bin")",
         "The offline location C:/Bak/file.bin is a file, not a folder."},
    };
    for (const auto& [sources, offline, reason] : cases) {
        for (const std::string& uri : {std::string("/jobs"), std::string("/jobs/") + kJob}) {
            WebReply r = ask("POST", uri, backup(sources, offline));
            EXPECT_EQ(r.status, 400) << uri << " " << offline;
            EXPECT_EQ(reason_of(r, r.body), reason) << uri << " " << offline;
        }
    }
    // A restore names a run's catalogue file as its offline location: a relative one is refused.
    WebReply restore = ask("POST", "/jobs",
                           R"({"type":"restore","id":"8c7b6a59-4837-4261-8a9f-8e7d6c5b4a39",)"
                           R"("name":"r","instanceId":"i","offline":"runs/i.cat",)"
                           R"("source":["C:/Walk/docs/one.txt"]})");
    EXPECT_EQ(restore.status, 400);
    EXPECT_EQ(reason_of(restore, restore.body),
              "The offline location \"runs/i.cat\" is not a full path on a drive of this machine, "
              "such as D:/Backups/<run>.cat.");
    EXPECT_EQ(seen("create_job_definition"), created);
    EXPECT_EQ(seen("update_job_definition"), updated);
    EXPECT_EQ(keptLocation(), "C:/Bak");

    // Beside a source, or a folder whose name merely begins like one, is a place of its own.
    EXPECT_EQ(ask("POST", std::string("/jobs/") + kJob,
                  backup(R"(["C:/Walk/docs"])", R"("C:/Walk/docs2")"))
                  .status,
              200);
    EXPECT_EQ(keptLocation(), "C:/Walk/docs2");
    EXPECT_EQ(seen("update_job_definition"), updated + 1);
}

// A job stored with such a location runs into an error with the reason, in its event and its
// last run, every time it is started, and nothing is walked, sent or stored: the folders it
// backs up stay as they were, and the relative location is made nowhere.
TEST_F(OfflineLocationConsole, AStoredJobWithSuchALocationFailsItsRunsWithTheReason) {
    // The machine's drive but the agent's data folder, where each run leaves its last run.
    auto tree = [] {
        return python_with_input(
            "import os, sys\nfor top, dirs, files in os.walk(sys.stdin.read()):\n"
            "    dirs[:] = sorted(d for d in dirs if d != 'ProgramData')\n"
            "    print(top, dirs, sorted(files))",
            tovel::testing::machine_root() + "/drives/c");
    };
    const std::string before = tree();
    const std::string workingFolder =
        std::filesystem::read_symlink("/proc/" + std::to_string(agent_->pid()) + "/cwd");
    portvane_tests::RawClient stream(agent_->port());
    ASSERT_TRUE(
        stream.send("GET /jobnotify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
                    "\r\nCookie: " + cookie_ + "\r\n\r\n"));
    std::string events;
    ASSERT_TRUE(stream.read_until(events, 1));  // the stream's head: it is registered
    const std::string inside = std::string(kInside) +
                               " error 161 The offline location C:/Walk/docs/a/runs lies inside "
                               "C:/Walk/docs, which this job backs up: each run would back up "
                               "the runs before it.\n";
    const std::string relative = std::string(kRelative) +
                                 " error 161 The offline location \"Bak\" is not a full path on a "
                                 "drive of this machine, such as D:/Backups.\n";
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(ask("GET", std::string("/jobs/") + kInside + "/start").status, 200);
        EXPECT_EQ(lastRun(kInside), inside);
        ASSERT_EQ(ask("GET", std::string("/jobs/") + kRelative + "/start").status, 200);
        EXPECT_EQ(lastRun(kRelative), relative);
    }
    auto errors = [&events] {
        return python_with_input(
            "import json, re, sys\n"
            "for t in re.findall(r'\\{[^\\r\\n]*\\}', sys.stdin.read()):\n"
            "    e = json.loads(t)\n"
            "    if 'error-code' in e: print(e['id'], e['state'], "
            "e['error-code'], e['reason'])",
            events);
    };
    while (std::count(events.begin(), events.end(), '\n') < 400 &&
           errors() != inside + relative + inside + relative && stream.read_some(events)) {
    }
    EXPECT_EQ(errors(), inside + relative + inside + relative);
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(std::filesystem::exists(workingFolder + "/Bak")) << workingFolder;
    EXPECT_EQ(seen("increment_check"), 0);
    EXPECT_EQ(seen("start_job"), 0);
}

}  // namespace
}  // namespace portvane::testing
