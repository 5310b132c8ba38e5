/* The sequence-number fence: every operation is the producer's. */
#include <varno/seqno-fence.h>
#include <varno/export.h>

namespace {

// Lets a producer supply the behaviour of a sequence-number fence: the functions of the table find
// the enclosing structure and pass the call, with the same base fence, to the producer's ops.
// Release also gives up the sync buffer.
const char *seqno_fence_get_driver_name(struct fence *fence)
{
	return to_seqno_fence(fence)->ops->get_driver_name(fence);
}

const char *seqno_fence_get_timeline_name(struct fence *fence)
{
	return to_seqno_fence(fence)->ops->get_timeline_name(fence);
}

bool seqno_enable_signaling(struct fence *fence)
{
	return to_seqno_fence(fence)->ops->enable_signaling(fence);
}

bool seqno_signaled(struct fence *fence)
{
	struct seqno_fence *seqno_fence = to_seqno_fence(fence);
	// The producer may leave this operation out; the fence then reads as not signalled.
	return seqno_fence->ops->signaled && seqno_fence->ops->signaled(fence);
}

void seqno_release(struct fence *fence)
{
	struct seqno_fence *f = to_seqno_fence(fence);

	// The buffer goes first, since either branch below may free the structure that holds its
	// pointer.
	dma_buf_put(f->sync_buf);
	if (f->ops->release)
		f->ops->release(fence);
	else
		fence_free(&f->base);
}

signed long seqno_wait(struct fence *fence, bool intr, signed long timeout)
{
	return to_seqno_fence(fence)->ops->wait(fence, intr, timeout);
}

} // namespace

extern "C" {

const struct fence_ops seqno_fence_ops = {
	.get_driver_name = seqno_fence_get_driver_name,
	.get_timeline_name = seqno_fence_get_timeline_name,
	.enable_signaling = seqno_enable_signaling,
	.signaled = seqno_signaled,
	.wait = seqno_wait,
	.release = seqno_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};
EXPORT_SYMBOL(seqno_fence_ops);

} // extern "C"
