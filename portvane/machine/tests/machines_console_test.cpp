// The restore catalogue's machines, this machine's name, a selection's size and offline jobs
// through the agent run in the console, with curl and the simulator.
#include "portvane/tests/console_agent.h"
//
#include <filesystem>
#include <tuple>

#include "portvane/tests/reason_reader.h"
#include "tools/testkit/checkers.h"

namespace portvane::testing {
namespace {

using tovel::testing::python_with_input;
using tovel::testing::write_host_file;

using MachinesConsole = ConsoleHandlers;

// The source reply for the one folder C:\t at root, as python's walk counts it: the folder
// itself and every folder below, the files whose names end in suffix (without case) and their
// bytes.
std::string pythonCount(const std::string& root, const std::string& suffix) {
    // Python's walk starts the folder count at 1 for the root and adds each level's subfolders.
    // For the tree built below (a, a/b and e) that gives 4 dirs; with suffix "" it gives 4 files
    // and 5+1000+70000+1 = 71006 bytes. The case-blind match on ".txt" keeps one.txt, two.txt and
    // four.TXT: 3 files and 1006 bytes. The source name is escaped twice: once for Python, then
    // again for JSON.
    return python_with_input(
        "import os, sys\nd, f, s = 1, 0, 0\n"
        "for top, dirs, files in os.walk(sys.stdin.read()):\n"
        "    d += len(dirs)\n"
        "    for n in files:\n"
        "        if n.lower().endswith('" +
            suffix +
            "'):\n"
            "            f += 1; s += os.path.getsize(os.path.join(top, n))\n"
            "print('{\"dirs\":%d,\"files\":%d,\"size\":%d,\"source\":[\"C:\\\\\\\\t\"]}' "
            "% (d, f, s), end='')",
        root);
}

TEST_F(MachinesConsole, MachinesDefinitionsAndSourceSize) {
    // Without the session these are refused with 401, whatever the machine path.
    for (const char* path : {"/machines", "/machines/localmachine", "/machines/desk/jobids"})
        EXPECT_EQ(askWithout("GET", path).status, 401) << path;
    EXPECT_EQ(askWithout("POST", "/source", R"({"source": ["C:/"]})").status, 401);

    // Two definitions at the simulator for different machines; the expected list puts "Laptop"
    // before "desk", as byte order places uppercase first.
    service_->control("POST", "definitions",
                      R"({"owner": "alice", "machine": "desk", "id": "j1", "name": "Photos"})");
    service_->control("POST", "definitions",
                      R"({"owner": "alice", "machine": "Laptop", "id": "j2", "name": "Mail"})");
    WebReply machines = ask("GET", "/machines");
    EXPECT_EQ(machines.status, 200);
    EXPECT_EQ(machines.body, R"(["Laptop","desk"])");

    WebReply local = ask("GET", "/machines/localmachine");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.header("content-type"), "application/json");
    // The name the agent reports must equal the host name Python reads on the same machine.
    EXPECT_EQ(python_with_input("import json, sys, socket\n"
                                "print(json.load(sys.stdin)['localmachine'] == "
                                "socket.gethostname())",
                                local.body),
              "True\n");

    // An upper-case, domain-qualified name still finds desk's definition, but the request recorded
    // at the service keeps the name exactly as the browser gave it.
    WebReply jobs = ask("GET", "/machines/DESK.example.org/jobids");
    EXPECT_EQ(jobs.status, 200);
    EXPECT_EQ(jobs.header("content-type"), "application/json");
    EXPECT_EQ(jobs.body, R"([{"id":"j1","machine":"desk","name":"Photos"}])");
    EXPECT_EQ(python_with_input("import json, sys\nprint(json.load(sys.stdin)['requests'][-1]"
                                "['machine'])",
                                service_->control("GET", "requests?kind=definitions_by_machine")),
              "DESK.example.org\n");
    // Only /machines, /machines/localmachine and /machines/<name>/jobids are served; other shapes
    // get 400 and other methods 403.
    EXPECT_EQ(ask("GET", "/machines/x").status, 400);
    EXPECT_EQ(ask("GET", "/machines/x/jobs").status, 400);
    EXPECT_EQ(ask("POST", "/machines").status, 403);

