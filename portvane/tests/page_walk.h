// What the browser tests of the pages share: where the sources and the pictures are, and a walk
// of the pages by one of the node scripts beside this file (pages_*.js), which drive Debian's
// chromium through playwright-core.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/testkit/machine_fixture.h"

namespace portvane::testing {

// The checkout (TOVEL_SOURCE_DIR, else the working folder).
inline std::string source_dir() {
    const char* source = std::getenv("TOVEL_SOURCE_DIR");
    return source ? source : ".";
}

// Where the walks leave their pictures (TOVEL_PICTURES, else build/pictures of the checkout).
inline std::string pictures_dir() {
    const char* pictures = std::getenv("TOVEL_PICTURES");
    if (pictures && *pictures) return pictures;
    return source_dir() + "/build/pictures";
}

// Writes settings (a JSON object) to a file of the machine and runs "node <script> <that file>
// <args>" for at most seconds; the script's output, also printed, goes to output. Returns the
// script's exit status (0 when the walk ended "done").
inline int walk_pages(const std::string& script, const std::string& settings,
                      const std::string& args, int seconds, std::string& output) {
    std::string file = tovel::testing::machine_root() + "/walk-settings.json";
    tovel::testing::write_host_file(file, settings);
    int status = tovel::testing::run_command(
        "timeout " + std::to_string(seconds) + " node " +
            tovel::testing::shell_quote(source_dir() + "/portvane/tests/" + script) + " " +
            tovel::testing::shell_quote(file) + (args.empty() ? "" : " " + args) + " 2>&1",
        &output);
    std::printf("%s", output.c_str());
    return status;
}

}  // namespace portvane::testing
