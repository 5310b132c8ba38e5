/*
 * The key garbage collector: a work item that removes keys nobody
 * references from the serial tree and frees them, and that, when a key
 * type is unregistered, marks the type's keys dead and destroys their
 * payloads before the type goes away. A timer brings it back when the next
 * key expires.
 *
 * A links pass (after an expiry or an invalidation, and while a type is
 * being removed) strips every keyring of its links to dead keys.
 */
#include "internal.h"
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/wait_bit.h>
#include <varno/workqueue.h>

namespace {

/* key_gc_flags bits */
constexpr int KEY_GC_REAP_EXPIRED = 0;
constexpr int KEY_GC_REAP_KEYTYPE = 1;
constexpr int KEY_GC_REAPING_KEYTYPE = 2;

void key_garbage_collector(struct work_struct *work);
constinit DECLARE_WORK(key_gc_work, key_garbage_collector);

void key_gc_timer_func(struct timer_list *timer);
constinit DEFINE_TIMER(key_gc_timer, key_gc_timer_func);

constinit time64_t key_gc_next_run = TIME64_MAX;
constinit unsigned long key_gc_flags;
constinit struct key_type *key_gc_dead_keytype;

void key_gc_timer_func(struct timer_list *)
{
	key_gc_next_run = TIME64_MAX;
	key_schedule_gc_links();
}

/* Frees the keys of the graveyard, which nobody can reach any more. */
void key_gc_unused_keys(struct list_head *keys)
{
	while (!list_empty(keys)) {
		struct key *key = list_first_entry(keys, struct key, graveyard_link);
		short state = key->state;

		list_del(&key->graveyard_link);
		if (state == KEY_IS_POSITIVE && key->index_key.type->destroy)
			key->index_key.type->destroy(key);
		security_key_free(key);

		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			SpinLock guard(key->user->lock);
			key->user->qnkeys--;
			key->user->qnbytes -= key->quotalen;
		}
		atomic_dec(&key->user->nkeys);
		if (state != KEY_IS_UNINSTANTIATED)
			atomic_dec(&key->user->nikeys);
		key_user_put(key->user);
		kfree(key->description);
		memset(key, 0x6b, sizeof(*key));
		kmem_cache_free(key_jar, key);
	}
}

void key_garbage_collector(struct work_struct *work)
{
	static constinit u8 gc_state;
	enum : u8 {
		KEY_GC_REAP_AGAIN = 0x01,
		KEY_GC_REAPING_LINKS = 0x02,
		KEY_GC_SET_TIMER = 0x04,
		KEY_GC_REAPING_DEAD_1 = 0x10,
		KEY_GC_REAPING_DEAD_2 = 0x20,
		KEY_GC_REAPING_DEAD_3 = 0x40,
		KEY_GC_FOUND_DEAD_KEY = 0x80,
	};
	LIST_HEAD(graveyard);
	time64_t new_timer = TIME64_MAX, limit = ktime_get_real_seconds();

	limit = limit > key_gc_delay ? limit - key_gc_delay : key_gc_delay;

	u8 new_state = (u8)((gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) << 1);
	if (test_and_clear_bit(KEY_GC_REAP_EXPIRED, &key_gc_flags))
		new_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
	if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
		new_state |= KEY_GC_REAPING_DEAD_1;
	gc_state = new_state;

	/*
	 * The walk drops the lock to move a key to the graveyard or to work on
	 * a key under its semaphore, and picks up again at the noted next node.
	 */
	spin_lock(&key_serial_lock);
	struct rb_node *cursor = rb_first(&key_serial_tree);
	while (cursor) {
		/*
		 * A long walk lets a waiting task or a spinning allocator in
		 * between keys: the node to resume at stays in the tree, since
		 * only the collector removes keys.
		 */
		cond_resched_lock(&key_serial_lock);
		struct key *key = rb_entry(cursor, struct key, serial_node);
		cursor = rb_next(cursor);

		if (atomic_read(&key->usage) == 0) {
			rb_erase(&key->serial_node, &key_serial_tree);
			list_add_tail(&key->graveyard_link, &graveyard);
			gc_state |= KEY_GC_REAP_AGAIN;
			continue;
		}
		if ((gc_state & KEY_GC_REAPING_DEAD_1) && key->index_key.type == key_gc_dead_keytype) {
			gc_state |= KEY_GC_FOUND_DEAD_KEY;
			set_bit(KEY_FLAG_DEAD, &key->flags);
			key->perm = 0;
			continue;
		}
		if ((gc_state & KEY_GC_SET_TIMER) && key->expiry > limit && key->expiry < new_timer)
			new_timer = key->expiry;
		if ((gc_state & KEY_GC_REAPING_DEAD_2) && key->index_key.type == key_gc_dead_keytype)
			gc_state |= KEY_GC_FOUND_DEAD_KEY;
		if (((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) != 0) &&
		    key->index_key.type == &key_type_keyring) {
			key_get(key);
			spin_unlock(&key_serial_lock);
			keyring_gc(key, limit);
			key_put(key);
			spin_lock(&key_serial_lock);
			continue;
		}
		if ((gc_state & KEY_GC_REAPING_DEAD_3) && key->index_key.type == key_gc_dead_keytype) {
			key_get(key);
			spin_unlock(&key_serial_lock);
			down_write(&key->sem);
			key->index_key.type = &key_type_dead;
			if (key_gc_dead_keytype->destroy)
				key_gc_dead_keytype->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
			up_write(&key->sem);
			key_put(key);
			spin_lock(&key_serial_lock);
		}
	}
	spin_unlock(&key_serial_lock);

	if ((gc_state & KEY_GC_SET_TIMER) && new_timer != TIME64_MAX)
		key_schedule_gc(new_timer + key_gc_delay);

	/* No reader may still see a key or link being reaped. */
	if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
		synchronize_rcu();
	if (!list_empty(&graveyard))
		key_gc_unused_keys(&graveyard);

	/* A type's removal: mark its keys dead, strip links to them, destroy their payloads. */
	if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
		if (!(gc_state & KEY_GC_FOUND_DEAD_KEY))
			gc_state = (u8)((gc_state & ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) |
					KEY_GC_REAPING_DEAD_3);
		else
			gc_state |= KEY_GC_REAP_AGAIN;
	}
	if (gc_state & KEY_GC_REAPING_DEAD_3) {
		smp_mb();
		clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
		wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
	}
	if (gc_state & KEY_GC_REAP_AGAIN)
		schedule_work(&key_gc_work);
}

} // namespace

extern "C" {

constinit unsigned key_gc_delay = 5 * 60;

void key_schedule_gc(time64_t gc_at)
{
	time64_t now = ktime_get_real_seconds();

	if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
		schedule_work(&key_gc_work);
	} else if (gc_at < key_gc_next_run) {
		key_gc_next_run = gc_at;
		mod_timer(&key_gc_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
	}
}

void key_schedule_gc_links(void)
{
	set_bit(KEY_GC_REAP_EXPIRED, &key_gc_flags);
	schedule_work(&key_gc_work);
}

void key_gc_keytype(struct key_type *ktype)
{
	key_gc_dead_keytype = ktype;
	set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
	smp_mb();
	set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
	schedule_work(&key_gc_work);
	wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, TASK_UNINTERRUPTIBLE);
	key_gc_dead_keytype = nullptr;
}

} // extern "C"
