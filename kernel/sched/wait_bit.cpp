/*
 * Bit waiting: a task waits for one bit of a word (or for an atomic_t to
 * reach 0) on one of the scheduler's shared queues. Entries carry the word
 * and bit as their key, so a wake-up for another bit of a word that hashes
 * to the same queue leaves them asleep.
 */
#include <varno/wait_bit.h>
#include <varno/sched.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

inline bool word_bit_set(const struct wait_bit_key *key)
{
	return __wait_test_bit(key->bit_nr, key->flags);
}

/* The queue of an atomic_t: bit 0 of its address picks the bit, so it shares the bit-wait hash. */
inline wait_queue_head_t *atomic_t_waitqueue(atomic_t *p)
{
	int bit = 0;

	if (sizeof(long) == 8)
		bit = (int)((unsigned long)p & 1);
	return bit_waitqueue((void *)((unsigned long)p & ~1UL), bit);
}

void init_bit_entry(struct wait_bit_queue *q, void *word, int bit, wait_queue_func_t func)
{
	q->key.flags = word;
	q->key.bit_nr = bit;
	q->key.timeout = 0;
	q->wait.flags = 0;
	q->wait.private_data = current;
	q->wait.func = func;
	INIT_LIST_HEAD(&q->wait.task_list);
}

} // namespace

extern "C" {

int wake_bit_function(wait_queue_t *wait, unsigned int mode, int sync, void *arg)
{
	const struct wait_bit_key *key = (const struct wait_bit_key *)arg;
	struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    __wait_test_bit(key->bit_nr, key->flags))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}
EXPORT_SYMBOL(wake_bit_function);

int wake_atomic_t_function(wait_queue_t *wait, unsigned int mode, int sync, void *arg)
{
	const struct wait_bit_key *key = (const struct wait_bit_key *)arg;
	struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);
	atomic_t *val = (atomic_t *)key->flags;

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr || atomic_read(val) != 0)
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

__sched int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f *action,
			  unsigned int mode)
{
	int ret = 0;

	do {
		prepare_to_wait(wq, &q->wait, (int)mode);
		if (word_bit_set(&q->key))
			ret = action(&q->key, (int)mode);
	} while (word_bit_set(&q->key) && !ret);
	finish_wait(wq, &q->wait);
	return ret;
}
EXPORT_SYMBOL(__wait_on_bit);

__sched int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue q;

	init_bit_entry(&q, word, bit, wake_bit_function);
	return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit);

__sched int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
					    unsigned long timeout)
{
	struct wait_bit_queue q;

	init_bit_entry(&q, word, bit, wake_bit_function);
	q.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}
EXPORT_SYMBOL_GPL(out_of_line_wait_on_bit_timeout);

/*
 * Taking the bit as a lock: the waiter queues as exclusive, so a release
 * wakes one contender at a time. Owning the bit wins over an action error
 * from the same round.
 */
__sched int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f *action,
			       unsigned int mode)
{
	int ret = 0;

	for (;;) {
		prepare_to_wait_exclusive(wq, &q->wait, (int)mode);
		if (word_bit_set(&q->key)) {
			ret = action(&q->key, (int)mode);
			/*
			 * Giving up: leave the queue now, an exclusive entry
			 * nobody will wake for would swallow a release.
			 */
			if (ret)
				finish_wait(wq, &q->wait);
		}
		if (!test_and_set_bit(q->key.bit_nr, (unsigned long *)q->key.flags)) {
			if (!ret)
				finish_wait(wq, &q->wait);
			return 0;
		}
		if (ret)
			return ret;
	}
}
EXPORT_SYMBOL(__wait_on_bit_lock);

__sched int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue q;

	init_bit_entry(&q, word, bit, wake_bit_function);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &q, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit_lock);

void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);

	if (waitqueue_active(wq))
		__wake_up(wq, TASK_NORMAL, 1, &key);
}
EXPORT_SYMBOL(__wake_up_bit);

/*
 * The caller clears the bit and then needs a full barrier before this
 * call: the queue is looked at without its lock.
 */
void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}
EXPORT_SYMBOL(wake_up_bit);

void wake_up_atomic_t(atomic_t *p)
{
	__wake_up_bit(atomic_t_waitqueue(p), p, WAIT_ATOMIC_T_BIT_NR);
}
EXPORT_SYMBOL(wake_up_atomic_t);

__sched int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned int mode)
{
	wait_queue_head_t *wq = atomic_t_waitqueue(p);
	struct wait_bit_queue q;
	int ret = 0;

	init_bit_entry(&q, p, WAIT_ATOMIC_T_BIT_NR, wake_atomic_t_function);
	do {
		prepare_to_wait(wq, &q.wait, (int)mode);
		if (atomic_read(p) == 0)
			break;
		ret = action(p);
	} while (!ret && atomic_read(p) != 0);
	finish_wait(wq, &q.wait);
	return ret;
}
EXPORT_SYMBOL(out_of_line_wait_on_atomic_t);

__sched int bit_wait(struct wait_bit_key *key, int mode)
{
	schedule();
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}
EXPORT_SYMBOL(bit_wait);

__sched int bit_wait_io(struct wait_bit_key *key, int mode)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}
EXPORT_SYMBOL(bit_wait_io);

__sched int bit_wait_timeout(struct wait_bit_key *key, int mode)
{
	unsigned long now = READ_ONCE(jiffies);

	if ((long)(now - key->timeout) >= 0)
		return -EAGAIN;
	schedule_timeout((long)(key->timeout - now));
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}
EXPORT_SYMBOL_GPL(bit_wait_timeout);

__sched int bit_wait_io_timeout(struct wait_bit_key *key, int mode)
{
	unsigned long now = READ_ONCE(jiffies);

	if ((long)(now - key->timeout) >= 0)
		return -EAGAIN;
	io_schedule_timeout((long)(key->timeout - now));
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}
EXPORT_SYMBOL_GPL(bit_wait_io_timeout);

} // extern "C"
