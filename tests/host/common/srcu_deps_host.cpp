/*
 * Host versions of what kernel/rcu/srcu.cpp needs besides work queues and
 * per-CPU memory (list workqueue_host.cpp and percpu_host.cpp with it):
 * completions that really block across threads, microsecond delays, a
 * one-jiffy sleep, bottom-half sections (nothing to do on the host) and
 * the RCU waiting policy, which a test may set (host_rcu_expedited). All
 * weak, so an area with its own versions wins.
 */
#include "host_prefix.h"
#include <varno/completion.h>
#include <varno/rcupdate_wait.h>
#include <varno/kernel.h>
#include <varno/timer.h>
#include "host_unprefix.h"

#include <chrono>
#include <thread>

bool host_rcu_expedited;

/* srcu_read_lock() disables preemption around the counter update. */
[[gnu::weak]] int __preempt_count;

extern "C" {

[[gnu::weak]] void __init_swait_queue_head(struct swait_queue_head *q, const char *, void *)
{
	INIT_LIST_HEAD(&q->task_list);
}

[[gnu::weak]] void complete(struct completion *x)
{
	__atomic_fetch_add(&x->done, 1, __ATOMIC_RELEASE);
}

[[gnu::weak]] void wait_for_completion(struct completion *x)
{
	for (;;) {
		unsigned int done = __atomic_load_n(&x->done, __ATOMIC_ACQUIRE);
		if (done && __atomic_compare_exchange_n(&x->done, &done, done - 1, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
}

[[gnu::weak]] void __udelay(unsigned long usecs)
{
	std::this_thread::sleep_for(std::chrono::microseconds(usecs));
}

[[gnu::weak]] long schedule_timeout_uninterruptible(long timeout)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(4 * timeout));
	return 0;
}

/* Delayed work items are prepared with a timer; the host work queues keep their own delays. */
[[gnu::weak]] void init_timer_key(struct timer_list *, unsigned int, const char *) {}
[[gnu::weak]] void delayed_work_timer_fn(unsigned long) {}

[[gnu::weak]] void __local_bh_disable(void) {}
[[gnu::weak]] void __local_bh_enable(void) {}

[[gnu::weak]] bool rcu_gp_is_expedited(void)
{
	return host_rcu_expedited;
}

[[gnu::weak]] bool rcu_gp_is_normal(void)
{
	return false;
}

[[gnu::weak]] void wakeme_after_rcu(struct callback_head *head)
{
	complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

} // extern "C"
