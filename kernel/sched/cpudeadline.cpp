/*
 * The deadline placement heap of a root domain.
 *
 * elements[] is indexed two ways at once: by heap position for (dl, cpu) and
 * by processor number for idx, the processor's position in the heap. Keeping
 * both in one array lets set/clear find a processor's entry in O(1) and the
 * heap stay O(log n) without a second allocation.
 */
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sched/dl_types.h>
#include "cpudeadline.h"

namespace {

inline int parent(int i) { return (i - 1) / 2; }
inline int left_child(int i) { return 2 * i + 1; }
inline int right_child(int i) { return 2 * i + 2; }

/* Store entry (dl, cpu) at heap position i and record the position. */
inline void place(struct cpudl *cp, int i, u64 dl, int cpu)
{
	cp->elements[i].dl = dl;
	cp->elements[i].cpu = cpu;
	cp->elements[cpu].idx = i;
}

void heapify_down(struct cpudl *cp, int idx)
{
	if (left_child(idx) >= cp->size)
		return;

	u64 orig_dl = cp->elements[idx].dl;
	int orig_cpu = cp->elements[idx].cpu;

	for (;;) {
		int l = left_child(idx), r = right_child(idx);
		int largest = idx;
		u64 largest_dl = orig_dl;

		if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;

		/* Pull the larger child up into the hole. */
		place(cp, idx, cp->elements[largest].dl, cp->elements[largest].cpu);
		idx = largest;
	}
	place(cp, idx, orig_dl, orig_cpu);
}

void heapify_up(struct cpudl *cp, int idx)
{
	if (idx == 0)
		return;

	u64 orig_dl = cp->elements[idx].dl;
	int orig_cpu = cp->elements[idx].cpu;

	do {
		int p = parent(idx);
		if (dl_time_before(orig_dl, cp->elements[p].dl))
			break;
		/* An entry equal to its parent moves above it. */
		place(cp, idx, cp->elements[p].dl, cp->elements[p].cpu);
		idx = p;
	} while (idx != 0);
	place(cp, idx, orig_dl, orig_cpu);
}

void heapify(struct cpudl *cp, int idx)
{
	if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
		heapify_up(cp, idx);
	else
		heapify_down(cp, idx);
}

} // namespace

int cpudl_find_mask(struct cpudl *cp, u64 deadline, const struct cpumask *allowed,
		    struct cpumask *later_mask)
{
	int best = -1;

	if (later_mask && cpumask_and(later_mask, &cp->free_cpus, allowed)) {
		best = (int)cpumask_first(later_mask);
	} else {
		/*
		 * Read without the lock: the root may be stale, and the caller
		 * re-checks the chosen processor under its run-queue lock.
		 */
		int root_cpu = READ_ONCE(cp->elements[0].cpu);
		u64 root_dl = READ_ONCE(cp->elements[0].dl);

		if (cpumask_test_cpu(root_cpu, allowed) && dl_time_before(deadline, root_dl)) {
			best = root_cpu;
			if (later_mask) {
				cpumask_clear(later_mask);
				cpumask_set_cpu(root_cpu, later_mask);
			}
		}
	}

	WARN_ON(best != -1 && !cpu_present(best));
	return best;
}

extern "C" {

void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
	WARN_ON(!cpu_present(cpu));

	RawSpinLockIrqSave guard{ cp->lock };
	int old_idx = cp->elements[cpu].idx;
	if (old_idx == -1) {
		int new_idx = cp->size++;
		place(cp, new_idx, dl, cpu);
		heapify_up(cp, new_idx);
		cpumask_clear_cpu(cpu, &cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		heapify(cp, old_idx);
	}
}

void cpudl_clear(struct cpudl *cp, int cpu)
{
	WARN_ON(!cpu_present(cpu));

	RawSpinLockIrqSave guard{ cp->lock };
	int old_idx = cp->elements[cpu].idx;
	if (old_idx != -1) {
		int last = cp->size - 1;
		int last_cpu = cp->elements[last].cpu;

		place(cp, old_idx, cp->elements[last].dl, last_cpu);
		cp->size--;
		cp->elements[cpu].idx = -1;
		/* The moved entry may belong above or below its new slot. */
		if (old_idx < cp->size)
			heapify(cp, old_idx);
		cpumask_set_cpu(cpu, &cp->free_cpus);
	}
}

void cpudl_set_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_set_cpu(cpu, &cp->free_cpus);
}

void cpudl_clear_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_clear_cpu(cpu, &cp->free_cpus);
}

int cpudl_init(struct cpudl *cp)
{
	cp->size = 0;
	cpumask_clear(&cp->free_cpus);
	raw_spin_lock_init(&cp->lock);
	cp->elements = static_cast<struct cpudl_item *>(
		kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL));
	if (!cp->elements)
		return -ENOMEM;

	int i;
	for_each_possible_cpu(i)
		cp->elements[i].idx = -1;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}

} // extern "C"
