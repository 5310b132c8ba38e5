/*
 * STAND-IN per-CPU areas until the per-CPU allocator is linked: one
 * boot-memory block per possible processor and a small dynamic allocator
 * over the dynamic part of every block. Deleted when the allocator's
 * first chunk (setup_percpu_first_chunk.cpp) goes live.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/setup.h>

#include "setup_percpu.h"

/*
 * STAND-IN for the per-CPU allocator's first chunk: one boot-memory block per
 * possible processor, above the DMA limit when there is room.
 */
extern "C" void __init setup_per_cpu_areas(void)
{
	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%d\n",
		NR_CPUS, NR_CPUS, nr_cpu_ids, nr_node_ids);

	/* The static part, 8 KiB reserved and the dynamic part of every area. */
	size_t size = ALIGN(ALIGN((size_t)(__per_cpu_end - __per_cpu_start), 16) + 8192 + 0x7000, PAGE_SIZE);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		char *area = (char *)memblock_virt_alloc_try_nid_nopanic(size, PAGE_SIZE, 16UL << 20,
									 MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (!area)
			panic("cannot initialize percpu area (err=%d)", -ENOMEM);
		pr_debug("setup_percpu: per cpu data for cpu%u %lu bytes at %016lx\n", cpu,
			 (unsigned long)size, (unsigned long)__pa(area));
		memcpy(area, __per_cpu_load, __per_cpu_end - __per_cpu_start);
		__per_cpu_offset[cpu] = (unsigned long)(area - __per_cpu_start);
		setup_percpu_cpu_state(cpu);
	}
	/* FIXME: early per-CPU maps (APIC ids, nodes), setup_node_to_cpumask_map(),
	 * setup_cpu_local_masks() -- SMP bring-up and NUMA. */
}

/*
 * STAND-IN dynamic per-CPU allocator until the per-CPU allocator lands: the
 * dynamic part of every processor's area (at the same offset in each) is
 * handed out in 16-byte chunks, first fit, under a spinning lock. The
 * returned address is in the template's space, so per_cpu_ptr() and
 * this_cpu_ptr() find each processor's copy.
 */
namespace {
constexpr size_t kPcpuReserved = 8192;
constexpr size_t kPcpuDynamic = 0x7000;
constexpr size_t kChunk = 16;
constexpr size_t kChunks = kPcpuDynamic / kChunk;
constinit unsigned long pcpu_used[kChunks / 64] = {};
constinit u16 pcpu_len[kChunks] = {}; /* chunks of the allocation starting here */
constinit raw_spinlock_t pcpu_lock = __RAW_SPIN_LOCK_UNLOCKED(pcpu_lock);

bool chunk_used(size_t i) { return pcpu_used[i / 64] & (1UL << (i % 64)); }
void chunk_set(size_t i, bool v)
{
	if (v)
		pcpu_used[i / 64] |= 1UL << (i % 64);
	else
		pcpu_used[i / 64] &= ~(1UL << (i % 64));
}
char *dynamic_base(void) { return __per_cpu_start + ALIGN((size_t)(__per_cpu_end - __per_cpu_start), 16) + kPcpuReserved; }
} // namespace

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size || align > PAGE_SIZE)
		return nullptr;
	size_t n = DIV_ROUND_UP(size, kChunk);
	size_t step = max(align, kChunk) / kChunk;
	RawSpinLockIrqSave guard(pcpu_lock);
	for (size_t start = 0; start + n <= kChunks; start += step) {
		size_t i = 0;
		while (i < n && !chunk_used(start + i))
			i++;
		if (i < n)
			continue;
		for (i = 0; i < n; i++)
			chunk_set(start + i, true);
		pcpu_len[start] = (u16)n;
		char *p = dynamic_base() + start * kChunk;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			memset(per_cpu_ptr(p, cpu), 0, size);
		return p;
	}
	return nullptr;
}

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}

extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	size_t start = ((char *)ptr - dynamic_base()) / kChunk;
	RawSpinLockIrqSave guard(pcpu_lock);
	if (start >= kChunks || !pcpu_len[start])
		panic("free_percpu: %p was not allocated", ptr);
	for (size_t i = 0; i < pcpu_len[start]; i++)
		chunk_set(start + i, false);
	pcpu_len[start] = 0;
}
