/*
 * Per-CPU tag allocator. Lock order: irq_off_lock (this processor), then the
 * pool lock, then one private list's lock. A processor changes its own
 * private list under the pool lock without the list lock: local frees need
 * irq_off_lock and remote steals need the pool lock, so both are excluded.
 */
#include <varno/percpu_ida.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/locallock.h>
#include <varno/lockdep.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>

/* Shared by every pool: stands where interrupts would be disabled. */
extern "C" {
DEFINE_LOCAL_IRQ_LOCK(irq_off_lock);
}

namespace {

constexpr unsigned long IDA_PAGE_SIZE = 4096;

unsigned int freelist_order(unsigned long nr_tags)
{
	unsigned int order = 0;

	while ((IDA_PAGE_SIZE << order) < nr_tags * sizeof(unsigned int))
		order++;
	return order;
}

/* Moves nr tags from the top of src to the top of dst, in one copy. */
void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr, unsigned int nr)
{
	*src_nr -= nr;
	memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
	*dst_nr += nr;
}

/* Pool lock held; this processor's list is empty. */
void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	unsigned int cpus_have_tags = cpumask_weight(&pool->cpus_have_tags);
	unsigned int cpu = pool->cpu_last_stolen;

	lockdep_assert_held(&pool->lock);
	for (; cpus_have_tags; cpus_have_tags--) {
		cpu = cpumask_next((int)cpu, &pool->cpus_have_tags);
		if (cpu >= nr_cpu_ids) {
			cpu = cpumask_first(&pool->cpus_have_tags);
			BUG_ON(cpu >= nr_cpu_ids);
		}
		pool->cpu_last_stolen = cpu;
		struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);

		cpumask_clear_cpu((int)cpu, &pool->cpus_have_tags);
		if (remote == tags)
			continue;

		spin_lock(&remote->lock);
		if (remote->nr_free) {
			memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
			tags->nr_free = remote->nr_free;
			remote->nr_free = 0;
		}
		spin_unlock(&remote->lock);

		if (tags->nr_free)
			break;
	}
}

/* Pool lock held; this processor's list is empty. */
void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	lockdep_assert_held(&pool->lock);
	move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
		  min(pool->nr_free, pool->percpu_batch_size));
}

int alloc_local_tag(struct percpu_ida_cpu *tags)
{
	SpinLock guard(tags->lock);
	if (!tags->nr_free)
		return -ENOSPC;
	return (int)tags->freelist[--tags->nr_free];
}

/* Calls fn on each tag of a free list under its lock; stops at the first non-zero result. */
int each_free_tag(spinlock_t &lock, const unsigned int *freelist, const unsigned int &nr_free,
		  percpu_ida_cb fn, void *data)
{
	SpinLock guard(lock);
	for (unsigned int i = 0; i < nr_free; i++) {
		int err = fn(freelist[i], data);

		if (err)
			return err;
	}
	return 0;
}

} // namespace

extern "C" {

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size)
{
	int cpu;

	memset(pool, 0, sizeof(*pool));
	init_waitqueue_head(&pool->wait);
	spin_lock_init(&pool->lock);
	pool->nr_tags = (unsigned int)nr_tags;
	pool->percpu_max_size = (unsigned int)max_size;
	pool->percpu_batch_size = (unsigned int)batch_size;

	if (nr_tags > (1UL << 31)) {
		pr_err("percpu_ida_init(): nr_tags too large\n");
		return -EINVAL;
	}
	/*
	 * A private list holds max_size tags and gives batch_size back when
	 * full: an empty batch would let it overflow, a batch larger than the
	 * list would move tags it does not have.
	 */
	if (max_size == 0 || batch_size == 0 || batch_size > max_size || max_size > (1UL << 31))
		return -EINVAL;

	const unsigned int order = freelist_order(nr_tags);
	pool->freelist = (unsigned int *)__get_free_pages(GFP_KERNEL, order);
	if (!pool->freelist)
		return -ENOMEM;
	for (unsigned int i = 0; i < pool->nr_tags; i++)
		pool->freelist[i] = i;
	pool->nr_free = pool->nr_tags;

	pool->tag_cpu = (struct percpu_ida_cpu *)__alloc_percpu(
		sizeof(struct percpu_ida_cpu) + pool->percpu_max_size * sizeof(unsigned int), sizeof(unsigned int));
	if (!pool->tag_cpu) {
		free_pages((unsigned long)pool->freelist, order);
		pool->freelist = nullptr;
		return -ENOMEM;
	}
	for_each_possible_cpu(cpu)
		spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
	return 0;
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
	free_percpu(pool->tag_cpu);
	free_pages((unsigned long)pool->freelist, freelist_order(pool->nr_tags));
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
	DEFINE_WAIT(wait);
	int tag;

	local_lock(irq_off_lock);
	struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);

	tag = alloc_local_tag(tags);
	if (likely(tag >= 0)) {
		local_unlock(irq_off_lock);
		return tag;
	}

	/* Explicit calls: both locks are dropped for the sleep and retaken on the processor woken on. */
	for (;;) {
		spin_lock(&pool->lock);
		/* Queue before looking, so a free from now on wakes us. */
		if (state != TASK_RUNNING)
			prepare_to_wait(&pool->wait, &wait, state);

		if (!tags->nr_free)
			alloc_global_tags(pool, tags);
		if (!tags->nr_free)
			steal_tags(pool, tags);

		if (tags->nr_free) {
			tag = (int)tags->freelist[--tags->nr_free];
			if (tags->nr_free)
				cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
		}
		spin_unlock(&pool->lock);
		local_unlock(irq_off_lock);

		if (tag >= 0 || state == TASK_RUNNING)
			break;
		if (signal_pending_state(state, current)) {
			tag = -ERESTARTSYS;
			break;
		}
		schedule();

		/* We may have woken on another processor. */
		local_lock(irq_off_lock);
		tags = this_cpu_ptr(pool->tag_cpu);
	}
	if (state != TASK_RUNNING)
		finish_wait(&pool->wait, &wait);
	return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag)
{
	BUG_ON(tag >= pool->nr_tags);

	local_lock(irq_off_lock);
	struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);

	spin_lock(&tags->lock);
	tags->freelist[tags->nr_free++] = tag;
	const unsigned int nr_free = tags->nr_free;
	spin_unlock(&tags->lock);

	if (nr_free == 1) {
		cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
		wake_up(&pool->wait);
	}
	if (nr_free == pool->percpu_max_size) {
		SpinLock guard(pool->lock);
		/* Re-checked: a steal may have emptied the list meanwhile. */
		if (tags->nr_free == pool->percpu_max_size) {
			move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
				  pool->percpu_batch_size);
			wake_up(&pool->wait);
		}
	}
	local_unlock(irq_off_lock);
}

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
	int err = 0, cpu;

	local_lock(irq_off_lock);
	for_each_possible_cpu(cpu) {
		struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);

		err = each_free_tag(remote->lock, remote->freelist, remote->nr_free, fn, data);
		if (err)
			goto out;
	}
	err = each_free_tag(pool->lock, pool->freelist, pool->nr_free, fn, data);
out:
	local_unlock(irq_off_lock);
	return err;
}

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
	if ((unsigned int)cpu == nr_cpu_ids)
		return READ_ONCE(pool->nr_free);
	return READ_ONCE(per_cpu_ptr(pool->tag_cpu, cpu)->nr_free);
}

} // extern "C"
