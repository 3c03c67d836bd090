#pragma once

// updater-publish run in-process, with its exit code and what it printed on
// each stream kept for the test to look at.

#include <sstream>
#include <string>

#include "publish/cli/publish.h"

namespace test_support {

struct PublishOutcome {
    int code = -1;
    std::string out, err;
};

inline PublishOutcome run(const Arguments& args) {
    std::ostringstream out, err;
    PublishOutcome result;
    result.code = run_publish(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace test_support
