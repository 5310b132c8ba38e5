/*
 * Fence tracepoints (system "fence"): each passes the fence, whose driver,
 * timeline, context and sequence number a probe reads.
 */
#pragma once
#include <varno/tracepoint.h>

struct fence;

DECLARE_TRACE(fence_init, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_destroy, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_enable_signal, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_signaled, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_wait_start, TP_PROTO(struct fence *fence), TP_ARGS(fence))
DECLARE_TRACE(fence_wait_end, TP_PROTO(struct fence *fence), TP_ARGS(fence))
