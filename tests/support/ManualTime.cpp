/*
 * Runs scheduled actions on the thread that calls advance(), with time moving from one due moment
 * to the next. The factory in ManualTime hands each ManualScheduler to its user and keeps a plain
 * pointer, which the scheduler's destructor withdraws through forget(). advance() picks the
 * earliest due action across the running schedulers, moves the clock to it and runs it with no
 * mutex held. Where both mutexes are needed, ManualTime's is taken before a scheduler's, and code
 * holding a scheduler's mutex must not call into ManualTime's locking methods.
 */
#include "tests/support/ManualTime.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace vln {
namespace test {

// One scheduler of a ManualTime. Actions are kept in registration order; the due time of
// an armed action is on the manual clock's monotonic axis.
class ManualScheduler : public agent::Scheduler {
public:
    explicit ManualScheduler(ManualTime& time) : time_(time) {}
    // Blocks while another thread's advance() has this scheduler picked, so the members outlive
    // that run.
    ~ManualScheduler() override { time_.forget(this); }

    void start() override {
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = true;
    }
    // Like a real scheduler's, returns only once an action running on another thread has
    // finished: the owner destroys what the actions use right after.
    void stop() override {
        std::unique_lock<std::mutex> lock(mutex_);
        running_ = false;
        // The action may be blocked in a wait that only the test's callback ends, so that callback
        // runs before the wait below. The mutex is released for it because stopWaits() takes
        // ManualTime's mutex, and because runOneDue() needs this one to report the action
        // finished.
        if (acting_ && actingThread_ != std::this_thread::get_id()) {
            lock.unlock();
            time_.stopWaits();
            lock.lock();
        }
        // An action that stops its own scheduler passes at once; it would otherwise wait for
        // itself.
        idle_.wait(lock, [this] { return !acting_ || actingThread_ == std::this_thread::get_id(); });
    }
    void registerTimedAction(const agent::utf8::string& name, std::chrono::nanoseconds delay,
                             std::chrono::nanoseconds period, const std::function<void()>& action) override {
        add(name, delay, period, action, true);
    }
    void registerMutableTimedAction(const agent::utf8::string& name, std::chrono::nanoseconds delay,
                                    const std::function<void()>& action) override {
        // A period of zero makes the action run once per arming. With a delay of zero or less it
        // is registered but stays disarmed until updateMutableTimedAction() gives it a positive
        // one.
        add(name, delay, std::chrono::nanoseconds(0), action, delay.count() > 0);
    }
    void updateMutableTimedAction(const agent::utf8::string& name, std::chrono::nanoseconds delay) override {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& entry : actions_) {
            if (entry.name == name.data()) {
                entry.armed = delay.count() > 0;
                // The delay counts from the present manual time and replaces the earlier due time,
                // rather than adding to it.
                entry.due = time_.clock().steadyNow() + delay;
            }
        }
    }
    bool runsOnThisThread() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return acting_ && actingThread_ == std::this_thread::get_id();
    }

    // The earliest due time of an armed action, when running.
    std::optional<std::chrono::steady_clock::time_point> nextDue() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::optional<std::chrono::steady_clock::time_point> next;
        // A scheduler not started or already stopped reports nothing, so advance() passes over it
        // while its entries keep their due times.
        if (!running_) {
            return next;
        }
        for (const auto& entry : actions_) {
            if (entry.armed && (!next || entry.due < *next)) {
                next = entry.due;
            }
        }
        return next;
    }

    // Runs the first action due at or before now; false when there is none. The action runs
    // without the scheduler's mutex, as a real scheduler runs it.
    bool runOneDue(std::chrono::steady_clock::time_point now) {
        std::function<void()> action;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!running_) {
                return false;
            }
            auto due = actions_.end();
            for (auto it = actions_.begin(); it != actions_.end(); ++it) {
                // The strict comparison lets the earlier registration win a tie: of two actions
                // due at 10 s, the one added first runs first.
                if (it->armed && it->due <= now && (due == actions_.end() || it->due < due->due)) {
                    due = it;
                }
            }
            if (due == actions_.end()) {
                return false;
            }
            // Disarmed before it runs, so that an action that arms itself again through
            // updateMutableTimedAction() keeps that new arming.
            due->armed = false;
            action = due->action;
            // An index, not an iterator, is kept, because the action may register others and make
            // the vector reallocate. Entries are never removed, so the index stays valid.
            index = static_cast<std::size_t>(due - actions_.begin());
            acting_ = true;
            actingThread_ = std::this_thread::get_id();
        }
        action();
        std::lock_guard<std::mutex> guard(mutex_);
        acting_ = false;
        idle_.notify_all();
        Entry& entry = actions_[index];
        // The next period starts from the time after the action, and it also overrides a disarming
        // done by the action itself. A one-shot entry stays as the action left it.
        if (entry.periodic) {
            entry.armed = true;
            entry.due = time_.clock().steadyNow() + entry.period;
        }
        return true;
    }

    std::vector<std::string> armedNames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> names;
        for (const auto& entry : actions_) {
            if (entry.armed && running_) {
                names.push_back(entry.name);
            }
        }
        return names;
    }

