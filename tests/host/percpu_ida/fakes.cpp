/*
 * What the tag allocator calls outside itself on the host: the log (the
 * last message is kept), warnings, the processor number, the preemption
 * count and the scheduler's sleep and wake-up.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/wait.h>
#include "host_unprefix.h"

std::string fake_last_log;

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);

int varno_printk(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fake_last_log = buf;
	return n;
}
void warn_slowpath_fmt(const char *, const int, const char *, ...) {}
void warn_slowpath_null(const char *, const int) {}
}

/*
 * The scheduler. Host per-CPU data is one copy, so every thread shares one
 * task record; only one thread sleeps at a time in these tests. A sleep
 * lasts until a wake-up puts the task back to running (or a short time-out,
 * after which the caller tests its condition again, as after a spurious
 * wake-up).
 */
namespace {
struct task_struct host_task;
std::mutex sched_lock;
std::condition_variable sched_cv;
} // namespace

std::atomic<int> fake_sleeps{ 0 };
std::atomic<long> fake_sleep_state{ -1 };

struct task_struct *fake_task(void)
{
	return &host_task;
}

extern "C" {
struct task_struct *current_task = &host_task;

void schedule(void)
{
	std::unique_lock<std::mutex> g(sched_lock);
	const long state = __atomic_load_n(&host_task.state, __ATOMIC_SEQ_CST);
	if (state == TASK_RUNNING)
		return;
	fake_sleeps++;
	fake_sleep_state = state;
	sched_cv.wait_for(g, std::chrono::milliseconds(5), [] {
		return __atomic_load_n(&host_task.state, __ATOMIC_SEQ_CST) == TASK_RUNNING;
	});
}

int default_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	auto *p = static_cast<struct task_struct *>(wait->private_data);
	std::lock_guard<std::mutex> g(sched_lock);
	if (!(__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) & mode))
		return 0;
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	sched_cv.notify_all();
	return 1;
}
}
