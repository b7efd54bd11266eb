// The process's one way to run work on several threads: how many cores it may
// use, threads kept from one parallel loop to the next, loops over slabs of a
// range, and one task behind the caller's work.  Nothing else starts threads
// or counts cores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The cores this process may run on (at least 1): those of its CPU affinity
// mask (taskset), and no more than its cgroup's CPU quota allows, rounded up.
int available_cores();

// The cores a quota of `quota` microseconds per `period` gives, rounded up;
// 0 for no quota (a negative quota, or a period that is not positive).
int quota_cores(int64_t quota, int64_t period);

// The text of the control file `name` of the process's cgroup and of each
// cgroup above it, innermost first, one entry a level ("" where that level's
// cannot be read): cgroup v2's file (say "cpu.max"), or, where the unified
// hierarchy has none, v1's `v1_name` in the hierarchy of `v1_controller` (say
// "cpu", "cpu.cfs_quota_us").  Empty where no level's can be read.  Shared by
// whatever reads a limit of the cgroup.
std::vector<std::string> cgroup_files(const std::string &name, const std::string &v1_controller,
                                      const std::string &v1_name);

// Runs job(t) for t = 0 .. threads - 1, each on a thread of its own (job 0 on
// the caller's), and returns when all have ended.  The other threads are kept
// for the next call: a thread that ends hands its stack back to the kernel,
// which stops every other thread of the process to flush its address
// translations, and the walks run phases shorter than that.  The first
// exception a job throws, on any thread, is thrown here once all have ended;
// a thread the system will not start throws std::system_error ("cannot start
// a thread: ..."), with no job run.
void run_on_threads(int threads, const std::function<void(int)> &job);

// The number of slabs for_slabs makes of `count` items: one per available
// core, or at most `most` (when positive), and at most `count`; at least 1.
int64_t slab_count(int64_t count, int64_t most = 0);

// Calls f(first, last, slab) for slab_count(count, most) slabs of [0, count),
// side by side on kept threads; returns when all are done.
void for_slabs(int64_t count, const std::function<void(int64_t, int64_t, int64_t)> &f,
               int64_t most = 0);

// One task run on a thread of its own behind the caller's work, which waits
// for it at wait() (or when destroyed).
class background_task {
  public:
    background_task();
    background_task(const background_task &) = delete;
    background_task &operator=(const background_task &) = delete;
    ~background_task();  // waits

    // Starts `task`; false, with nothing started, when one is still running.
    // std::system_error ("cannot start a thread: ...") when the system will
    // not start its thread.
    bool start(std::function<void()> task);
    // Returns when the task started last has ended (at once when none runs).
    void wait();
    // Whether a task was started and not yet waited for.
    bool running() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};