private:
    struct Entry {
        std::string name;
        std::function<void()> action;
        std::chrono::nanoseconds period;
        bool periodic;
        bool armed;
        std::chrono::steady_clock::time_point due;
    };

    void add(const agent::utf8::string& name, std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
             const std::function<void()>& action, bool armed) {
        std::lock_guard<std::mutex> guard(mutex_);
        // The first registration of a name stands; a later one is ignored, with its delay and
        // action.
        for (const auto& entry : actions_) {
            if (entry.name == name.data()) {
                return;
            }
        }
        const bool periodic = period.count() > 0;
        // A negative delay is raised to zero, which makes the action due at the present manual
        // time.
        actions_.push_back(
            {name.data(), action, period, periodic, armed, time_.clock().steadyNow() + std::max(delay, {})});
    }

    ManualTime& time_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false;
    bool acting_ = false;
    std::thread::id actingThread_;
    std::vector<Entry> actions_;
};

// The factory captures this, so the ManualTime must outlive every scheduler made by it. The
// scheduler joins the list on creation, before start() is called.
ManualTime::ManualTime(std::int64_t wallMillis)
    : clock_(wallMillis), timeSource_{clock_, [this](bool) {
                                          auto scheduler = std::make_unique<ManualScheduler>(*this);
                                          std::lock_guard<std::mutex> guard(mutex_);
                                          schedulers_.push_back(scheduler.get());
                                          return std::unique_ptr<agent::Scheduler>(std::move(scheduler));
                                      }} {}

ManualTime::~ManualTime() = default;

void ManualTime::forget(ManualScheduler* scheduler) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An application thread may drop the last user of an agent state, and with it its
    // scheduler, while advance() is about to run that scheduler's action.
    picked_.wait(lock, [&] { return pickedScheduler_ != scheduler || pickedBy_ == std::this_thread::get_id(); });
    // After this, neither advance() nor armedActions() can reach the scheduler through the list.
    schedulers_.erase(std::remove(schedulers_.begin(), schedulers_.end(), scheduler), schedulers_.end());
}

void ManualTime::advance(std::chrono::nanoseconds step) {
    // The end is fixed once, so actions armed along the way also run if they fall due by then.
    // With a step of 25 s and an action due first at 10 s with a period of 10 s, it runs at 10 s
    // and 20 s, and the clock then goes on to 25 s.
    const auto end = clock_.steadyNow() + step;
    for (;;) {
        // The scheduler list is read under the mutex, but actions run without it: an action
        // may build or destroy schedulers (a re-registration makes a new agent state).
        ManualScheduler* next = nullptr;
        std::chrono::steady_clock::time_point nextDue = end;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (ManualScheduler* scheduler : schedulers_) {
                const auto due = scheduler->nextDue();
                // An action due exactly at the end still runs. Between schedulers with equal due
                // times the one created first wins.
                if (due && *due <= nextDue && (next == nullptr || *due < nextDue)) {
                    next = scheduler;
                    nextDue = *due;
                }
            }
            // Recorded under the same lock as the search, so forget() cannot remove the scheduler
            // between the choice and the run.
            pickedScheduler_ = next;
            pickedBy_ = std::this_thread::get_id();
        }
        if (next == nullptr) {
            break;
        }
        // An action can be overdue, for instance when its scheduler was started after the due
        // time; the clock then stays where it is.
        if (nextDue > clock_.steadyNow()) {
            clock_.advance(nextDue - clock_.steadyNow());
        }
        // The result is not needed: if the action was disarmed or the scheduler stopped meanwhile,
        // nothing runs and the loop searches again.
        next->runOneDue(clock_.steadyNow());
        std::lock_guard<std::mutex> guard(mutex_);
        pickedScheduler_ = nullptr;
        picked_.notify_all();
    }
    if (end > clock_.steadyNow()) {
        clock_.advance(end - clock_.steadyNow());
    }
}

void ManualTime::onStopWaiting(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(mutex_);
    stopWaiting_ = std::move(action);
}

void ManualTime::stopWaits() {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied so that it runs without the mutex, which leaves it free to call back into this
        // object.
        action = stopWaiting_;
    }
    if (action) {
        action();
    }
}

// Lists schedulers in creation order and their actions in registration order; an action being run
// is disarmed and so absent unless it armed itself again.
std::vector<std::string> ManualTime::armedActions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> names;
    for (const ManualScheduler* scheduler : schedulers_) {
        const auto own = scheduler->armedNames();
        names.insert(names.end(), own.begin(), own.end());
    }
    return names;
}

}  // namespace test
}  // namespace vln
