// The runs, check, key and More views in headless Chromium against the service host run in the
// console and the simulator, walked by portvane/tests/pages_views.js: typed paths that would
// lead a request elsewhere refused unsent, a job edited and a form it cannot keep refused, a path
// chosen in the folder browser excluded and let go, an offline job applied for, Back and Forward,
// the consistent check's actions with a failing item and a deletion that asks first, a restore
// whose items fail shown with their places, a job with an offline location run and its Runs
// view telling where its runs lie, and refused key imports and exports (on a second machine of
// the same account too) shown with the handler's reason. The files on disk are checked here
// too; a picture of each screen is left in build/pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "portvane/tests/console_agent.h"
#include "portvane/tests/page_walk.h"
#include "tools/testkit/browser_page.h"
#include "tools/testkit/machine_fixture.h"

using tovel::testing::read_host_file;
using tovel::testing::write_host_file;

TEST(BrowserViews, ExclusionsEditsChecksOfflineRunsAndKeyRefusalsAsAPersonSeesThem) {
    std::string missing = tovel::testing::BrowserPage::missing();
    if (!missing.empty()) GTEST_SKIP() << "no browser tests here: " << missing;
    tovel::testing::RemoteService service({"--account", "alice:secret"});
    ASSERT_NE(service.port(), 0);
    std::string c = tovel::testing::machine_root() + "/drives/c";
    for (const char* folder : {"/data/docs/sub", "/data/other", "/keys", "/offline"})
        std::filesystem::create_directories(c + folder);
    write_host_file(c + "/data/docs/a.txt", "alpha\n");
    write_host_file(c + "/data/docs/sub/b.txt", "beta beta\n");
    write_host_file(c + "/data/other/c.txt", "gamma\n");
    write_host_file(c + "/keys/garbage.key", "this is not a key\n");
    write_host_file(c + "/keys/empty.key", "");
    write_host_file(c + "/blocked", "a file where a restore wants a folder\n");

    std::string pages = "root " + portvane::testing::source_dir() + "/pages\n";
    portvane::testing::ConsoleAgent agent("", pages);
    ASSERT_NE(agent.port(), 0);
    portvane::testing::ConsoleAgent second(tovel::testing::machine_root() + "/second", pages);
    ASSERT_NE(second.port(), 0);
    std::string output;
    int status = portvane::testing::walk_pages(
        "pages_views.js",
        "{\"url\": \"http://127.0.0.1:" + std::to_string(agent.port()) +
            "/\", \"second\": \"http://127.0.0.1:" + std::to_string(second.port()) +
            "/\", \"service\": {\"host\": \"127.0.0.1\", \"port\": " +
            std::to_string(service.port()) +
            "}, \"user\": \"alice\", \"password\": \"secret\", \"pictures\": \"" +
            portvane::testing::pictures_dir() + "\", \"c\": \"" + c + "\"}",
        "", 300, output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("\ndone\n"), std::string::npos) << output;

    // The check's restore put one deleted file back and the other was deleted from the backup;
    // the failed restore left the file it met; the offline run lies in its folder; the refused
    // exports made no folder and no file.
    EXPECT_EQ(read_host_file(c + "/data/docs/sub/b.txt"), "beta beta\n");
    EXPECT_FALSE(std::filesystem::exists(c + "/data/docs/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(second.host("C:/second.key")));
    EXPECT_EQ(read_host_file(c + "/blocked"), "a file where a restore wants a folder\n");
    size_t runs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(c + "/offline"))
        runs += entry.path().extension() == ".cat";
    EXPECT_EQ(runs, 1u);
    EXPECT_FALSE(std::filesystem::exists(c + "/nowhere"));
}
