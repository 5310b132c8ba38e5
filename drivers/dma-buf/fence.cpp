/*
 * Fences: signalling with callbacks, the default wait, waiting for any of
 * several fences. The flag bits change atomically and may be read without
 * the lock; the callback list changes only under the fence's lock, and the
 * callbacks run with it held.
 */
#include <varno/fence.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/timekeeping.h>
#include <varno/trace_events_fence.h>

// Takes a fence from unsignalled to signalled and tells whoever asked. One flag bit records that
// somebody wants notice, and setting it first is what calls the driver's enable_signaling; another
// records completion. Waiters and drivers alike queue records on the callback list, which the
// signalling side drains, so a sleeping task is woken by an ordinary callback. A fence must pass
// through fence_init first, and its list must be empty when the last reference goes.
DEFINE_TRACE(fence_init);
DEFINE_TRACE(fence_destroy);
DEFINE_TRACE(fence_enable_signal);
DEFINE_TRACE(fence_signaled);
DEFINE_TRACE(fence_wait_start);
DEFINE_TRACE(fence_wait_end);
DEFINE_TRACE(fence_emit);
DEFINE_TRACE(fence_annotate_wait_on);
EXPORT_SYMBOL(__tracepoint_fence_emit);
EXPORT_SYMBOL(__tracepoint_fence_annotate_wait_on);

namespace {

constinit atomic64_t fence_context_counter = { 0 };

/* The waiter record of the default wait. */
struct default_wait_cb {
	struct fence_cb base;
	struct task_struct *task;
};

void fence_default_wait_cb(struct fence *, struct fence_cb *cb)
{
	// TASK_NORMAL covers both sleep states, so one callback serves interruptible and
	// uninterruptible waits.
	wake_up_state(container_of(cb, struct default_wait_cb, base)->task, TASK_NORMAL);
}

void set_timestamp(struct fence *fence)
{
	if (!fence->timestamp) {
		fence->timestamp = ktime_get();
		/* Seen before the signalled bit. */
		smp_wmb();
	}
}

/* Runs and unlinks each pending callback in list order; the lock is held. */
void run_callbacks(struct fence *fence)
{
	struct fence_cb *cur, *tmp;

	list_for_each_entry_safe(cur, tmp, &fence->cb_list, node) {
		// Unlinked before the call, because the callback may drop the last reference to the memory
		// holding the record, as a fence array's does. The self-linked node also tells
		// fence_remove_callback that it is too late.
		list_del_init(&cur->node);
		cur->func(fence, cur);
	}
}

/* Signalled if any fence of the array is. */
bool any_signaled(struct fence **fences, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fences[i]->flags))
			return true;
	return false;
}

} // namespace

