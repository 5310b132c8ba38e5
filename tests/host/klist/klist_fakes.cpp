/* The warning path and the preemption count for the klist code on the host. */
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

std::mutex klist_warn_lock;
std::vector<std::string> klist_warnings;

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	std::lock_guard<std::mutex> g(klist_warn_lock);
	klist_warnings.push_back(buf);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	std::lock_guard<std::mutex> g(klist_warn_lock);
	klist_warnings.push_back("");
}

/* Raised by the list locks; one word for every thread, balanced, never read. */
extern "C" int __preempt_count;
int __preempt_count;

/*
 * The scheduler as klist_remove() sees it. Host per-CPU data is one copy, so
 * every thread shares one task record; only one thread sleeps at a time in
 * these tests. A sleep lasts until a wake-up puts the task back to running
 * (or a short time-out, after which the caller tests its condition again, as
 * a spurious wake-up would make it do).
 */
#include "host_prefix.h"
#include <varno/sched.h>
#include "host_unprefix.h"

#include <chrono>
#include <condition_variable>

namespace {
struct task_struct host_task;
std::mutex sched_lock;
std::condition_variable sched_cv;
} // namespace

std::atomic<int> klist_sleeps{ 0 };
std::atomic<int> klist_wakeups{ 0 };
std::atomic<long> klist_sleep_state{ -1 };

extern "C" {
struct task_struct *current_task = &host_task;

void schedule(void)
{
	std::unique_lock<std::mutex> g(sched_lock);
	const long state = __atomic_load_n(&host_task.state, __ATOMIC_SEQ_CST);
	if (state == TASK_RUNNING)
		return;
	klist_sleeps++;
	klist_sleep_state = state;
	sched_cv.wait_for(g, std::chrono::milliseconds(5), [] {
		return __atomic_load_n(&host_task.state, __ATOMIC_SEQ_CST) == TASK_RUNNING;
	});
}

int wake_up_process(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(sched_lock);
	klist_wakeups++;
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	sched_cv.notify_all();
	return 1;
}

/* No reader here outlives a grace period: the sections only need to nest. */
void rcu_host_read_lock(void) {}
void rcu_host_read_unlock(void) {}
}
