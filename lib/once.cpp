/*
 * One-time calls. The first caller of a site runs the function under
 * once_lock; afterwards a work item turns the site's key off so later
 * callers skip it with one test, without taking the lock.
 */
#include <varno/once.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

static constinit DEFINE_SPINLOCK(once_lock);

static void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);

	BUG_ON(!static_key_enabled(work->key));
	static_key_slow_dec(work->key);
	kfree(work);
}

/* Runs in any context: the allocation does not sleep, and failure only costs speed. */
static void once_disable_jump(struct static_key *key)
{
	struct once_work *w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);

	if (!w)
		return;
	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	schedule_work(&w->work);
}

extern "C" {

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock(&once_lock);
	*flags = 0;
	if (*done) {
		spin_unlock(&once_lock);
		return false;
	}
	/* The lock stays held while the caller runs the function (explicit calls: __do_once_done releases it). */
	return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags)
{
	*done = true;
	spin_unlock(&once_lock);
	once_disable_jump(once_key);
}

} // extern "C"
