// The jobs view in headless Chromium against the service host in the console and the
// simulator, walked by portvane/tests/pages_jobs.js; what reached the service and the restored
// files are checked here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "portvane/tests/console_agent.h"
#include "portvane/tests/page_walk.h"
#include "tools/testkit/browser_page.h"
#include "tools/testkit/checkers.h"
#include "tools/testkit/machine_fixture.h"

using portvane::testing::ConsoleAgent;
using tovel::testing::BrowserPage;
using tovel::testing::read_host_file;
using tovel::testing::write_host_file;

namespace {

// n bytes that do not compress, so that the runs take a while under the simulator's delays.
std::string noise(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

class JobsPage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = BrowserPage::missing();
        if (!missing.empty()) GTEST_SKIP() << "no browser tests here: " << missing;
        service_ = std::make_unique<tovel::testing::RemoteService>(
            std::vector<std::string>{"--account", "alice:secret"});
        ASSERT_NE(service_->port(), 0);
        for (const char* folder : {"/data/docs/sub", "/clicks"})
            std::filesystem::create_directories(c_ + folder);
        write_host_file(c_ + "/data/docs/a.txt", "alpha\n");
        write_host_file(c_ + "/data/docs/sub/b.txt", "beta beta\n");
        write_host_file(c_ + "/data/docs/big.bin", noise(3 << 20, 7));
        for (unsigned i = 1; i <= 40; ++i)
            write_host_file(c_ + "/clicks/" + std::to_string(i) + ".bin", noise(100000, i));
        agent_ = std::make_unique<ConsoleAgent>(
            "", "root " + portvane::testing::source_dir() + "/pages\n");
        ASSERT_NE(agent_->port(), 0);
        EXPECT_FALSE(agent_->bindAndLogin(service_->port(), "alice", "secret").empty());
    }

    // Runs pages_jobs.js with part.
    void walk(const std::string& part) {
        std::ostringstream json;
        json << R"({"url": "http://127.0.0.1:)" << agent_->port() << R"(/", "service": {"port": )"
             << service_->port() << R"(}, "user": "alice", "password": "secret", "pictures": ")"
             << portvane::testing::pictures_dir() << R"(", "clicks": ")" << c_ << R"(/clicks"})";
        std::string output;
        int status = portvane::testing::walk_pages("pages_jobs.js", json.str(), part, 170, output);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("\ndone\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("\nerror "), std::string::npos) << "the pages logged errors";
    }

    std::string c_ = tovel::testing::machine_root() + "/drives/c";
    std::unique_ptr<tovel::testing::RemoteService> service_;
    std::unique_ptr<ConsoleAgent> agent_;
};

}  // namespace

TEST_F(JobsPage, StateStaysTrueAcrossViewsAndEveryClickTakesEffect) {
    walk("live");
    // Each Start, Resume and Stop reached the service once (a resumed run is started there
    // again): Docs ran once, Clicks was started and resumed once by keyboard, then twenty
    // times each by clicks.
    std::string kinds = tovel::testing::python_with_input(
        "import json, sys\nfrom collections import Counter\n"
        "seen = Counter(r['kind'] for r in json.load(sys.stdin)['requests'])\n"
        "print(seen['start_job'], seen['stop_job'], seen['start_restore_job'])",
        service_->control("GET", "requests"));
    EXPECT_EQ(kinds, "43 21 1\n");
    for (const char* name : {"/a.txt", "/sub/b.txt", "/big.bin"})
        EXPECT_TRUE(read_host_file(c_ + "/back/docs" + name) ==
                    read_host_file(c_ + "/data/docs" + name))
            << name;
}

TEST_F(JobsPage, FailedRestoreItemsAreShownWithTheirReasons) {
    // The target of one file is a folder; the target folder of the other restore is a file.
    std::filesystem::create_directories(c_ + "/r1/docs/a.txt/inside");
    write_host_file(c_ + "/r2", "a file where the folder should be\n");
    walk("failures");
    // The folder in the file's place stays; the other items were restored beside it.
    EXPECT_TRUE(std::filesystem::is_directory(c_ + "/r1/docs/a.txt/inside"));
    EXPECT_EQ(read_host_file(c_ + "/r1/docs/sub/b.txt"), "beta beta\n");
    EXPECT_EQ(read_host_file(c_ + "/r2"), "a file where the folder should be\n");
}
