/* The host scheduler of sleeper_host.h: schedule(), its I/O form and the two wake-ups. */
#include "sleeper_host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host_prefix.h"
#include <varno/sched.h>
#include <varno/wait.h>
#include "host_unprefix.h"

namespace {
struct task_struct host_task;
std::mutex sched_lock;
std::condition_variable sched_cv;

int wake(struct task_struct *p, unsigned int mode)
{
	std::lock_guard<std::mutex> g(sched_lock);
	if (!(__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) & mode))
		return 0;
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	sched_cv.notify_all();
	return 1;
}
} // namespace

std::atomic<int> host_sleeps{ 0 };
std::atomic<int> host_wakeups{ 0 };
std::atomic<long> host_sleep_state{ -1 };

struct task_struct *host_sleeper_task(void)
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
	host_sleeps++;
	host_sleep_state = state;
	sched_cv.wait_for(g, std::chrono::milliseconds(5), [] {
		return __atomic_load_n(&host_task.state, __ATOMIC_SEQ_CST) == TASK_RUNNING;
	});
}

/* Sleeps as schedule() does; a wake-up or the short time-out ends it, never the timeout. */
long io_schedule_timeout(long timeout)
{
	schedule();
	return timeout;
}

int wake_up_process(struct task_struct *p)
{
	host_wakeups++;
	return wake(p, TASK_NORMAL);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int)
{
	return wake(p, state);
}

int default_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return try_to_wake_up(static_cast<struct task_struct *>(wait->private_data), mode, sync);
}
}
