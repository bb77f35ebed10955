// The user's information and the installer's start, end to end with curl: the remote reply
// relayed as it came, and only a downloaded installer that checks out is ever started.
#include <filesystem>
#include <string>

#include "job/stores/cookie_manager.h"
#include "portvane/tests/reason_reader.h"
#include "portvane/tests/web_fixture.h"
#include "tools/testkit/host_processes.h"
#include "tools/testkit/machine_fixture.h"

using portvane::testing::WebReply;
using tovel::testing::host_of;
using tovel::testing::machine_root;
using tovel::testing::read_host_file;
using tovel::testing::run_command;
using tovel::testing::shell_quote;
using tovel::testing::write_host_file;

namespace {

// Each test gets a running web interface from WebFixture; these helpers lay out the updater's
// files on the host side of the machine.
class UserAndUpdate : public portvane::testing::WebFixture {
protected:
    // The host path of the updates folder, or of the file name inside it when a name is given.
    static std::string updates(const std::string& name = "") {
        std::string folder = host_of(L"C:\\ProgramData\\morvask\\Tovel\\updates");
        return name.empty() ? folder : folder + "/" + name;
    }
    // Each script the agent starts appends one line here, so its contents show what was started
    // and how often.
    static std::string marker() { return machine_root() + "/marker"; }
    // A downloaded installer (a script that appends to the marker) and its complete record.
    static void downloaded() {
        std::filesystem::create_directories(updates());
        // The installer check refuses a folder or file that other users may change, so both are
        // made owner-only.
        std::filesystem::permissions(updates(), std::filesystem::perms::owner_all);
        std::string script = "#!/bin/sh\necho started >> " + marker() + "\nexit 0\n";
        write_host_file(updates("Tovel.exe"), script);
        std::filesystem::permissions(updates("Tovel.exe"), std::filesystem::perms::owner_all);
        std::string md5;
        // cut keeps the 32 hex digits of the digest; substr below drops the newline that cut adds.
        run_command("md5sum " + shell_quote(updates("Tovel.exe")) + " | cut -c1-32", &md5);
        // Offset and size both equal the script's length, which the record gives for a finished
        // download of exactly this file.
        write_host_file(updates("info"), "{\"md5sum\":\"" + md5.substr(0, 32) +
                                             "\",\"offset\":" + std::to_string(script.size()) +
                                             ",\"size\":" + std::to_string(script.size()) + "}");
    }
    // Written with '/', which namesInstaller treats as '\' when it compares against the updates
    // folder plus "Tovel.exe".
    static const char* installerUri() {
        return "/update/C:/ProgramData/morvask/Tovel/updates/Tovel.exe";
    }
};

}  // namespace

TEST_F(UserAndUpdate, UserInformationIsRelayedAsItCame) {
    EXPECT_EQ(get("/userinfo").status, 401);
    // A cookie the store knows, but no server bound yet.
    using Cookies = ATL::CComSingleton<CookieManagerImpl, ATL::CComAutoCriticalSection>;
    // A stored cookie gets the request past the cookie check, so it fails at the missing server
    // binding instead: 404, not 401.
    ASSERT_TRUE(Cookies::instance()->saveCookie("carol", "sid=0123"));
    EXPECT_EQ(get("/userinfo", withCookie("sid=0123")).status, 404);

    bindService();
    std::string cookie = login("alice", "secret");
    ASSERT_FALSE(cookie.empty());
    WebReply info = get("/userinfo", withCookie(cookie));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.reason, "OK");
    EXPECT_NE(info.body.find("\"name\":\"alice\""), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"quota\":"), std::string::npos) << info.body;

    // "times": 1 limits the fault to the next user-information request; the one after it gets the
    // normal reply.
    service()->control("POST", "faults",
                       "{\"kind\": \"user_info\", \"action\": \"status\", \"status\": 302, "
                       "\"body\": \"moved\", \"times\": 1}");
    info = get("/userinfo", withCookie(cookie));
    EXPECT_EQ(info.status, 302) << info.body;
    // The 302 is passed on with its status and body only: the relayed reply carries no Location
    // header.
    EXPECT_FALSE(info.has("location"));
    EXPECT_EQ(info.body, "moved");
    service()->control("POST", "faults",
                       "{\"kind\": \"user_info\", \"action\": \"status\", \"status\": 500, "
                       "\"body\": \"broken\", \"times\": 1}");
    info = get("/userinfo", withCookie(cookie));
    EXPECT_EQ(info.status, 500);
    EXPECT_EQ(info.body, "broken");

    stopService();
    // With the service stopped, the command to the server fails, and the handler answers 503.
    EXPECT_EQ(get("/userinfo", withCookie(cookie)).status, 503);
}

TEST_F(UserAndUpdate, OnlyTheCheckedInstallerIsStarted) {
    bindService();
    std::string cookie = login("alice", "secret");
    ASSERT_FALSE(cookie.empty());
    downloaded();
    // /update needs a session, so a request without one gets 401 before its path is looked at.
    EXPECT_EQ(get(installerUri()).status, 401);

    // Another existing file, and the short form: refused, nothing starts.
    write_host_file(host_of(L"C:\\other.exe"), "#!/bin/sh\necho other >> " + marker() + "\n");
    std::filesystem::permissions(host_of(L"C:\\other.exe"), std::filesystem::perms::owner_all);
    // The file exists and is executable, but its path is not the installer's, so namesInstaller
    // refuses it.
    EXPECT_EQ(get("/update/C:/other.exe", withCookie(cookie)).status, 400);
    // "/update/ab" is shorter than 11 characters, which takes the "name the installer" refusal.
    EXPECT_EQ(get("/update/ab", withCookie(cookie)).status, 400);
    // A refusal says what is started instead, and names it apart for the page.
    const std::string installer = "C:/ProgramData/morvask/Tovel/updates/Tovel.exe";
    // "/update/" fails the length test and the backslash path fails namesInstaller; both reasons
    // end with the installer's path, which is also given as its own field.
    for (const char* uri : {"/update/", "/update/C:\\other.exe"}) {
        WebReply r = get(uri, withCookie(cookie));
        EXPECT_EQ(r.status, 400) << uri;
        EXPECT_NE(
            portvane::testing::reason_of(r, r.body).find("downloaded can be started: " + installer),
            std::string::npos)
            << r.body;
        EXPECT_EQ(tovel::testing::python_with_input(
                      "import json, sys\nprint(json.load(sys.stdin)['installer'], end='')", r.body),
                  installer);
    }

    EXPECT_EQ(get(installerUri(), withCookie(cookie)).status, 200);
    EXPECT_EQ(tovel::testing::wait_for_lines(marker(), 1), "started\n");

    // One byte changed since the download: refused.
    std::string bytes = read_host_file(updates("Tovel.exe"));
    // Changing the last byte keeps the size the same, so only the MD5 comparison can catch it.
    bytes.back() = 'x';
    write_host_file(updates("Tovel.exe"), bytes);
    EXPECT_EQ(get(installerUri(), withCookie(cookie)).status, 400);
    // No download at all: refused in words, whatever the case of the path's letters.
    std::filesystem::remove(updates("Tovel.exe"));
    // A lower-case path still names the installer, so the refusal comes from the missing file
    // rather than from the path.
    WebReply none =
        get("/update/c:/programdata/morvask/tovel/updates/tovel.exe", withCookie(cookie));
    EXPECT_EQ(portvane::testing::reason_of(none, none.body),
              "No installer has been downloaded yet: " + installer + " is not there.");
    // The single line from the one accepted start shows that none of the refusals started
    // anything.
    EXPECT_EQ(read_host_file(marker()), "started\n");
}
