// The encryption key through the agent run in the console, with curl and the simulator: its
// state, its export to a file and its import on a second machine.
#include "portvane/tests/console_agent.h"
//
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "portvane/tests/reason_reader.h"
#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::read_host_file;
using tovel::testing::write_host_file;

using KeysConsole = ConsoleHandlers;

std::string md5_of(const std::string& path) {
    std::string output;
    tovel::testing::run_command("md5sum " + tovel::testing::shell_quote(path), &output);
    return output.substr(0, 32);
}

TEST_F(KeysConsole, StateExportAndImportOnAnotherMachine) {
    for (const char* path : {"/key/state", "/key/export", "/key/import"})
        EXPECT_EQ(askWithout("POST", path, R"({"path": "C:/k/x.txt"})").status, 401) << path;

    WebReply state = ask("GET", "/key/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body, R"({"state":"export_required"})");
    EXPECT_EQ(ask("POST", "/key/state").body, R"({"state":"export_required"})");
    std::string checksum = python_with_input(
        "import json, sys\nprint(json.load(sys.stdin)"
        "['keys']['alice'], end='')",
        service_->control("GET", "keys"));
    ASSERT_EQ(checksum.size(), 32u);

    std::filesystem::create_directories(agent_->host("C:/k"));
    std::string keyFile = agent_->host("C:/k/key.txt");
    EXPECT_EQ(ask("POST", "/key/export", R"({"path": "C:/k/key.txt"})").status, 200);
    EXPECT_EQ(md5_of(keyFile), checksum);
    struct stat st;
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ask("POST", "/key/export", R"({"path": "C:/k/key.txt"})").status, 409);
    EXPECT_EQ(
        ask("POST", "/key/export", R"({"path": "C:/k/key.txt", "overwriteexit": true})").status,
        200);
    EXPECT_EQ(ask("POST", "/key/export", R"("C:\\k\\bare.txt")").status, 200);
    EXPECT_EQ(read_host_file(agent_->host("C:/k/bare.txt")), read_host_file(keyFile));
    EXPECT_EQ(ask("POST", "/key/import", R"("C:/k/bare.txt")").status, 200);
    EXPECT_EQ(ask("GET", "/key/state").body, R"({"state":"exported"})");

    // Bodies without a usable path change nothing.
    EXPECT_EQ(ask("POST", "/key/export", "5").status, 400);
    EXPECT_EQ(ask("POST", "/key/export", R"({"path": "k.txt"})").status, 400);
    EXPECT_EQ(ask("POST", "/key/export", R"({"path": "C:k.txt"})").status, 400);
    EXPECT_EQ(ask("POST", "/key/import", R"("\\k\\key.txt")").status, 400);
    EXPECT_EQ(ask("POST", "/key/rotate", "{}").status, 400);
    EXPECT_FALSE(std::filesystem::exists(agent_->host("C:/k.txt")));

    // A link at the path is never written through.
    write_host_file(agent_->host("C:/k/target.txt"), "keep");
    ASSERT_EQ(
        ::symlink(agent_->host("C:/k/target.txt").c_str(), agent_->host("C:/k/link.txt").c_str()),
        0);
    EXPECT_EQ(
        ask("POST", "/key/export", R"({"path": "C:/k/link.txt", "overwriteexit": true})").status,
        403);
    EXPECT_EQ(read_host_file(agent_->host("C:/k/target.txt")), "keep");
    // A device is refused at once, not read.
    EXPECT_EQ(ask("POST", "/key/import", R"({"path": "Z:/dev/zero"})").status, 400);

    // A second machine with the same account takes the exported key.
    ConsoleAgent second(tovel::testing::machine_root() + "/second");
    ASSERT_NE(second.port(), 0);
    std::string cookie = second.bindAndLogin(service_->port(), "alice", "secret");
    EXPECT_EQ(second.ask("GET", "/key/state", cookie).body, R"({"state":"import_required"})");
    // Before the import an export is a conflict that overwriting does not mend, and its reason
    // says so, unlike the reason for an existing file.
    std::filesystem::create_directories(second.host("C:/out"));
    for (const char* body : {R"({"path": "C:/out/key.txt"})",
                             R"({"path": "C:/out/key.txt", "overwriteexit": true})"}) {
        WebReply early = second.ask("POST", "/key/export", cookie, body);
        EXPECT_EQ(early.status, 409) << body;
        std::string why = reason_of(early, early.body);
        EXPECT_NE(why.find("does not hold this account's key yet"), std::string::npos) << why;
        EXPECT_NE(why.find("import it first"), std::string::npos) << why;
        EXPECT_NE(why.find("Overwriting an existing file will not help"), std::string::npos) << why;
    }
    EXPECT_FALSE(std::filesystem::exists(second.host("C:/out/key.txt")));
    std::filesystem::create_directories(second.host("C:/in"));
    std::filesystem::copy_file(keyFile, second.host("C:/in/key.txt"));
    EXPECT_EQ(second.ask("POST", "/key/import", cookie, R"({"path": "C:/in/key.txt"})").status,
              200);
    EXPECT_EQ(second.ask("GET", "/key/state", cookie).body, R"({"state":"exported"})");
}

