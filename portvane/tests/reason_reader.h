// What a person is told of a refusal, read as the pages read it: the "reason" of the reply's
// JSON body, parsed by python3's json module (an independent reader).
#pragma once

#include <string>

#include "portvane/tests/reply_head.h"
#include "tools/testkit/checkers.h"

namespace portvane::testing {

// The body's "reason" text when the reply says it is JSON; else "" (python fails on another body).
inline std::string reason_of(const ReplyHead& head, const std::string& body) {
    if (head.header("content-type") != "application/json") return "";
    return tovel::testing::python_with_input(
        "import json, sys\nprint(json.load(sys.stdin)['reason'], end='')", body);
}

}  // namespace portvane::testing
