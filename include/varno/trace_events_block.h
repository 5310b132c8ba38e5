/*
 * The block layer's tracepoints: a bio queued, merged, split or remapped, a
 * request allocated, inserted, issued, requeued and completed, and queue
 * plugging, and buffer heads dirtied or touched. Block I/O tracing
 * (kernel/trace/blktrace.cpp) attaches to them.
 */
#pragma once
#include <varno/types.h>
#include <varno/blk_types.h>
#include <varno/kdev_t.h>
#include <varno/tracepoint.h>

/* Typed hooks that hand the block layer's live objects to attached probes; nothing is stored or
   formatted here. In each declaration TP_PROTO gives the probe's parameters and TP_ARGS repeats
   their names in the same order, so the two have to change together. Except for the two
   buffer-head events, the request queue comes first, followed by the request or bio concerned
   where there is one. The structures travel by pointer only, so forward declarations are enough,
   and a probe that reads their fields must include the full definitions. */
struct bio;
struct buffer_head;
struct request;
struct request_queue;

/* Abort, insert, issue and requeue share one parameter list, so one probe signature fits all four;
   completion adds nr_bytes and needs its own. Sector widths differ too: block_split passes
   new_sector as unsigned int, while both remap events pass from as sector_t. */
DECLARE_TRACE(block_rq_abort, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))
DECLARE_TRACE(block_rq_insert, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))
DECLARE_TRACE(block_rq_issue, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))
DECLARE_TRACE(block_rq_requeue, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))
DECLARE_TRACE(block_rq_complete, TP_PROTO(struct request_queue *q, struct request *rq, unsigned int nr_bytes),
	      TP_ARGS(q, rq, nr_bytes))
DECLARE_TRACE(block_bio_bounce, TP_PROTO(struct request_queue *q, struct bio *bio), TP_ARGS(q, bio))
DECLARE_TRACE(block_bio_complete, TP_PROTO(struct request_queue *q, struct bio *bio, int error),
	      TP_ARGS(q, bio, error))
DECLARE_TRACE(block_bio_backmerge, TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
	      TP_ARGS(q, rq, bio))
DECLARE_TRACE(block_bio_frontmerge, TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
	      TP_ARGS(q, rq, bio))
DECLARE_TRACE(block_bio_queue, TP_PROTO(struct request_queue *q, struct bio *bio), TP_ARGS(q, bio))
DECLARE_TRACE(block_getrq, TP_PROTO(struct request_queue *q, struct bio *bio, int rw), TP_ARGS(q, bio, rw))
DECLARE_TRACE(block_sleeprq, TP_PROTO(struct request_queue *q, struct bio *bio, int rw), TP_ARGS(q, bio, rw))
DECLARE_TRACE(block_plug, TP_PROTO(struct request_queue *q), TP_ARGS(q))
DECLARE_TRACE(block_unplug, TP_PROTO(struct request_queue *q, unsigned int depth, bool explicit_unplug),
	      TP_ARGS(q, depth, explicit_unplug))
DECLARE_TRACE(block_split, TP_PROTO(struct request_queue *q, struct bio *bio, unsigned int new_sector),
	      TP_ARGS(q, bio, new_sector))
DECLARE_TRACE(block_bio_remap, TP_PROTO(struct request_queue *q, struct bio *bio, dev_t dev, sector_t from),
	      TP_ARGS(q, bio, dev, from))
DECLARE_TRACE(block_rq_remap, TP_PROTO(struct request_queue *q, struct request *rq, dev_t dev, sector_t from),
	      TP_ARGS(q, rq, dev, from))
DECLARE_TRACE(block_dirty_buffer, TP_PROTO(struct buffer_head *bh), TP_ARGS(bh))
DECLARE_TRACE(block_touch_buffer, TP_PROTO(struct buffer_head *bh), TP_ARGS(bh))