// Every bad path, body or key file is refused with its 4xx and a reason that names what is
// wrong; none of them changes the key's state or the file in the way.
TEST_F(KeysConsole, EveryRefusalSaysWhy) {
    std::filesystem::create_directories(agent_->host("C:/k/folder"));
    write_host_file(agent_->host("C:/k/garbage.txt"), "not a key at all\n");
    write_host_file(agent_->host("C:/k/empty.txt"), "");
    write_host_file(agent_->host("C:/k/other.txt"), std::string(42, 'A') + "E=\n");  // 32 bytes
    write_host_file(agent_->host("C:/k/taken.txt"), "notes");
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"export", R"({"path": "C:/nowhere/key.txt"})", 404, "The folder C:/nowhere does not"},
        {"export", R"("C:/k/taken.txt")", 409,
         "The file C:/k/taken.txt exists already. Tick \"Overwrite an existing file\" to "
         "replace it"},
        {"export", R"({"path": "C:/k/taken.txt", "overwriteexit": true})", 403, "not an exported"},
        {"import", R"({"path": "C:/k/missing.txt"})", 404, "The file C:/k/missing.txt does not"},
        {"import", R"("C:/k/garbage.txt")", 400, "is not a key exported by this agent"},
        {"import", R"("C:\\k\\empty.txt")", 400, "C:/k/empty.txt is not a key exported"},
        {"import", R"("C:/k/other.txt")", 400, "does not open this account's backups"},
        {"import", R"("C:/k/folder")", 400, "C:/k/folder is a folder"},
        {"import", "{path", 400, "The request is not JSON"},
    };
    for (const auto& [operation, body, status, words] : cases) {
        WebReply r = ask("POST", std::string("/key/") + operation, body);
        EXPECT_EQ(r.status, status) << body << ": " << r.body;
        EXPECT_NE(reason_of(r, r.body).find(words), std::string::npos) << body << ": " << r.body;
    }
    EXPECT_EQ(read_host_file(agent_->host("C:/k/taken.txt")), "notes");
    EXPECT_EQ(ask("GET", "/key/state").body, R"({"state":"export_required"})");
}

// A client that writes its whole request before it reads its reply, as most HTTP libraries do
// (here python's http.client, with 10 MiB), gets a refusal given before the body was read with
// its reason, not a reset: 413 where the key, offline-job and update handlers read at most 64
// KiB, 401 without a session and 403 from another site's page where the jobs handler reads 16
// MiB. Each next request is answered as before.
TEST_F(KeysConsole, ARefusalBeforeTheBodyReachesAClientThatSendsItWhole) {
    const std::string program = R"(
import http.client, json, sys
port, uri, headers = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
headers['Content-Type'] = 'application/json'
connection = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
try:
    connection.request('POST', uri, body=b'"' + b'x' * (10 << 20), headers=headers)
    reply = connection.getresponse()
    body = reply.read()
    reason = json.loads(body)['reason'] if body else ''
    print(reply.status, reason)
except OSError as e:
    print('failed:', repr(e))
)";
    const std::string session = "{\"Cookie\": \"" + cookie_ + "\"}";
    const std::string tooLarge = "413 The request is too large: this address takes at most 64 KiB.";
    const std::pair<const char*, std::string> cases[] = {
        {"/key/export", session},
        {"/key/import", session},
        {"/offlinejobs", session},
        {"/update/C:/x.exe", session},
        {"/jobs", "{}"},
        {"/jobs", "{\"Cookie\": \"" + cookie_ + "\", \"Origin\": \"http://elsewhere.example\"}"},
    };
    const std::string expected[] = {tooLarge, tooLarge, tooLarge, tooLarge, "401", "403"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [uri, headers] = cases[i];
        std::string output;
        tovel::testing::run_command("python3 -c " + tovel::testing::shell_quote(program) + " " +
                                        std::to_string(agent_->port()) + " " +
                                        tovel::testing::shell_quote(uri) + " " +
                                        tovel::testing::shell_quote(headers),
                                    &output);
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        EXPECT_EQ(output, expected[i]) << uri << " " << headers;
        EXPECT_EQ(ask("GET", "/key/state").status, 200) << uri;
    }
    EXPECT_EQ(ask("GET", "/jobs").body, "[]");
}

}  // namespace
}  // namespace portvane::testing
