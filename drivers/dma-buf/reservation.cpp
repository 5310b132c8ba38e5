/*
 * Reservation objects. A writer publishes each change between two steps
 * of the sequence count with preemption off; a reader copies what it needs
 * under RCU and starts again when the count moved, or when a fence it
 * wants a reference on is already on its way out (its count at zero).
 * Fences and replaced lists are freed after a grace period, so a reader's
 * pointers stay readable until it leaves its read section.
 */
#include <varno/reservation.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/string.h>

// Keeps the fences attached to a shared buffer: one exclusive fence, and a list of shared ones
// with at most one slot per fence context. Writers first reserve room, which may stage a larger
// list, and then add a fence, which either edits the list in place or publishes the staged one.
// Readers take no lock; they snapshot, test or wait, checking the sequence count before they rely
// on what they read.
DEFINE_WW_CLASS(reservation_ww_class);
EXPORT_SYMBOL(reservation_ww_class);
struct lock_class_key reservation_seqcount_class;
EXPORT_SYMBOL(reservation_seqcount_class);
const char reservation_seqcount_string[] = "reservation_seqcount";
EXPORT_SYMBOL(reservation_seqcount_string);

namespace {

// Holds the write side open for one scope. With preemption on, a writer could be switched out
// halfway while readers spin waiting for the count to settle.
class Publication {
public:
	explicit Publication(struct reservation_object *obj) : obj_(obj)
	{
		preempt_disable();
		write_seqcount_begin(&obj_->seq);
	}
	~Publication()
	{
		write_seqcount_end(&obj_->seq);
		preempt_enable();
	}
	Publication(const Publication &) = delete;
	Publication &operator=(const Publication &) = delete;

private:
	struct reservation_object *obj_;
};

size_t list_size(u32 max)
{
	return sizeof(struct reservation_object_list) + max * sizeof(struct fence *);
}

/* 1 signalled, 0 not, -1 being released (start again); called under RCU. */
int test_signaled_single(struct fence *passed)
{
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &passed->flags))
		return 1;
	// The reference keeps the fence alive while it is queried; a count already at zero must not be
	// raised again.
	if (!fence_get_unless_zero(passed))
		return -1;
	int ret = fence_is_signaled(passed);
	fence_put(passed);
	return ret;
}

/* An unsignalled fence with a reference taken, null when it is signalled, or -1 to start again. */
int pick_unsignaled(struct fence *f, struct fence **out)
{
	*out = nullptr;
	if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags))
		return 0;
	if (!fence_get_unless_zero(f))
		return -1;
	if (fence_is_signaled(f)) {
		fence_put(f);
		return 0;
	}
	*out = f;
	return 0;
}

/* The shared list in force and its count; false when a writer moved meanwhile (start again). */
bool shared_snapshot(struct reservation_object *obj, unsigned int seq, struct reservation_object_list **fobj,
		     unsigned int *count)
{
	*fobj = rcu_dereference(obj->fence);
	*count = *fobj ? (*fobj)->shared_count : 0;
	// Checked after both reads, so that the pointer and the count belong to the same state.
	return !read_seqcount_retry(&obj->seq, seq);
}

} // namespace

