#include "agent/core/Clock.h"

namespace vln {
namespace agent {

namespace {

class SystemClock final : public Clock {
public:
    std::int64_t wallMillis() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
    // Never destroyed: every thread reads the time, also while the process's static objects go.
    static const SystemClock* const clock = new SystemClock;
    return *clock;
}

}  // namespace agent
}  // namespace vln
