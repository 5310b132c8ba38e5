/*
 * Per-CPU areas: every possible processor gets a copy of the per-CPU
 * template, and its GS base points at the copy's offset.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

#define IRQ_STACK_SIZE (16 * 1024)

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(char *, irq_stack_ptr);
unsigned int nr_cpu_ids = 1;
int nr_node_ids = 1;
}

/* Load this processor's own GDT copy and point GS at its per-CPU area. */
static void __init switch_to_new_gdt(int cpu)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)&per_cpu(gdt_page, cpu) };
	asm volatile("lgdt %0" : : "m"(gdt_descr));
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

/*
 * STAND-IN for the per-CPU allocator's first chunk: one boot-memory block per
 * possible processor, above the DMA limit when there is room. The per-CPU
 * allocator replaces the allocation; the offsets and the copy stay.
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
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(cpu_number, cpu) = (int)cpu;
		char *irq_stack = (char *)memblock_virt_alloc_try_nid_nopanic(IRQ_STACK_SIZE, IRQ_STACK_SIZE,
									      0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (irq_stack)
			per_cpu(irq_stack_ptr, cpu) = irq_stack + IRQ_STACK_SIZE - 64;
		if (cpu == 0)
			switch_to_new_gdt((int)cpu);
	}
	/* FIXME: early per-CPU maps (APIC ids, nodes), setup_node_to_cpumask_map(),
	 * setup_cpu_local_masks() -- SMP bring-up and NUMA. */
}

/* STAND-IN until SMP bring-up: only the boot processor is possible. */
extern "C" void __init setup_nr_cpu_ids(void)
{
	nr_cpu_ids = 1;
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