    // A tree of folders and files, counted by python's walk.
    std::string t = agent_->host("C:/t");
    std::filesystem::create_directories(t + "/a/b");
    std::filesystem::create_directories(t + "/e");
    write_host_file(t + "/one.txt", "12345");
    write_host_file(t + "/a/two.txt", std::string(1000, 'x'));
    write_host_file(t + "/a/b/three.bin", std::string(70000, 'y'));
    write_host_file(t + "/e/four.TXT", "4");
    // The expected reply is computed before the agent is asked, so both see the same tree.
    std::string walk = pythonCount(t, "");
    WebReply all = ask("POST", "/source", R"({"source": ["C:/t"]})");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body, walk);
    std::string txt = pythonCount(t, ".txt");
    EXPECT_EQ(ask("POST", "/source", R"({"source": ["C:/t"], "inclusion": [".txt"]})").body, txt);
    // The missing folder and the relative spellings "t" and "C:t" add nothing, and the source list
    // holds only C:\t. Excluding .bin changes nothing once only .txt is included.
    EXPECT_EQ(ask("POST", "/source",
                  R"({"source": ["C:/t", "C:/none", "t", "C:t"], "exclusion": [".bin"],
                      "inclusion": [".txt"]})")
                  .body,
              txt);
    // Unlike pythonCount's start at 1, a source that does not exist counts no folder at all.
    EXPECT_EQ(ask("POST", "/source", R"({"source": ["C:/none"]})").body,
              R"({"dirs":0,"files":0,"size":0,"source":[]})");
    // A source or inclusion that is not a non-empty array, or a body that is not JSON, is refused.
    EXPECT_EQ(ask("POST", "/source", R"({"source": []})").status, 400);
    EXPECT_EQ(ask("POST", "/source", R"({"source": "C:/t"})").status, 400);
    EXPECT_EQ(ask("POST", "/source", R"({"source": ["C:/t"], "inclusion": ".txt"})").status, 400);
    EXPECT_EQ(ask("POST", "/source", "{").status, 400);
    EXPECT_EQ(ask("GET", "/source").status, 403);
}

TEST_F(MachinesConsole, OfflineJobs) {
    EXPECT_EQ(askWithout("GET", "/offlinejobs").status, 401);
    EXPECT_EQ(askWithout("POST", "/offlinejobs", R"({"drive": "E:"})").status, 401);

    WebReply applied = ask("POST", "/offlinejobs", R"({"drive": "E:"})");
    EXPECT_EQ(applied.status, 200);
    // The job id is only known from the apply reply; the later requests name it.
    std::string id = python_with_input(
        "import json, sys\nprint(json.load(sys.stdin)['id'], end='')", applied.body);
    ASSERT_FALSE(id.empty());
    std::string named = "{\"id\": \"" + id + "\"}";
    // A trailing segment after /offlinejobs/info is still answered as info, as
    // /offlinejobs/anything is still the list.
    WebReply info = ask("POST", "/offlinejobs/info/extra", named);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(python_with_input("import json, sys\nj = json.load(sys.stdin)\n"
                                "print(j['drive'], j['state'])",
                                info.body),
              "E: applied\n");
    EXPECT_EQ(ask("GET", "/offlinejobs/anything").body,
              "[{\"drive\":\"E:\",\"id\":\"" + id + "\",\"state\":\"applied\"}]");
    // A deleted job stays listed, with its state changed to cancelled.
    EXPECT_EQ(ask("POST", "/offlinejobs/delete", named).status, 200);
    EXPECT_EQ(ask("GET", "/offlinejobs").body,
              "[{\"drive\":\"E:\",\"id\":\"" + id + "\",\"state\":\"cancelled\"}]");
    EXPECT_EQ(ask("POST", "/offlinejobs/info", R"({"id": "nothing"})").status, 404);

    // Nothing is sent for an empty body, or for an unknown operation; each refusal says why.
    int before = seen("offline_job_apply") + seen("offline_job_cancel");
    const std::tuple<const char*, const char*, std::string, int, const char*> cases[] = {
        {"POST", "/offlinejobs", "", 400, "The application is empty"},
        {"POST", "/offlinejobs/delete", "", 400, "Name the offline job"},
        {"POST", "/offlinejobs/cancel", named, 404, "POST /offlinejobs, /offlinejobs/info"},
        {"PUT", "/offlinejobs", named, 403, "listed with GET /offlinejobs"},
        {"POST", "/offlinejobs", R"({"drive": "E:\u0001"})", 400, "a control character"},
    };
    for (const auto& [method, uri, body, status, words] : cases) {
        WebReply r = ask(method, uri, body);
        EXPECT_EQ(r.status, status) << method << " " << uri;
        // reason_of takes the refusal's reason from the reply; each case expects a fragment of it,
        // so the wording tells the browser what to do.
        EXPECT_NE(reason_of(r, r.body).find(words), std::string::npos) << uri << r.body;
    }
    EXPECT_EQ(seen("offline_job_apply") + seen("offline_job_cancel"), before);

    // A remote refusal reaches the browser with its status, reason and body.
    service_->control("POST", "faults",
                      R"({"kind": "offline_job_list", "action": "status", "status": 401,
                          "body": "{\"error\":\"expired\"}", "times": 1})");
    // The fault fires once, on this list: the simulator's 401, its reason phrase and its JSON body
    // reach the browser unchanged rather than being mapped to another status.
    WebReply refused = ask("GET", "/offlinejobs");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.reason, "Unauthorized");
    EXPECT_EQ(refused.body, R"({"error":"expired"})");
}

}  // namespace
}  // namespace portvane::testing
