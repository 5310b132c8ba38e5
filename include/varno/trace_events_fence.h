/*
 * Fence tracepoints (system "fence"): each passes the fence, whose driver,
 * timeline, context and sequence number a probe reads.
 */
#pragma once
#include <varno/tracepoint.h>

struct fence;

DECLARE_TRACE(fence_init, TP_PROTO(struct fence *fence), TP_ARGS(fence))
/* Fired by no code of the image: drivers in modules emit and annotate their fences. */
DECLARE_TRACE(fence_emit, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_annotate_wait_on, TP_PROTO(struct fence *fence, struct fence *f1), TP_ARGS(fence, f1))
DECLARE_TRACE(fence_destroy, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_enable_signal, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_signaled, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_wait_start, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_wait_end, TP_PROTO(struct fence *fence), TP_ARGS(fence))
