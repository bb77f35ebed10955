// A run's failures told through the jobs handler of the agent run in the console, with the
// simulator: a restore in which one item fails, through a restart of the service, and one in
// which every item fails, in the summary, the "errors" command and the event stream.
#include "portvane/tests/console_agent.h"
//
#include <filesystem>

#include "portvane/tests/live_stream.h"
#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::write_host_file;

const char kBackup[] = "4d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a";
const char kSomeFail[] = "5e4d3c2b-1a0f-4e9d-8c7b-7a6f5e4d3c2b";
const char kAllFail[] = "6f5e4d3c-2b1a-4f0e-9d8c-8b7a6f5e4d3c";

class RunOutcomeConsole : public ConsoleHandlers {
protected:
    void prepareMachine() override {
        std::filesystem::create_directories(host("C:/t"));
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            write_host_file(host(std::string("C:/t/") + name), std::string("content of ") + name);
    }
    static std::string host(const std::string& path) {
        return tovel::testing::machine_root() + "/drives/c" + path.substr(2);
    }
    // "state failed items error-code reason" of the job's last run once it has ended.
    std::string lastRun(const std::string& id) {
        return ConsoleHandlers::lastRun(id, {"state", "failed", "items", "error-code", "reason"});
    }
    // Submits a restore of the three files of the run into location; it starts at once.
    void restore(const char* id, const std::string& run, const std::string& location) {
        ASSERT_EQ(
            ask("POST", "/jobs",
                std::string(R"({"type":"restore","id":")") + id + R"(","name":"r","instanceId":")" +
                    run + R"(","location":")" + location + R"(","existing":"overwrite",)" +
                    R"("source":["C:/t/a.txt","C:/t/b.txt","C:/t/c.txt"]})")
                .status,
            200);
    }
    // "path error-code reason" of each entry of the job's "errors" answer, read by python.
    std::string errors(const std::string& id) {
        return python_with_input(
            "import json, sys\n"
            "for e in json.load(sys.stdin): print(e['path'], e['error-code'], e['reason'])",
            ask("GET", "/jobs/" + id + "/errors").body);
    }
    // "path place" of each entry: where the restore was to put the item ("-" for none).
    std::string places(const std::string& id) {
        return python_with_input(
            "import json, sys\n"
            "for e in json.load(sys.stdin): print(e['path'], e.get('place', '-'))",
            ask("GET", "/jobs/" + id + "/errors").body);
    }
};

TEST_F(RunOutcomeConsole, ARestoresFailedItemsAreToldAndSurviveARestart) {
    ASSERT_EQ(ask("POST", "/jobs",
                  std::string(R"({"type":"backup","id":")") + kBackup +
                      R"(","name":"b","source":["C:/t"],"schedule":{"type":"manual"}})")
                  .status,
              200);
    ASSERT_EQ(ask("GET", std::string("/jobs/") + kBackup + "/start").status, 200);
    ASSERT_EQ(lastRun(kBackup), "completed - - - -\n");  // nothing failed, nothing to list
    EXPECT_EQ(ask("GET", std::string("/jobs/") + kBackup + "/errors").body, "[]");
    std::string run =
        python_with_input("import json, sys\nprint(json.load(sys.stdin)[0]['id'])",
                          ask("GET", std::string("/jobs/") + kBackup + "/instanceids").body);
    run.pop_back();

    // b.txt's place (the files go below the location by their paths under C:/) is taken by a
    // folder that holds a file: that item alone fails. The outcome outlives the service.
    std::filesystem::create_directories(host("C:/out/t/b.txt"));
    write_host_file(host("C:/out/t/b.txt/inside"), "mine");
    restore(kSomeFail, run, "C:/out");
    EXPECT_EQ(lastRun(kSomeFail), "completed 1 3 - -\n");
    const std::string someFailed = errors(kSomeFail);
    EXPECT_EQ(someFailed.substr(0, someFailed.find(' ')), "C:/t/b.txt") << someFailed;
    EXPECT_EQ(places(kSomeFail), "C:/t/b.txt C:/out/t/b.txt\n");
    EXPECT_EQ(tovel::testing::read_host_file(host("C:/out/t/a.txt")), "content of a.txt");
    agent_.reset();
    agent_ = std::make_unique<ConsoleAgent>();
    ASSERT_NE(agent_->port(), 0);
    EXPECT_EQ(lastRun(kSomeFail), "completed 1 3 - -\n");
    EXPECT_EQ(errors(kSomeFail), someFailed);

    // The target folder is a file: every item fails, and the run ends in error with the first
    // item's own code and its text (not a general one), in its event, summary and list alike.
    write_host_file(host("C:/file"), "a file");
    portvane_tests::RawClient stream(agent_->port());
    ASSERT_TRUE(
        stream.send("GET /jobnotify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
                    "\r\nCookie: " + cookie_ + "\r\n\r\n"));
    std::string events;
    ASSERT_TRUE(stream.read_until(events, 1));  // the stream's head: it is registered
    restore(kAllFail, run, "C:/file");
    const std::string last = lastRun(kAllFail), allFailed = errors(kAllFail);
    ASSERT_GT(allFailed.size(), 11u) << last;
    const std::string failure = allFailed.substr(11, allFailed.find('\n') - 11);
    EXPECT_EQ(last, "error 3 3 " + failure + "\n");
    EXPECT_EQ(allFailed, "C:/t/a.txt " + failure + "\nC:/t/b.txt " + failure + "\nC:/t/c.txt " +
                             failure + "\n");
    EXPECT_EQ(failure.rfind("80 ", 0), 0u) << failure;  // "The file exists"
    EXPECT_EQ(
        places(kAllFail),
        "C:/t/a.txt C:/file/t/a.txt\nC:/t/b.txt C:/file/t/b.txt\nC:/t/c.txt C:/file/t/c.txt\n");
    while (events.find("\"error-code\"") == std::string::npos && stream.read_some(events)) {
    }
    EXPECT_EQ(python_with_input("import json, re, sys\n"
                                "for t in re.findall(r'\\{[^\\r\\n]*\\}', sys.stdin.read()):\n"
                                "    e = json.loads(t)\n"
                                "    if 'error-code' in e: print(e['id'], e['state'], "
                                "e['error-code'], e['reason'])",
                                events),
              std::string(kAllFail) + " error " + failure + "\n");

    // Another user, or none, reaches no run's failures; an unknown job has none.
    WebReply bob = agent_->curl(
        {"-X", "POST", "--data-binary", "username=bob&userpassword=hunter2", "/login"});
    for (const char* id : {kSomeFail, kAllFail}) {
        EXPECT_EQ(agent_->ask("GET", std::string("/jobs/") + id + "/errors", bob.session()).status,
                  404);
        EXPECT_EQ(askWithout("GET", std::string("/jobs/") + id + "/errors").status, 401);
    }
    EXPECT_EQ(ask("GET", "/jobs/7a6f5e4d-3c2b-4a1f-8e9d-9c8b7a6f5e4d/errors").status, 404);
}

}  // namespace
}  // namespace portvane::testing