extern "C" {

u64 fence_context_alloc(unsigned int num)
{
	BUG_ON(!num);
	// The add returns the counter after the step, so subtracting num gives the first number of the
	// block: from 0, a request for 3 returns 0 and the next caller starts at 3.
	return (u64)atomic64_add_return(num, &fence_context_counter) - num;
}
EXPORT_SYMBOL(fence_context_alloc);

void fence_init(struct fence *fence, const struct fence_ops *ops, spinlock_t *lock, u64 context,
		unsigned int seqno)
{
	BUG_ON(!lock);
	BUG_ON(!ops || !ops->wait || !ops->enable_signaling || !ops->get_driver_name ||
	       !ops->get_timeline_name);

	kref_init(&fence->refcount);
	fence->ops = ops;
	INIT_LIST_HEAD(&fence->cb_list);
	// Only the pointer is kept, so the lock must outlive the fence; several fences may share one.
	fence->lock = lock;
	fence->context = context;
	fence->seqno = seqno;
	fence->flags = 0UL;
	fence->timestamp = 0;
	fence->error = 0;
	trace_fence_init(fence);
}
EXPORT_SYMBOL(fence_init);

void fence_free(struct fence *fence)
{
	// Frees from the fence's own address, so a structure embedding the fence can use this only
	// with the fence at its start.
	kfree_rcu(fence, rcu);
}
EXPORT_SYMBOL(fence_free);

void fence_release(struct kref *kref)
{
	struct fence *fence = container_of(kref, struct fence, refcount);

	trace_fence_destroy(fence);
	BUG_ON(!list_empty(&fence->cb_list));
	if (fence->ops->release)
		fence->ops->release(fence);
	else
		fence_free(fence);
}
EXPORT_SYMBOL(fence_release);

int fence_signal_locked(struct fence *fence)
{
	int ret = 0;

	if (WARN_ON(!fence))
		return -EINVAL;
	set_timestamp(fence);
	if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
		ret = -EINVAL; /* the callbacks queued since still run */
	else
		trace_fence_signaled(fence);
	// fence_signal sets the bit before it takes the lock, so callbacks may still be queued
	// although the bit was already set. Whoever gets the lock first runs them, and the other finds
	// the list empty.
	run_callbacks(fence);
	return ret;
}
EXPORT_SYMBOL(fence_signal_locked);

int fence_signal(struct fence *fence)
{
	if (!fence)
		return -EINVAL;
	set_timestamp(fence);
	if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
		return -EINVAL;
	trace_fence_signaled(fence);
	// This side sets the signalled bit and then reads the enable bit; fence_add_callback sets the
	// enable bit and then reads the signalled one. At least one of them therefore sees the other,
	// and no callback is left behind.
	if (test_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags)) {
		unsigned long flags;

		spin_lock_irqsave(fence->lock, flags);
		run_callbacks(fence);
		spin_unlock_irqrestore(fence->lock, flags);
	}
	return 0;
}
EXPORT_SYMBOL(fence_signal);

void fence_enable_sw_signaling(struct fence *fence)
{
	if (!test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags) &&
	    !test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
		unsigned long flags;

		trace_fence_enable_signal(fence);
		spin_lock_irqsave(fence->lock, flags);
		// False means the fence has already completed. The lock is held, so fence_signal, which
		// takes it, would deadlock here.
		if (!fence->ops->enable_signaling(fence))
			fence_signal_locked(fence);
		spin_unlock_irqrestore(fence->lock, flags);
	}
}
EXPORT_SYMBOL(fence_enable_sw_signaling);

// On -ENOENT the callback will not run and the caller must act on the completion itself. On 0 the
// record must stay valid until it has run or been removed.
int fence_add_callback(struct fence *fence, struct fence_cb *cb, fence_func_t func)
{
	unsigned long flags;
	int ret = 0;

	if (WARN_ON(!fence || !func))
		return -EINVAL;
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
		INIT_LIST_HEAD(&cb->node);
		return -ENOENT;
	}

	spin_lock_irqsave(fence->lock, flags);
	bool was_set = test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags);
	// Tested again under the lock, as the fence may have been signalled since the first look.
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
		ret = -ENOENT;
	} else if (!was_set) {
		trace_fence_enable_signal(fence);
		if (!fence->ops->enable_signaling(fence)) {
			fence_signal_locked(fence);
			ret = -ENOENT;
		}
	}
	if (!ret) {
		cb->func = func;
		list_add_tail(&cb->node, &fence->cb_list);
	} else {
		INIT_LIST_HEAD(&cb->node);
	}
	spin_unlock_irqrestore(fence->lock, flags);
	return ret;
}
EXPORT_SYMBOL(fence_add_callback);

bool fence_remove_callback(struct fence *fence, struct fence_cb *cb)
{
	unsigned long flags;

	spin_lock_irqsave(fence->lock, flags);
	// Callbacks run under this lock, so an empty node on a record that was queued means its
	// callback has finished, not merely started.
	bool ret = !list_empty(&cb->node);
	if (ret)
		list_del_init(&cb->node);
	spin_unlock_irqrestore(fence->lock, flags);
	return ret;
}
EXPORT_SYMBOL(fence_remove_callback);

int fence_get_status(struct fence *fence)
{
	unsigned long flags;
	int status = 0;

	spin_lock_irqsave(fence->lock, flags);
	bool done = test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags);
	// Polling can discover a completion nobody has announced; signalling at once also runs the
	// queued callbacks.
	if (!done && fence->ops->signaled && fence->ops->signaled(fence)) {
		fence_signal_locked(fence);
		done = true;
	}
	// A recorded error takes the place of the plain 1; 0 means still pending.
	if (done)
		status = fence->error ? fence->error : 1;
	spin_unlock_irqrestore(fence->lock, flags);
	return status;
}
EXPORT_SYMBOL(fence_get_status);

