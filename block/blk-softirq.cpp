/*
 * Completion through the block softirq: a driver signals completion from
 * its interrupt; the request is queued on the completion list of the
 * processor that issued it (or this one, when they share a cache) and the
 * queue's softirq_done_fn runs there in the BLOCK softirq.
 */
#include <varno/blkdev.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/smp_call.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/bitops.h>
#include <varno/irqflags.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/sched.h>
#include "blk.h"

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu);

namespace {

DEFINE_PER_CPU(struct list_head, blk_cpu_done);

void blk_done_softirq(struct softirq_action *)
{
	struct list_head local_list;

	local_irq_disable();
	list_replace_init(this_cpu_ptr(&blk_cpu_done), &local_list);
	local_irq_enable();
	while (!list_empty(&local_list)) {
		struct request *rq = list_first_entry(&local_list, struct request, ipi_list);

		list_del_init(&rq->ipi_list);
		rq->q->softirq_done_fn(rq);
	}
}

/* Runs on the chosen processor: queue the request for its block softirq. */
void trigger_softirq(void *data)
{
	struct request *rq = (struct request *)data;
	unsigned long flags;

	local_irq_save(flags);
	struct list_head *list = this_cpu_ptr(&blk_cpu_done);
	list_add_tail(&rq->ipi_list, list);
	if (list->next == &rq->ipi_list)
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
	local_irq_restore(flags);
	preempt_check_resched();
}

int raise_blk_irq(int cpu, struct request *rq)
{
	if (cpu_online(cpu)) {
		rq->csd.func = trigger_softirq;
		rq->csd.info = rq;
		rq->csd.flags = 0;
		smp_call_function_single_async(cpu, &rq->csd);
		return 0;
	}
	return 1;
}

int blk_softirq_cpu_dead(unsigned int cpu)
{
	local_irq_disable();
	list_splice_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
	raise_softirq_irqoff(BLOCK_SOFTIRQ);
	local_irq_enable();
	/* The softirq's thread woken above may outrank the hot-plug thread. */
	preempt_check_resched();
	return 0;
}

int __init blk_softirq_init(void)
{
	int i;

	for_each_possible_cpu(i)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
	return 0;
}

} // namespace

subsys_initcall(blk_softirq_init);

extern "C" {

void __blk_complete_request(struct request *req)
{
	struct request_queue *q = req->q;
	int cpu, ccpu = req->cpu;
	unsigned long flags;
	bool shared = false;

	BUG_ON(!q->softirq_done_fn);
	local_irq_save(flags);
	cpu = smp_processor_id();
	/*
	 * The processor that queued the request, when it was noted; unless
	 * the queue forces that very one, any that shares its cache will do.
	 */
	if (ccpu != -1) {
		if (!(q->queue_flags & (1UL << QUEUE_FLAG_SAME_FORCE)))
			shared = cpus_share_cache(cpu, ccpu);
	} else {
		ccpu = cpu;
	}
	if (ccpu == cpu || shared) {
do_local:
		struct list_head *list = this_cpu_ptr(&blk_cpu_done);
		list_add_tail(&req->ipi_list, list);
		if (list->next == &req->ipi_list)
			raise_softirq_irqoff(BLOCK_SOFTIRQ);
	} else if (raise_blk_irq(ccpu, req)) {
		goto do_local;
	}
	local_irq_restore(flags);
	/* The softirq's thread woken above may outrank this task: let it run now, not at the next tick. */
	preempt_check_resched();
}
EXPORT_SYMBOL(__blk_complete_request);

/* A noted completion, carried out: the driver set the request's errors before its notice. */
void blk_complete_late(struct request *req, int)
{
	__blk_complete_request(req);
}

/*
 * A driver's completion notice. A request the timeout handler owns is left
 * to it; the notice is kept in case the handler only resets the timer.
 */
void blk_complete_request(struct request *req)
{
	if (likely(!test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags)))
		__blk_complete_request(req);
	else
		blk_note_late_completion(req, 0, blk_complete_late);
}
EXPORT_SYMBOL(blk_complete_request);

} // extern "C"
