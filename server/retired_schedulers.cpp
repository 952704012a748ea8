#include "server/retired_schedulers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/allocation.h"
#include "engine/task_scheduler.h"
#include "platform/sync/lock_check.h"

namespace {

// The schedulers of one core, by address only.
using CoreSchedulerIds = std::array<const TaskScheduler*, std::tuple_size_v<CoreSchedulers>>;

// The schedulers retired and not yet joined, process-wide, and the threads that join them for
// a release made on one of their workers.
class Retirements {
  public:
    static Retirements& instance() {
        static Retirements r;
        return r;
    }

    // Never allocates: it runs under the core's locks, at a shutdown that must not fail.
    void begin(TaskScheduler* s) {
        std::lock_guard lock(mutex_);
        if (listed_ < retiring_.size()) {
            retiring_[listed_++] = s;
        } else {
            ++unlisted_;  // counted, but not recognised by wait() as the caller's own
        }
    }
    void end(const CoreSchedulerIds& done, std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            const auto last = retiring_.begin() + static_cast<std::ptrdiff_t>(listed_);
            const auto it = std::find(retiring_.begin(), last, done[i]);
            if (it != last) {
                *it = retiring_[--listed_];
            } else if (unlisted_ > 0) {
                --unlisted_;
            }
        }
        cv_.notify_all();
    }
    void add_joiner(std::thread joiner) {
        std::lock_guard lock(mutex_);
        if (!try_allocation([&] { joiners_.push_back(std::move(joiner)); })) {
            joiner.detach();  // it ends by itself; only nobody joins it
        }
    }
    bool in_progress() {
        std::lock_guard lock(mutex_);
        return busy_locked();
    }
    bool wait() {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(mutex_);
            const TaskScheduler* mine = TaskScheduler::current_worker_scheduler();
            const auto last = retiring_.begin() + static_cast<std::ptrdiff_t>(listed_);
            if (mine != nullptr && std::find(retiring_.begin(), last, mine) != last) {
                return false;
            }
            ++waiting_;
            cv_.wait(lock, [&] { return !busy_locked(); });
            --waiting_;
            ended.swap(joiners_);
        }
        // Each has called end() and has nothing left to do but return.
        for (std::thread& t : ended) {
            t.join();
        }
        return true;
    }

    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    // At the process's exit, which waits for shutdowns first; a joiner still here then (a
    // reference the exit did not wait for was released late) is left to the process's end
    // rather than ending the process with std::terminate.
    ~Retirements() {
        for (std::thread& t : joiners_) {
            t.detach();
        }
    }

  private:
    bool busy_locked() {
        CALVEX_ASSERT_HELD(mutex_);
        return listed_ > 0 || unlisted_ > 0;
    }

    // Lock order: a leaf, taken under the registry and core locks when a shutdown retires
    // schedulers; nothing else is taken under it.
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    // Only compared, never used. A core's shutdown waits for the previous one, so a handful
    // are listed at most; the room is generous.
    std::array<const TaskScheduler*, 64> retiring_{};
    std::size_t listed_ = 0;
    std::size_t unlisted_ = 0;
    std::vector<std::thread> joiners_;
};

}  // namespace

void RetiredSchedulers::take(CoreSchedulers* from) {
    for (auto& s : *from) {
        if (!s) {
            continue;
        }
        const auto free_slot =
            std::find_if(schedulers_.begin(), schedulers_.end(), [](const auto& h) { return !h; });
        if (free_slot == schedulers_.end()) {
            return;  // a second core's: it stays there and goes with that core
        }
        Retirements::instance().begin(s.get());
        *free_slot = std::move(s);
    }
}

bool RetiredSchedulers::shutdown_in_progress() {
    return Retirements::instance().in_progress();
}

bool RetiredSchedulers::wait_for_shutdowns() {
    return Retirements::instance().wait();
}

int RetiredSchedulers::waiting_for_test() {
    return Retirements::instance().waiting();
}

RetiredSchedulers::~RetiredSchedulers() {
    CoreSchedulerIds ids{};
    std::size_t count = 0;
    TaskScheduler* own = nullptr;
    for (const auto& s : schedulers_) {
        if (!s) {
            continue;
        }
        ids[count++] = s.get();
        if (s.get() == TaskScheduler::current_worker_scheduler()) {
            own = s.get();
        }
    }
    if (count == 0) {
        return;
    }
    if (own == nullptr) {
        for (auto& s : schedulers_) {
            s.reset();  // each stops and joins its threads
        }
        Retirements::instance().end(ids, count);
        return;
    }
    // On one of their workers: every one of them stops handing out tasks now, so no task
    // starts after the shutdown; this thread is joined, with the rest, by another one once the
    // running task has returned.
    for (const auto& s : schedulers_) {
        if (s) {
            s->end_dispatching();
        }
    }
    std::shared_ptr<CoreSchedulers> held;
    try {
        held = std::make_shared<CoreSchedulers>(std::move(schedulers_));
        std::thread joiner([held, ids, count] {
            for (auto& s : *held) {
                s.reset();
            }
            Retirements::instance().end(ids, count);
        });
        Retirements::instance().add_joiner(std::move(joiner));
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
        // No thread to join them: the others are joined here, and this worker's scheduler,
        // which cannot be, is left stopped to the process's end rather than destroyed under
        // its own running thread.
        for (auto& s : held ? *held : schedulers_) {
            if (s.get() == own) {
                (void)s.release();
            } else {
                s.reset();
            }
        }
        Retirements::instance().end(ids, count);
    }
}
