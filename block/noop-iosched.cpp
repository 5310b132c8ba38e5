/*
 * "noop": one first-in first-out list. Merging is left to the framework's
 * one-hit cache and back-merge hash, ordering to the dispatch-list sweep.
 */
#include <varno/elevator.h>
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/lock_guard.h>
#include <varno/bug.h>

namespace {

// Holds requests in arrival order on one list per request queue: additions go to the tail, and
// dispatch takes the head and passes it to elv_dispatch_sort. The list head lives in the
// elevator's elevator_data, allocated by noop_init_queue and freed by noop_exit_queue. The
// framework reaches these functions through the elevator_noop table, which noop_init registers.
struct noop_data {
	struct list_head queue;
};

void noop_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	// The list must no longer lead to next once it has been merged into rq, or dispatch would
	// issue it a second time.
	list_del_init(&next->queuelist);
}

// Moves at most one request per call and returns how many moved, so 0 means the list is empty.
// Nothing is ever held back, so force makes no difference.
int noop_dispatch(struct request_queue *q, int force)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
	struct request *rq = list_first_entry_or_null(&nd->queue, struct request, queuelist);

	if (!rq)
		return 0;
	list_del_init(&rq->queuelist);
	elv_dispatch_sort(q, rq);
	return 1;
}

void noop_add_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	list_add_tail(&rq->queuelist, &nd->queue);
}

struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	// The list is circular through its head, which is not embedded in a request. With A then B
	// queued, B's former is A, while A's prev is the head and must yield null.
	if (rq->queuelist.prev == &nd->queue)
		return nullptr;
	return list_prev_entry(rq, queuelist);
}

struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	if (rq->queuelist.next == &nd->queue)
		return nullptr;
	return list_next_entry(rq, queuelist);
}

int noop_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);

	if (!eq)
		return -ENOMEM;
	// This allocation may sleep, so it comes before the interrupt-disabling lock below.
	struct noop_data *nd = (struct noop_data *)kmalloc_node(sizeof(*nd), GFP_KERNEL, q->node);
	if (!nd) {
		// Drops the reference from elevator_alloc, as the queue never got to see eq.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = nd;
	INIT_LIST_HEAD(&nd->queue);
	SpinLockIrq guard(*q->queue_lock);
	// Published last: the callbacks follow q->elevator to the list without checking it, so both
	// must be ready.
	q->elevator = eq;
	return 0;
}

void noop_exit_queue(struct elevator_queue *e)
{
	struct noop_data *nd = (struct noop_data *)e->elevator_data;

	// Requests still linked here would be left pointing into freed memory.
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

constinit struct elevator_type elevator_noop = {
	.icq_cache = nullptr,
	.ops = {
		.elevator_merge_fn = nullptr,
		.elevator_merged_fn = nullptr,
		.elevator_merge_req_fn = noop_merged_requests,
		.elevator_allow_bio_merge_fn = nullptr,
		.elevator_allow_rq_merge_fn = nullptr,
		.elevator_bio_merged_fn = nullptr,
		.elevator_dispatch_fn = noop_dispatch,
		.elevator_add_req_fn = noop_add_request,
		.elevator_activate_req_fn = nullptr,
		.elevator_deactivate_req_fn = nullptr,
		.elevator_completed_req_fn = nullptr,
		.elevator_former_req_fn = noop_former_request,
		.elevator_latter_req_fn = noop_latter_request,
		.elevator_init_icq_fn = nullptr,
		.elevator_exit_icq_fn = nullptr,
		.elevator_set_req_fn = nullptr,
		.elevator_put_req_fn = nullptr,
		.elevator_may_queue_fn = nullptr,
		.elevator_init_fn = noop_init_queue,
		.elevator_exit_fn = noop_exit_queue,
		.elevator_registered_fn = nullptr,
	},
	.icq_size = 0,
	.icq_align = 0,
	.elevator_attrs = nullptr,
	.elevator_name = "noop",
	.elevator_owner = THIS_MODULE,
	.icq_cache_name = {},
	.list = {},
};

/* First of the built-in schedulers, so "scheduler" lists it first. */
int __init noop_init(void)
{
	return elv_register(&elevator_noop);
}

/* Built in, so never called: the counterpart of noop_init. */
[[maybe_unused]] void __exit noop_exit(void) { elv_unregister(&elevator_noop); }

} // namespace

device_initcall(noop_init);
