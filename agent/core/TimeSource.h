#pragma once

#include <functional>
#include <memory>

#include "agent/core/Clock.h"
#include "agent/core/Scheduler.h"

namespace vln {
namespace agent {

// Makes a scheduler; finalRun as for createDefaultScheduler.
using SchedulerFactory = std::function<std::unique_ptr<Scheduler>(bool finalRun)>;

// Where an agent takes its time from: the clock every time stamp and interval is read from, and
// the schedulers that run its timed actions. Production uses the real clocks and threads; a
// test drives both by hand and so runs minutes of agent life in milliseconds.
struct TimeSource {
    const Clock& clock;
    SchedulerFactory makeScheduler;
};

// The system clock and createDefaultScheduler; lives until the process ends.
const TimeSource& systemTimeSource();

}  // namespace agent
}  // namespace vln