extern "C" {

// Guarantees room for one add. An empty object stages 4 slots, and a full list of 4 stages 8; the
// list in force is untouched until the add.
int reservation_object_reserve_shared(struct reservation_object *obj)
{
	struct reservation_object_list *old = reservation_object_get_list(obj);
	u32 max;

	if (old && old->shared_max) {
		if (old->shared_count < old->shared_max) {
			/* The next add fits in place. */
			kfree(obj->staged);
			obj->staged = nullptr;
			return 0;
		}
		max = old->shared_max * 2;
	} else {
		max = 4;
	}
	// Reuses a list staged by an earlier reserve that no add consumed. On failure that list stays
	// staged and is not leaked.
	auto *fobj = (struct reservation_object_list *)krealloc(obj->staged, list_size(max), GFP_KERNEL);
	if (!fobj)
		return -ENOMEM;
	obj->staged = fobj;
	fobj->shared_max = max;
	return 0;
}
EXPORT_SYMBOL(reservation_object_reserve_shared);

// Needs a successful reserve before each call. The object takes its own reference on the fence and
// uses up the staged list.
void reservation_object_add_shared_fence(struct reservation_object *obj, struct fence *fence)
{
	struct reservation_object_list *fobj = obj->staged;
	struct reservation_object_list *old = reservation_object_get_list(obj);
	struct fence *replaced = nullptr;

	obj->staged = nullptr;
	fence_get(fence);
	if (!fobj) {
		/* In place: the reserve found room. */
		BUG_ON(!old || old->shared_count >= old->shared_max);
		{
			Publication p(obj);
			for (u32 i = 0; i < old->shared_count; ++i) {
				struct fence *f = rcu_dereference_protected(old->shared[i], 1);
				// A newer fence of the same context takes the slot of the older one, so the count
				// does not grow.
				if (f->context == fence->context) {
					replaced = f;
					RCU_INIT_POINTER(old->shared[i], fence);
					break;
				}
			}
			if (!replaced) {
				RCU_INIT_POINTER(old->shared[old->shared_count], fence);
				old->shared_count++;
			}
		}
		// Dropped only after the new state is published, when the list no longer shows the fence.
		fence_put(replaced);
		return;
	}

	u32 j = 0;
	if (old) {
		for (u32 i = 0; i < old->shared_count; ++i) {
			struct fence *f = rcu_dereference_protected(old->shared[i], 1);
			// References move to the new list with the pointers, so only the replaced fence is
			// put. With contexts 1, 2, 3, 4 in the old list, a fence of context 3 leaves j at 4,
			// and one of context 9 makes it 5.
			if (!replaced && f->context == fence->context) {
				replaced = f;
				f = fence;
			}
			RCU_INIT_POINTER(fobj->shared[j++], f);
		}
	}
	if (!replaced)
		RCU_INIT_POINTER(fobj->shared[j++], fence);
	fobj->shared_count = j;
	{
		Publication p(obj);
		// The list is filled in before this store makes it visible to readers.
		rcu_assign_pointer(obj->fence, fobj);
	}
	// Frees the list's storage alone; its fences now belong to the new list.
	if (old)
		kfree_rcu(old, rcu);
	fence_put(replaced);
}
EXPORT_SYMBOL(reservation_object_add_shared_fence);

void reservation_object_add_excl_fence(struct reservation_object *obj, struct fence *fence)
{
	struct fence *old_fence = reservation_object_get_excl(obj);
	struct reservation_object_list *old = reservation_object_get_list(obj);
	u32 i = old ? old->shared_count : 0;

	if (fence)
		fence_get(fence);
	{
		Publication p(obj);
		RCU_INIT_POINTER(obj->fence_excl, fence);
		/* The list keeps its room. */
		if (old)
			old->shared_count = 0;
	}
	// The count was saved before it was cleared, and clearing it left the slots intact, so the old
	// references can still be found.
	while (i--)
		fence_put(rcu_dereference_protected(old->shared[i], 1));
	fence_put(old_fence);
}
EXPORT_SYMBOL(reservation_object_add_excl_fence);

int reservation_object_get_fences_rcu(struct reservation_object *obj, struct fence **pfence_excl,
				      unsigned int *pshared_count, struct fence ***pshared)
{
	struct fence **shared = nullptr;
	struct fence *fence_excl = nullptr;
	unsigned int shared_count = 0;
	int ret = 0;

	// Each pass takes a complete snapshot or starts over; the shared buffer is carried between
	// passes and resized.
	for (;;) {
		unsigned int seq = read_seqcount_begin(&obj->seq);
		rcu_read_lock();

		shared_count = 0;
		fence_excl = nullptr;
		struct reservation_object_list *fobj = rcu_dereference(obj->fence);
		if (fobj) {
			size_t sz = fobj->shared_max * sizeof(*shared);
			// Sleeping is not allowed in the read section, so the first attempt must not wait for
			// memory.
			auto **nshared = (struct fence **)krealloc(shared, sz, GFP_NOWAIT | __GFP_NOWARN);
			if (!nshared) {
				// The sleeping attempt needs the read section closed, after which the list may be
				// gone; hence a fresh pass even on success.
				rcu_read_unlock();
				nshared = (struct fence **)krealloc(shared, sz, GFP_KERNEL);
				if (nshared) {
					shared = nshared;
					continue;
				}
				// Both results are still empty here, so the caller gets no fences and the buffer
				// is freed below.
				ret = -ENOMEM;
				break;
			}
			shared = nshared;
			memcpy(shared, fobj->shared, sz);
			shared_count = fobj->shared_count;
		}
		fence_excl = rcu_dereference(obj->fence_excl);
		// References are taken only once the copy is known to be consistent.
		if (read_seqcount_retry(&obj->seq, seq)) {
			rcu_read_unlock();
			continue;
		}

		if (fence_excl && !fence_get_unless_zero(fence_excl)) {
			rcu_read_unlock();
			continue;
		}
		unsigned int taken = 0;
		while (taken < shared_count && fence_get_unless_zero(shared[taken]))
			taken++;
		// One fence was on its way out. If the third of five fails, taken is 2 and those two are
		// put back, with the exclusive one, before retrying.
		if (taken < shared_count) {
			while (taken--)
				fence_put(shared[taken]);
			fence_put(fence_excl);
			rcu_read_unlock();
			continue;
		}
		rcu_read_unlock();
		break;
	}

	*pshared_count = shared_count;
	// The caller now owns the array and a reference on each fence in it.
	if (shared_count) {
		*pshared = shared;
	} else {
		*pshared = nullptr;
		kfree(shared);
	}
	*pfence_excl = fence_excl;
	return ret;
}
EXPORT_SYMBOL_GPL(reservation_object_get_fences_rcu);

bool reservation_object_test_signaled_rcu(struct reservation_object *obj, bool test_all)
{
	for (;;) {
		bool ret = true, again = false;
		unsigned int shared_count = 0;
		unsigned int seq = read_seqcount_begin(&obj->seq);

		rcu_read_lock();
		if (test_all) {
			struct reservation_object_list *fobj;
			if (!shared_snapshot(obj, seq, &fobj, &shared_count)) {
				again = true;
			} else {
				for (unsigned int i = 0; i < shared_count; ++i) {
					int r = test_signaled_single(rcu_dereference(fobj->shared[i]));
					if (r < 0) {
						again = true;
						break;
					}
					if (!r) {
						ret = false;
						break;
					}
				}
			}
		}
		// The exclusive fence decides only when no shared fences were counted, which includes the
		// case where test_all is false.
		if (!again && !shared_count) {
			struct fence *fence_excl = rcu_dereference(obj->fence_excl);
			if (read_seqcount_retry(&obj->seq, seq)) {
				again = true;
			} else if (fence_excl) {
				int r = test_signaled_single(fence_excl);
				if (r < 0)
					again = true;
				else
					ret = r;
			}
		}
		rcu_read_unlock();
		if (!again)
			return ret;
	}
}
EXPORT_SYMBOL_GPL(reservation_object_test_signaled_rcu);

long reservation_object_wait_timeout_rcu(struct reservation_object *obj, bool wait_all, bool intr,
					 unsigned long timeout)
{
	if (!timeout)
		return reservation_object_test_signaled_rcu(obj, wait_all);
	/* A limit past the signed range is no limit: taken as is it would be a negative remaining time. */
	long ret = timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)timeout;

	for (;;) {
		struct fence *fence = nullptr;
		unsigned int shared_count = 0, i = 0;
		bool again = false;
		unsigned int seq = read_seqcount_begin(&obj->seq);

		rcu_read_lock();
		if (wait_all) {
			struct reservation_object_list *fobj;
			if (!shared_snapshot(obj, seq, &fobj, &shared_count)) {
				again = true;
			} else {
				for (i = 0; i < shared_count; ++i) {
					// Stops at the first unsignalled fence, with i marking its place in the list.
					if (pick_unsignaled(rcu_dereference(fobj->shared[i]), &fence) < 0) {
						again = true;
						break;
					}
					if (fence)
						break;
				}
			}
		}
		if (!again && !shared_count) {
			struct fence *fence_excl = rcu_dereference(obj->fence_excl);
			if (read_seqcount_retry(&obj->seq, seq))
				again = true;
			else if (fence_excl && pick_unsignaled(fence_excl, &fence) < 0)
				again = true;
		}
		rcu_read_unlock();
		if (again)
			continue;
		if (!fence)
			return ret;
		// Sleeps outside the read section, kept valid by the reference. The time left carries
		// over: with 100 allowed and 40 spent here, the next pass has 60.
		ret = fence_wait_timeout(fence, intr, ret);
		fence_put(fence);
		/* More shared fences after this one may still be pending. */
		if (ret > 0 && wait_all && i + 1 < shared_count)
			continue;
		// Passes on a timeout or an error, or the time left when this was the last fence to wait
		// for.
		return ret;
	}
}
EXPORT_SYMBOL_GPL(reservation_object_wait_timeout_rcu);

} // extern "C"
