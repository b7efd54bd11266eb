#include "util/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The whole of a small text file, or "" when it cannot be read.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cgroup paths of the process, from /proc/self/cgroup: the unified one
// ("0::PATH") and that of the v1 hierarchy holding `controller`.
void own_cgroups(const std::string &controller, std::string *unified, std::string *v1) {
    std::istringstream lines(file_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            *unified = path;
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == controller) *v1 = path;
        }
    }
}

// `name` of the cgroup at `path` under `root` and of each one above it,
// innermost first, "" where it cannot be read; empty when none can.  Inside a
// cgroup namespace the process's own cgroup is the mount's root, which the
// last try reads.
std::vector<std::string> files_up(const std::string &root, std::string path,
                                  const std::string &name) {
    std::vector<std::string> found;
    bool any = false;
    for (;;) {
        found.push_back(file_text(root + path + (path == "/" ? "" : "/") + name));
        any = any || !found.back().empty();
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    if (!any) found.clear();
    return found;
}

// The cores the cgroup's CPU quota allows, or 0 for none.
int cgroup_cores() {
    int least = 0;
    auto take = [&](int cores) {
        if (cores > 0 && (least == 0 || cores < least)) least = cores;
    };
    for (const std::string &text : cgroup_files("cpu.max", "", "")) {
        // "max 100000" or "QUOTA PERIOD"; "" where a level has none
        long long quota = -1, period = 0;
        if (std::sscanf(text.c_str(), "%lld %lld", &quota, &period) == 2)
            take(quota_cores(quota, period));
    }
    // Each level's quota with its own period: the lists hold a line per level.
    const std::vector<std::string> quotas = cgroup_files("", "cpu", "cpu.cfs_quota_us");
    const std::vector<std::string> periods = cgroup_files("", "cpu", "cpu.cfs_period_us");
    for (size_t i = 0; i < quotas.size() && i < periods.size(); ++i) {
        if (!quotas[i].empty() && !periods[i].empty())
            take(quota_cores(std::atoll(quotas[i].c_str()), std::atoll(periods[i].c_str())));
    }
    return least;
}

// The system's refusal of a thread, said as what it stopped.
std::system_error thread_start_error(const std::system_error &e) {
    return std::system_error(e.code(), "cannot start a thread");
}

// Threads kept from one call of run_on_threads to the next.
class helpers {
  public:
    // Runs job(1) .. job(threads - 1) on kept threads and job(0) on the
    // caller's.  False, with nothing run, when the helpers are taken (a call
    // from a job, or from another thread at the same time) or were started by
    // the process this one was forked from.
    bool run(int threads, const std::function<void(int)> &job) {
        if (::getpid() != pid_ || is_helper()) return false;
        std::unique_lock<std::mutex> taken(taken_, std::try_to_lock);
        if (!taken.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(threads_.size()) < threads - 1) {
                const int index = static_cast<int>(threads_.size()) + 1;
                try {
                    threads_.emplace_back([this, index] { work(index); });
                } catch (const std::system_error &e) {
                    throw thread_start_error(e);
                }
            }
            job_ = &job;
            wanted_ = threads;
            remaining_ = threads - 1;
            ++round_;
        }
        start_.notify_all();
        job(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return remaining_ == 0; });
        job_ = nullptr;
        return true;
    }

  private:
    void work(int index) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return round_ != seen; });
            seen = round_;
            if (index >= wanted_) continue;
            const std::function<void(int)> *job = job_;
            lock.unlock();
            (*job)(index);
            lock.lock();
            if (--remaining_ == 0) done_.notify_one();
        }
    }

    // Whether the calling thread is one of the helpers.  Told by its id, not
    // a thread_local: the DICOM module holds a copy of this code, and the
    // leak checker cannot follow a loaded module's thread storage.
    bool is_helper() {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::thread &t : threads_) {
            if (t.get_id() == me) return true;
        }
        return false;
    }

    const pid_t pid_ = ::getpid();
    std::mutex taken_;  // one call at a time
    std::mutex mutex_;  // the fields below
    std::condition_variable start_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(int)> *job_ = nullptr;
    int wanted_ = 0, remaining_ = 0;
    uint64_t round_ = 0;
};

}  // namespace

int quota_cores(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    const int64_t cores = (quota + period - 1) / period;
    return static_cast<int>(std::min<int64_t>(cores, 1 << 20));
}

std::vector<std::string> cgroup_files(const std::string &name, const std::string &v1_controller,
                                      const std::string &v1_name) {
    std::string unified, v1;
    own_cgroups(v1_controller, &unified, &v1);
    std::vector<std::string> found;
    if (!name.empty() && !unified.empty()) found = files_up("/sys/fs/cgroup", unified, name);
    if (found.empty() && !v1_name.empty() && !v1.empty())
        found = files_up("/sys/fs/cgroup/" + v1_controller, v1, v1_name);
    return found;
}

int available_cores() {
    // Read once: neither changes under a run, and the loops ask often.
    static const int cores = [] {
        int n = 0;
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
        if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
        const int quota = cgroup_cores();
        if (quota > 0) n = std::min(n, quota);
        return std::max(1, n);
    }();
    return cores;
}

void run_on_threads(int threads, const std::function<void(int)> &job) {
    if (threads <= 1) {
        job(0);
        return;
    }
    // A job's exception, on whichever thread, reaches the caller: the first one.
    std::mutex failed_mutex;
    std::exception_ptr failed;
    const std::function<void(int)> guarded = [&](int t) {
        try {
            job(t);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failed_mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    // Never destroyed: its threads wait for work until the process ends.
    static helpers *const kept = new helpers;
    if (!kept->run(threads, guarded)) {
        std::vector<std::thread> started;
        try {
            for (int t = 1; t < threads; ++t) started.emplace_back(guarded, t);
        } catch (const std::system_error &e) {
            for (std::thread &h : started) h.join();
            throw thread_start_error(e);
        }
        guarded(0);
        for (std::thread &h : started) h.join();
    }
    if (failed) std::rethrow_exception(failed);
}

int64_t slab_count(int64_t count, int64_t most) {
    int64_t cores = available_cores();
    if (most > 0) cores = std::min(cores, most);
    return std::clamp<int64_t>(cores, 1, std::max<int64_t>(count, 1));
}

void for_slabs(int64_t count, const std::function<void(int64_t, int64_t, int64_t)> &f,
               int64_t most) {
    const int64_t slabs = slab_count(count, most);
    run_on_threads(static_cast<int>(slabs),
                   [&](int t) { f(count * t / slabs, count * (t + 1) / slabs, int64_t(t)); });
}

struct background_task::state {
    std::thread thread;
};

background_task::background_task() : state_(new state) {}

background_task::~background_task() { wait(); }

bool background_task::start(std::function<void()> task) {
    if (state_->thread.joinable()) return false;
    try {
        state_->thread = std::thread(std::move(task));
    } catch (const std::system_error &e) {
        throw thread_start_error(e);
    }
    return true;
}

void background_task::wait() {
    if (state_->thread.joinable()) state_->thread.join();
}

bool background_task::running() const { return state_->thread.joinable(); }