signed long fence_default_wait(struct fence *fence, bool intr, signed long timeout)
{
	struct default_wait_cb cb;
	unsigned long flags;
	signed long ret = timeout;

	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
		return timeout;

	spin_lock_irqsave(fence->lock, flags);
	if (intr && signal_pending(current)) {
		ret = -ERESTARTSYS;
		goto out;
	}
	if (!test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags) &&
	    !test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
		trace_fence_enable_signal(fence);
		if (!fence->ops->enable_signaling(fence)) {
			fence_signal_locked(fence);
			goto out;
		}
	}
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags))
		goto out;

	cb.base.func = fence_default_wait_cb;
	cb.task = current;
	list_add(&cb.base.node, &fence->cb_list);

	while (!test_bit(FENCE_FLAG_SIGNALED_BIT, &fence->flags) && ret > 0) {
		// The state is set before the lock is dropped. The signaller needs that lock to run the
		// callback, so its wake-up comes later and is not lost.
		set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(fence->lock, flags);
		ret = schedule_timeout(ret);
		spin_lock_irqsave(fence->lock, flags);
		if (ret > 0 && intr && signal_pending(current))
			ret = -ERESTARTSYS;
	}
	// The record lives on this stack and must be off the list before returning; after a wake-up by
	// the callback it is off already.
	if (!list_empty(&cb.base.node))
		list_del(&cb.base.node);
	__set_current_state(TASK_RUNNING);
out:
	spin_unlock_irqrestore(fence->lock, flags);
	return ret;
}
EXPORT_SYMBOL(fence_default_wait);

signed long fence_wait_timeout(struct fence *fence, bool intr, signed long timeout)
{
	if (WARN_ON(timeout < 0))
		return -EINVAL;
	if (timeout == 0)
		return fence_is_signaled(fence) ? 1 : 0;

	trace_fence_wait_start(fence);
	signed long ret = fence->ops->wait(fence, intr, timeout);
	trace_fence_wait_end(fence);
	return ret;
}
EXPORT_SYMBOL(fence_wait_timeout);

signed long fence_wait_any_timeout(struct fence **fences, unsigned int count, bool intr, signed long timeout)
{
	signed long ret = timeout;
	unsigned int i;

	if (WARN_ON(!fences || !count || timeout < 0))
		return -EINVAL;
	if (timeout == 0) {
		for (i = 0; i < count; i++)
			if (fence_is_signaled(fences[i]))
				return 1;
		return 0;
	}

	auto *cb = (struct default_wait_cb *)kcalloc(count, sizeof(struct default_wait_cb), GFP_KERNEL);
	if (!cb)
		return -ENOMEM;

	for (i = 0; i < count; i++) {
		struct fence *fence = fences[i];

		// Only callbacks wake this wait, so a fence with its own wait operation is refused.
		if (fence->ops->wait != fence_default_wait) {
			ret = -EINVAL;
			goto fence_rm_cb;
		}
		cb[i].task = current;
		if (fence_add_callback(fence, &cb[i].base, fence_default_wait_cb)) {
			/* Signalled already: nothing to wait for. */
			goto fence_rm_cb;
		}
	}

	while (ret > 0) {
		set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
		// Tested after the task state is set: a signal arriving between the test and the sleep
		// makes the task runnable again.
		if (any_signaled(fences, count))
			break;
		ret = schedule_timeout(ret);
		if (ret > 0 && intr && signal_pending(current))
			ret = -ERESTARTSYS;
	}
	__set_current_state(TASK_RUNNING);

fence_rm_cb:
	// Here i is the number of records queued: a stop at index 2 removes records 1 and 0. This must
	// precede the kfree.
	while (i-- > 0)
		fence_remove_callback(fences[i], &cb[i].base);
	kfree(cb);
	return ret;
}
EXPORT_SYMBOL(fence_wait_any_timeout);

} // extern "C"
