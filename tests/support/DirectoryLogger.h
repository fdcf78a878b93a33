#pragma once

#include "tests/support/CapturingLogger.h"

namespace vln::test {

// A capturing logger that claims to write below the directories a test gives it.
class DirectoryLogger : public CapturingLogger {
public:
    using agent::Logger::addLogDirectory;
};

}  // namespace vln::test
