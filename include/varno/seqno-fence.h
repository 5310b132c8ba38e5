/*
 * A fence whose completion is a value in a shared buffer, reached or made
 * non-zero by the producer: everything it does is the producer's.
 */
#pragma once
#include <varno/fence.h>
#include <varno/dma-buf.h>

enum seqno_fence_condition {
	SEQNO_FENCE_WAIT_GEQUAL,
	SEQNO_FENCE_WAIT_NONZERO,
};

struct seqno_fence {
	struct fence base;
	const struct fence_ops *ops; /* the producer's */
	struct dma_buf *sync_buf;
	u32 seqno_ofs;
	enum seqno_fence_condition condition;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct fence_ops seqno_fence_ops;
#ifdef __cplusplus
}
#endif

static inline struct seqno_fence *to_seqno_fence(struct fence *fence)
{
	return fence->ops == &seqno_fence_ops ? container_of(fence, struct seqno_fence, base) : nullptr;
}

/* sync_buf's reference passes to the fence; ops must hold every mandatory member. */
static inline void seqno_fence_init(struct seqno_fence *fence, spinlock_t *lock, struct dma_buf *sync_buf,
				    u32 context, u32 seqno_ofs, u32 seqno, enum seqno_fence_condition cond,
				    const struct fence_ops *ops)
{
	BUG_ON(!fence || !sync_buf || !ops);
	BUG_ON(!ops->wait || !ops->enable_signaling || !ops->get_driver_name || !ops->get_timeline_name);
	fence->ops = ops;
	fence_init(&fence->base, &seqno_fence_ops, lock, context, seqno);
	get_dma_buf(sync_buf);
	fence->sync_buf = sync_buf;
	fence->seqno_ofs = seqno_ofs;
	fence->condition = cond;
}
