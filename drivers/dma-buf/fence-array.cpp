/*
 * Fence arrays. Enabling signalling puts a callback on every member, each
 * holding a reference on the array until it has run; the last pending
 * member (or the first, for signal-on-any) signals the array.
 */
#include <varno/fence-array.h>
#include <varno/export.h>
#include <varno/slab.h>

namespace {

struct fence_array_cb *callbacks_of(struct fence_array *array)
{
	return reinterpret_cast<struct fence_array_cb *>(array + 1);
}

const char *fence_array_get_driver_name(struct fence *) { return "fence_array"; }
const char *fence_array_get_timeline_name(struct fence *) { return "unbound"; }

void fence_array_signal_work(struct work_struct *work)
{
	struct fence_array *array = container_of(work, struct fence_array, signal_work);

	fence_signal(&array->base);
	fence_put(&array->base);
}

/*
 * Runs under the member's lock. Enabling takes the array's lock first and
 * the members' after it, so waiting here for the array's lock could close
 * a cycle with an enabling on another processor (members often share their
 * producer's lock). The array is signalled here when its lock is free, else
 * from a work item, which keeps the member's reference on the array.
 */
void fence_array_cb_func(struct fence *, struct fence_cb *cb)
{
	struct fence_array *array = container_of(cb, struct fence_array_cb, cb)->array;

	if (atomic_dec_and_test(&array->num_pending)) {
		if (!spin_trylock(&array->lock)) {
			schedule_work(&array->signal_work);
			return;
		}
		fence_signal_locked(&array->base);
		spin_unlock(&array->lock);
	}
	fence_put(&array->base);
}

bool fence_array_enable_signaling(struct fence *fence)
{
	struct fence_array *array = to_fence_array(fence);
	struct fence_array_cb *cb = callbacks_of(array);

	for (unsigned int i = 0; i < array->num_fences; ++i) {
		cb[i].array = array;
		/* Dropped by the callback once it has run. */
		fence_get(&array->base);
		if (fence_add_callback(array->fences[i], &cb[i].cb, fence_array_cb_func)) {
			fence_put(&array->base);
			if (atomic_dec_and_test(&array->num_pending))
				return false;
		}
	}
	return true;
}

bool fence_array_signaled(struct fence *fence)
{
	return atomic_read(&to_fence_array(fence)->num_pending) <= 0;
}

void fence_array_release(struct fence *fence)
{
	struct fence_array *array = to_fence_array(fence);

	for (unsigned int i = 0; i < array->num_fences; ++i)
		fence_put(array->fences[i]);
	kfree(array->fences);
	fence_free(fence);
}

} // namespace

extern "C" {

const struct fence_ops fence_array_ops = {
	.get_driver_name = fence_array_get_driver_name,
	.get_timeline_name = fence_array_get_timeline_name,
	.enable_signaling = fence_array_enable_signaling,
	.signaled = fence_array_signaled,
	.wait = fence_default_wait,
	.release = fence_array_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};
EXPORT_SYMBOL(fence_array_ops);

struct fence_array *fence_array_create(int num_fences, struct fence **fences, u64 context, unsigned int seqno,
				       bool signal_on_any)
{
	size_t size = sizeof(struct fence_array) + (size_t)num_fences * sizeof(struct fence_array_cb);
	auto *array = (struct fence_array *)kzalloc(size, GFP_KERNEL);

	if (!array)
		return nullptr;
	spin_lock_init(&array->lock);
	INIT_WORK(&array->signal_work, fence_array_signal_work);
	fence_init(&array->base, &fence_array_ops, &array->lock, context, seqno);
	array->num_fences = (unsigned int)num_fences;
	atomic_set(&array->num_pending, signal_on_any ? 1 : num_fences);
	array->fences = fences;
	return array;
}
EXPORT_SYMBOL(fence_array_create);

} // extern "C"
