// A restore run from its submission to its end, from an offline backup made
// by a backup run of the same test.
#include "job/runs/restore_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/text_conv.h"
#include "job/core/iocp_dispatcher.h"
#include "job/core/job_state.h"
#include "job/job_manager.h"
#include "job/stores/cookie_manager.h"
#include "job/stores/options.h"
#include "plandeck/backup_job_definition.h"
#include "plandeck/restore_job_definition.h"
#include "tools/testkit/checkers.h"
#include "tools/testkit/job_waits.h"
#include "tools/testkit/machine_fixture.h"
#include "tools/testkit/remote_service.h"

using tovel::testing::host_of;
using tovel::testing::read_host_file;
using tovel::testing::RemoteService;
using tovel::testing::run_command;
using tovel::testing::write_host_file;

namespace {

// The two ids are both the "id" of the submitted definitions and the key that run() and the
// manager's lookups poll, so each test's backup and restore runs stay apart.
const char* kBackupId = "5b1e0c2d-3f4a-4b5c-8d6e-7f8091a2b3c4";
const char* kRestoreId = "7c2f1d3e-4a5b-4c6d-9e7f-8091a2b3c4d5";
const char* kCookie = "sid=00112233445566778899aabbccddeeff";

// Each test gets a fresh simulated service. SetUp points the client at it, saves alice's cookie,
// opens the job manager and activates the dispatcher, in that order. TearDown closes the manager
// before stopping the dispatcher.
class RestoreJobRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The cookie text given to the service for alice is the same one saved in the client's
        // cookie store below, so both sides hold one session for that account.
        service_ = std::make_unique<RemoteService>(std::vector<std::string>{
            "--account", "alice:secret", "--cookie", std::string("alice:") + kCookie});
        ASSERT_TRUE(OptionsImpl::instance()->setServerInfo("sim", "127.0.0.1", service_->port()));
        using Cookies = ATL::CComSingleton<CookieManagerImpl, ATL::CComAutoCriticalSection>;
        ASSERT_TRUE(Cookies::instance()->saveCookie("alice", kCookie));
        ASSERT_TRUE(manager()->open());
        ASSERT_TRUE(Iocp_Dispatcher::instance()->activate());
    }
    void TearDown() override {
        manager()->close();
        Iocp_Dispatcher::instance()->stop();
    }
    static JobManagerImpl* manager() { return JobManagerImpl::instance(); }

    // Submits a definition and waits for its run to end; its last run state.
    int run(const std::string& json, const char* id) {
        json_spirit::Value value;
        EXPECT_TRUE(json_spirit::read(json, value));
        // The definition type comes from a plain text search of the JSON. Any definition without
        // "type":"backup" becomes a restore: restoreJson's output, which holds "type":"restore",
        // yields a RestoreJobDefinition.
        JobDefinition* definition = json.find(R"("type":"backup")") != std::string::npos
                                        ? static_cast<JobDefinition*>(new BackupJobDefinition)
                                        : static_cast<JobDefinition*>(new RestoreJobDefinition);
        EXPECT_TRUE(definition->fromJSON(value));
        // The definition pointer is handed to submitJob and is not deleted here.
        EXPECT_TRUE(manager()->submitJob(definition));
        int last = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // This polls every 20 ms until the job reports a nonzero last run state or 60 s pass. A
        // returned 0 means no end was seen in time, and it also stays 0 when the lookup never
        // calls the lambda.
        while (last == 0 && std::chrono::steady_clock::now() < deadline) {
            manager()->job(id, [&](const Job& job) { last = job.lastRunState(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }

    // Backs up C:\data offline into C:\backups; the catalogue's path.
    std::wstring backUp() {
        EXPECT_EQ(
            run(std::string(R"({"type":"backup","id":")") + kBackupId +
                    R"(","user":"alice","name":"b","source":["C:\\data"],)"
                    R"("offline":"C:\\backups","compression":true,"schedule":{"type":"once"}})",
                kBackupId),
            JS_COMPLETED);
        // This returns the first .cat entry the directory iterator yields. The iteration order is
        // unspecified, so it relies on the backup leaving one catalogue.
        for (const auto& entry : std::filesystem::directory_iterator(host_of(L"C:\\backups")))
            if (entry.path().extension() == ".cat")
                return L"C:\\backups\\" + entry.path().filename().wstring();
        ADD_FAILURE() << "no catalogue";
        return L"";
    }

    std::string restoreJson(const std::wstring& catalogue, const std::string& members) {
        // Each wchar_t is narrowed to a char, so only ASCII paths come through intact. Every
        // back-slash is then doubled for the JSON string: C:\backups\x.cat becomes
        // C:\\backups\\x.cat.
        std::string path(catalogue.begin(), catalogue.end());
        std::string escaped;
        for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        // members is spliced in right after the "offline" pair and before the closing brace. It
        // must therefore be complete "key":value pairs with no trailing comma.
        return std::string(R"({"type":"restore","id":")") + kRestoreId +
               R"(","user":"alice","name":"r","offline":")" + escaped + "\"," + members + "}";
    }

    std::unique_ptr<RemoteService> service_;
};

void make_tree() {
    // The folder for drive D is created so that a location on D: has a drive to land on.
    std::filesystem::create_directories(tovel::testing::machine_root() + "/drives/d");
    std::filesystem::create_directories(host_of(L"C:\\data\\sub\\empty"));
    write_host_file(host_of(L"C:\\data\\a.txt"), "first file");
    write_host_file(host_of(L"C:\\data\\sub\\b.bin"), std::string(300000, 'b'));
}

}  // namespace

TEST_F(RestoreJobRun, AnOfflineBackupComesBackBelowAnotherFolder) {
    make_tree();
    std::wstring catalogue = backUp();
    // With location D:\r, each item is placed below it by its path without the drive, so
    // C:\data\a.txt becomes D:\r\data\a.txt. The trailing back-slash marks the empty folder as a
    // folder item.
    EXPECT_EQ(run(restoreJson(catalogue, R"("location":"D:\\r","existing":"overwrite",)"
                                         R"("source":["C:\\data\\a.txt","C:\\data\\sub\\b.bin",)"
                                         R"("C:\\data\\sub\\empty\\"])"),
                  kRestoreId),
              JS_COMPLETED);
    EXPECT_EQ(read_host_file(host_of(L"D:\\r\\data\\a.txt")), "first file");
    EXPECT_EQ(read_host_file(host_of(L"D:\\r\\data\\sub\\b.bin")), std::string(300000, 'b'));
    EXPECT_TRUE(std::filesystem::is_directory(host_of(L"D:\\r\\data\\sub\\empty")));
}

TEST_F(RestoreJobRun, ARunWhoseEveryItemFailsEndsInError) {
    make_tree();
    std::wstring catalogue = backUp();
    // The data of the run is gone: every file fails.
    std::wstring data = catalogue.substr(0, catalogue.size() - 4);
    std::filesystem::remove_all(host_of(data));
    // a.txt is given new contents so that any overwrite by the failing run would show in the check
    // that follows.
    write_host_file(host_of(L"C:\\data\\a.txt"), "kept");
    EXPECT_EQ(run(restoreJson(catalogue, R"("existing":"overwrite",)"
                                         R"("source":["C:\\data\\a.txt","C:\\data\\sub\\b.bin"])"),
                  kRestoreId),
              JS_ERROR);
    EXPECT_EQ(read_host_file(host_of(L"C:\\data\\a.txt")), "kept");
    // The run has no other record of what failed: its list stays in the
    // job's history folder, alone, where the web interface reads it.
    std::wstring history =
        L"C:\\ProgramData\\morvask\\Tovel\\job\\" + from_utf8(kRestoreId) + L"\\hist";
    std::vector<std::string> runs;
    // Each entry of the history folder is one run's folder; exactly one is expected.
    for (const auto& entry : std::filesystem::directory_iterator(host_of(history)))
        runs.push_back(entry.path().filename().string());
    ASSERT_EQ(runs.size(), 1u);
    std::string folder = host_of(history + L"\\" + from_utf8(runs[0]));
    // The shell check succeeds only when the run's folder holds a single entry, and that entry is
    // named err.
    EXPECT_EQ(run_command("cd " + tovel::testing::shell_quote(folder) +
                          " && ls -A | grep -qx err && "
                          "test $(ls -A | wc -l) = 1"),
              0);
    // err is a JSON array read in order. Each element gives code 3 and the item's path with
    // back-slashes.
    EXPECT_EQ(tovel::testing::python("import json\nfor e in json.load(open('" + folder +
                                     "/err')): print(e['code'], e['path'])"),
              "3 C:\\data\\a.txt\n3 C:\\data\\sub\\b.bin");

    // Run again, the job keeps the list of its last run alone, and its outcome: the first
    // item's own code (not a general one) and the failed items in order.
    ASSERT_TRUE(manager()->startJob(kRestoreId));
    // startJob runs the same stored restore definition again, without a new submission.
    EXPECT_EQ(tovel::testing::wait_for_run_end(*manager(), kRestoreId).lastRunState, JS_ERROR);
    const std::string firstRun = runs[0];
    runs.clear();
    for (const auto& entry : std::filesystem::directory_iterator(host_of(history)))
        runs.push_back(entry.path().filename().string());
    ASSERT_EQ(runs.size(), 1u);
    // A different folder name while the count is still one shows that the first run's history
    // folder was replaced, not kept beside the new one.
    EXPECT_NE(runs[0], firstRun);
    // The lastrun instanceId must equal the new history folder's name, with code 3, 2 failed of 2
    // items. Its failure paths use forward slashes, unlike the err file's back-slashes.
    EXPECT_EQ(tovel::testing::python(
                  "import json\no = json.load(open('" +
                  host_of(L"C:\\ProgramData\\morvask\\Tovel\\job\\" + from_utf8(kRestoreId) +
                          L"\\lastrun") +
                  "'))\nprint(o['instanceId'], o['error-code'], o['failed'], o['items'])\n"
                  "for e in o['failures']: print(e['error-code'], e['path'])"),
              runs[0] + " 3 2 2\n3 C:/data/a.txt\n3 C:/data/sub/b.bin");
}
