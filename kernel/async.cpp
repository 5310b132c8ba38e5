/*
 * Asynchronous function calls.
 *
 * Every call gets the next cookie and joins its domain's pending list (and
 * the global one, for registered domains) in cookie order, then runs as a
 * work item of the unbound system queue. Calls finish in any order; a
 * waiter only looks at the head of a list, the oldest call not yet
 * finished, so waiting for cookie N waits for every call below N.
 */
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/preempt.h>
#include <varno/timekeeping.h>

/* Set in a task that has queued asynchronous work (module loading looks at it). */
#ifndef PF_USED_ASYNC
#define PF_USED_ASYNC 0x00004000
#endif

namespace {

/* Beyond this many queued calls new ones run at once, in the caller. */
constexpr int MAX_WORK = 32768;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

constinit async_cookie_t next_cookie = 1;
constinit LIST_HEAD(async_global_pending);
constinit DEFINE_SPINLOCK(async_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(async_done);
constinit atomic_t entry_count = ATOMIC_INIT(0);

/* Boot-time debugging lines: only while the system is still starting. */
bool async_debug(void)
{
	return initcall_debug && system_state < SYSTEM_RUNNING;
}

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (!list_empty(pending)) {
		struct async_entry *first;

		if (domain)
			first = list_first_entry(pending, struct async_entry, domain_list);
		else
			first = list_first_entry(pending, struct async_entry, global_list);
		ret = first->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

}  // namespace

/* The work function of every entry; current_is_async() recognises it. */
static void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	unsigned long flags;
	ktime_t calltime = 0;

	if (async_debug()) {
		printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", (long long)entry->cookie, (void *)entry->func,
			 task_pid_nr(current));
		calltime = ktime_get();
	}

	entry->func(entry->data, entry->cookie);

	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), calltime);

		printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n", (long long)entry->cookie,
			 (void *)entry->func, (long long)(ktime_to_ns(delta) >> 10));
	}

	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up(&async_done);
}

static async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain)
{
	struct async_entry *entry;
	unsigned long flags;
	async_cookie_t newcookie;

	/* Callers may have interrupts off: no sleeping allocation. */
	entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC));

	/* Out of memory or too much queued: run it here, still in cookie order. */
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);

		func(data, newcookie);
		return newcookie;
	}

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	current->flags |= PF_USED_ASYNC;

	queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &entry->work);
	return newcookie;
}

extern "C" {

constinit ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t async_schedule(async_func_t func, void *data)
{
	return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return __async_schedule(func, data, domain);
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr);
}

void async_unregister_domain(struct async_domain *domain)
{
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irqrestore(&async_lock, flags);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	ktime_t starttime = 0;

	if (async_debug()) {
		printk(KERN_DEBUG "async_waiting @ %i\n", task_pid_nr(current));
		starttime = ktime_get();
	}

	wait_event(async_done, lowest_in_progress(domain) >= cookie);

	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), starttime);

		printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", task_pid_nr(current),
			 (long long)(ktime_to_ns(delta) >> 10));
	}
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void)
{
	if (in_interrupt() || !(current->flags & PF_WQ_WORKER))
		return false;
	struct work_struct *work = current_work();
	return work && work->func == async_run_entry_fn;
}

}  // extern "C"
