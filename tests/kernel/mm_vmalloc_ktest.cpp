/*
 * vmalloc areas and per-CPU allocations in the running kernel: real page
 * tables, real pages, and the first chunk built at boot.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/fcntl.h>
#include <varno/delay.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/migrate_disable.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/pgtable.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include "ktest_procfs.h"

/* Whether a present 4 KiB entry maps addr. */
static bool mapped(const void *addr)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)addr, &level);
	return pte && level == PG_LEVEL_4K && pte_present(*pte);
}

static void vmalloc_one_page_has_an_unmapped_guard(struct ktest *t)
{
	char *p = (char *)vmalloc(1);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, is_vmalloc_addr(p));
	struct vm_struct *area = find_vm_area(p);
	KTEST_ASSERT(t, area);
	KTEST_EXPECT_EQ(t, area->size, 8192);
	KTEST_EXPECT_EQ(t, area->nr_pages, 1);
	KTEST_EXPECT(t, mapped(p));
	KTEST_EXPECT(t, !mapped(p + PAGE_SIZE)); /* touching the guard page would fault */
	memset(p, 0x3c, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, vmalloc_to_page(p + 100), area->pages[0]);
	KTEST_EXPECT_EQ(t, ((char *)page_address(area->pages[0]))[100], 0x3c);
	vfree(p);
	KTEST_EXPECT(t, !find_vm_area(p));
	KTEST_EXPECT(t, !mapped(p));
}

static void vzalloc_is_zeroed_and_contiguous(struct ktest *t)
{
	const unsigned long size = 5 * PAGE_SIZE + 123;
	unsigned char *p = (unsigned char *)vzalloc(size);
	KTEST_ASSERT(t, p);
	bool zero = true;
	for (unsigned long i = 0; i < size; i++)
		zero &= p[i] == 0;
	KTEST_EXPECT(t, zero);
	for (unsigned long i = 0; i < size; i++)
		p[i] = (unsigned char)i;
	bool kept = true;
	for (unsigned long i = 0; i < size; i++)
		kept &= p[i] == (unsigned char)i;
	KTEST_EXPECT(t, kept);
	vfree(p);
}

static void large_page_array_lives_in_vmalloc_memory(struct ktest *t)
{
	char *p = (char *)vmalloc(513 * PAGE_SIZE);
	KTEST_ASSERT(t, p);
	struct vm_struct *area = find_vm_area(p);
	KTEST_ASSERT(t, area);
	KTEST_EXPECT(t, is_vmalloc_addr(area->pages));
	KTEST_EXPECT_EQ(t, area->nr_pages, 513);
	p[513 * PAGE_SIZE - 1] = 1;
	vfree(p);
}

static void vmap_and_vm_map_ram_map_caller_pages(struct ktest *t)
{
	struct page *pages[3];
	for (auto &pg : pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KTEST_ASSERT(t, pg);
		memset(page_address(pg), 0, PAGE_SIZE);
	}
	char *v = (char *)vmap(pages, 3, VM_MAP, PAGE_KERNEL);
	KTEST_ASSERT(t, v);
	v[2 * PAGE_SIZE + 5] = 'v';
	KTEST_EXPECT_EQ(t, ((char *)page_address(pages[2]))[5], 'v');
	vunmap(v);
	KTEST_EXPECT(t, !mapped(v));

	char *r = (char *)vm_map_ram(pages, 3, -1, PAGE_KERNEL);
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_EQ(t, r[2 * PAGE_SIZE + 5], 'v');
	vm_unmap_ram(r, 3);
	KTEST_EXPECT(t, !mapped(r));
	vm_unmap_aliases();
	for (auto *pg : pages)
		__free_pages(pg, 0);
}

/*
 * Ranges placed against a 2 MiB boundary inside a reserved area: below it,
 * across it and above it; each page must map its own page and every entry
 * must be gone after the unmap.
 */
static void ranges_across_a_page_table_boundary(struct ktest *t)
{
	constexpr int PAGES = 3;
	/* In pages from PAGES pages below the boundary: ending at it, across it, from it, above it. */
	const unsigned long starts[] = { 0, PAGES - 1, PAGES, PAGES + 4 };
	struct page *pages[PAGES];
	for (auto &pg : pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KTEST_ASSERT(t, pg);
	}
	struct vm_struct *area = get_vm_area(2 * PMD_SIZE, VM_MAP);
	KTEST_ASSERT(t, area);
	unsigned long base = ALIGN((unsigned long)area->addr + PAGE_SIZE * PAGES, PMD_SIZE) - PAGE_SIZE * PAGES;
	for (unsigned long start : starts) {
		unsigned long addr = base + start * PAGE_SIZE;
		KTEST_EXPECT_EQ(t, map_kernel_range_noflush(addr, PAGES * PAGE_SIZE, PAGE_KERNEL, pages), PAGES);
		for (int i = 0; i < PAGES; i++)
			KTEST_EXPECT_EQ(t, vmalloc_to_page((void *)(addr + i * PAGE_SIZE)), pages[i]);
		KTEST_EXPECT(t, !mapped((void *)(addr - PAGE_SIZE)));
		KTEST_EXPECT(t, !mapped((void *)(addr + PAGES * PAGE_SIZE)));
		unmap_kernel_range(addr, PAGES * PAGE_SIZE);
		for (int i = 0; i < PAGES; i++)
			KTEST_EXPECT(t, !mapped((void *)(addr + i * PAGE_SIZE)));
	}
	free_vm_area(area);
	for (auto *pg : pages)
		__free_pages(pg, 0);
}

static void vfree_from_softirq_is_deferred(struct ktest *t)
{
	vfree(nullptr);
	vunmap(nullptr);
	char *p = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, p);
	/*
	 * The deferral queues work, whose pool lock sleeps when taken: let any
	 * queuer this thread preempted finish with it first, as a real
	 * interrupt would only come after.
	 */
	flush_scheduled_work();
	preempt_count_add(SOFTIRQ_OFFSET);
	vfree(p);
	preempt_count_sub(SOFTIRQ_OFFSET);
	flush_scheduled_work();
	KTEST_EXPECT(t, !find_vm_area(p));
}

/*
 * The release of an area's pages takes one migration pin for each run of
 * pages, or none inside a caller's own: either way the caller leaves with
 * the pin depth it came with and every page is free again, in an area of
 * several runs and a part of one too.
 */
static void vfree_keeps_the_callers_pin_depth(struct ktest *t)
{
	static const struct {
		const char *name;
		bool pinned;
		unsigned long pages;
	} cases[] = {
		{ "unpinned, one page", false, 1 },
		{ "unpinned, a stack's four", false, 4 },
		{ "pinned, one page", true, 1 },
		{ "pinned, a stack's four", true, 4 },
		{ "unpinned, 70 pages", false, 70 },
		{ "pinned, 70 pages", true, 70 },
	};
	constexpr unsigned long MAX_PAGES = 70;
	for (const auto &c : cases) {
		char *p = (char *)vmalloc(c.pages * PAGE_SIZE);
		KTEST_ASSERT(t, p);
		struct vm_struct *area = find_vm_area(p);
		KTEST_ASSERT(t, area);
		KTEST_ASSERT(t, area->nr_pages == c.pages);
		KTEST_ASSERT(t, c.pages <= MAX_PAGES);
		struct page *pages[MAX_PAGES];
		for (unsigned long i = 0; i < c.pages; i++)
			pages[i] = area->pages[i];
		const int outer = current->migrate_disable;
		if (c.pinned)
			migrate_disable();
		const int depth = current->migrate_disable;
		vfree(p);
		KTEST_CASE_EQ(t, c.name, current->migrate_disable, depth);
		if (c.pinned)
			migrate_enable();
		KTEST_CASE_EQ(t, c.name, current->migrate_disable, outer);
		KTEST_CASE_EQ(t, c.name, find_vm_area(p) == nullptr, true);
		for (unsigned long i = 0; i < c.pages; i++)
			KTEST_CASE_EQ(t, c.name, page_count(pages[i]), 0);
	}
}

/* Every possible CPU's copy of a dynamic per-CPU allocation is its own and zeroed. */
static void percpu_allocations_on_every_cpu(struct ktest *t)
{
	const size_t sizes[] = { 1, 8, 64, 4096, 32768 };
	for (size_t size : sizes) {
		char *p = (char *)__alloc_percpu(size, 8);
		KTEST_ASSERT(t, p);
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			char *c = per_cpu_ptr(p, cpu);
			bool zero = true;
			for (size_t i = 0; i < size; i++)
				zero &= c[i] == 0;
			KTEST_EXPECT(t, zero);
			memset(c, (int)cpu + 1, size);
		}
		for_each_possible_cpu(cpu)
			KTEST_EXPECT_EQ(t, per_cpu_ptr(p, cpu)[size - 1], (char)(cpu + 1));
		KTEST_EXPECT_EQ(t, this_cpu_ptr(p), per_cpu_ptr(p, 0));
		free_percpu(p);
	}
	KTEST_EXPECT(t, is_kernel_percpu_address((unsigned long)this_cpu_ptr(&this_cpu_off)));
}

static void percpu_atomic_and_reserved(struct ktest *t)
{
	int *a = (int *)__alloc_percpu_gfp(sizeof(int), 4, GFP_ATOMIC);
	KTEST_ASSERT(t, a);
	free_percpu(a);
	int *r = (int *)__alloc_reserved_percpu(64, 8);
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(r, 0), 0);
	free_percpu(r);
}

struct purge_probe {
	int calls;
	int rcu_nesting;
	unsigned long *freed;
};
static struct purge_probe purge_probe;

static int purge_notify(struct notifier_block *nb, unsigned long event, void *data)
{
	purge_probe.calls++;
	purge_probe.rcu_nesting = current->rcu_read_lock_nesting;
	purge_probe.freed = static_cast<unsigned long *>(data);
	msleep(1); /* the notifiers may sleep */
	return NOTIFIER_RESULT_DONE;
}

/*
 * A request that may sleep and finds its window full asks the purge
 * notifiers for room, in a context where they may sleep (outside any RCU
 * read-side section); one that may not sleep does not ask them.
 */
static void full_window_asks_the_purge_notifiers(struct ktest *t)
{
	struct notifier_block nb = {};
	nb.notifier_call = purge_notify;
	struct vm_struct *taken = get_vm_area(PAGE_SIZE, VM_IOREMAP);
	KTEST_ASSERT(t, taken);
	const unsigned long start = (unsigned long)taken->addr, end = start + taken->size;

	purge_probe = {};
	KTEST_ASSERT(t, register_vmap_purge_notifier(&nb) == 0);
	KTEST_EXPECT(t, !__get_vm_area_node(PAGE_SIZE, 1, VM_IOREMAP, start, end, NUMA_NO_NODE,
					    GFP_NOWAIT, __builtin_return_address(0)));
	KTEST_EXPECT_EQ(t, purge_probe.calls, 0);
	KTEST_EXPECT(t, !__get_vm_area(PAGE_SIZE, VM_IOREMAP, start, end));
	KTEST_EXPECT(t, unregister_vmap_purge_notifier(&nb) == 0);
	free_vm_area(taken);

	KTEST_EXPECT_EQ(t, purge_probe.calls, 1);
	KTEST_EXPECT_EQ(t, purge_probe.rcu_nesting, 0);
	KTEST_EXPECT(t, purge_probe.freed != nullptr);
}

/*
 * An area whose page tables exist but map nothing: its entries are handed
 * out, an entry the caller writes maps its page there, and freeing the area
 * takes the mapping with it.
 */
static void vm_area_entries_are_handed_out(struct ktest *t)
{
	pte_t *ptes[2] = {};
	struct vm_struct *area = alloc_vm_area(2 * PAGE_SIZE, ptes);
	KTEST_ASSERT(t, area);
	char *p = static_cast<char *>(area->addr);
	for (int i = 0; i < 2; i++) {
		unsigned int level;
		KTEST_ASSERT(t, ptes[i] != nullptr);
		KTEST_EXPECT(t, pte_none(*ptes[i]));
		KTEST_EXPECT(t, lookup_address((unsigned long)p + i * PAGE_SIZE, &level) == ptes[i]);
	}
	KTEST_EXPECT(t, !mapped(p));

	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, page);
	strcpy(static_cast<char *>(page_address(page)), "through the entry");
	set_pte(ptes[1], mk_pte(page, PAGE_KERNEL));
	KTEST_EXPECT(t, mapped(p + PAGE_SIZE));
	KTEST_EXPECT_STREQ(t, p + PAGE_SIZE, "through the entry");
	free_vm_area(area);
	KTEST_EXPECT(t, !mapped(p + PAGE_SIZE));
	__free_page(page);
}

/* /proc/vmallocinfo read whole into vmalloc memory (the caller vfrees it), or NULL. */
static char *read_vmallocinfo(umode_t *mode)
{
	constexpr size_t SIZE = 1UL << 20;
	struct file *f = ktest_procfs::open("vmallocinfo", O_RDONLY);
	if (IS_ERR(f))
		return nullptr;
	*mode = file_inode(f)->i_mode;
	char *buf = (char *)vmalloc(SIZE);
	size_t len = 0;
	while (buf && len < SIZE - 1) {
		int n = kernel_read(f, (loff_t)len, buf + len, SIZE - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	fput(f);
	if (buf)
		buf[len] = 0;
	return buf;
}

/* The line of the area at addr (copied into line), or false when there is none. */
static bool vmallocinfo_line(const char *text, const void *addr, char *line, size_t size)
{
	char prefix[24];
	snprintf(prefix, sizeof(prefix), "0x%lx-", (unsigned long)addr);
	for (const char *p = text; *p;) {
		const char *end = strchr(p, '\n');
		if (!end)
			end = p + strlen(p);
		if (!strncmp(p, prefix, strlen(prefix))) {
			size_t n = min((size_t)(end - p), size - 1);
			memcpy(line, p, n);
			line[n] = 0;
			return true;
		}
		p = *end ? end + 1 : end;
	}
	return false;
}

static void vmallocinfo_lists_areas(struct ktest *t)
{
	struct page *mapped_pages[2];
	for (auto &pg : mapped_pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KTEST_ASSERT(t, pg);
	}
	char *one = (char *)vmalloc(1);
	char *big = (char *)vmalloc(513 * PAGE_SIZE);
	char *user = (char *)vmalloc_user(PAGE_SIZE);
	char *mapped_v = (char *)vmap(mapped_pages, 2, VM_MAP, PAGE_KERNEL);
	struct vm_struct *io = get_vm_area(PAGE_SIZE, VM_IOREMAP);
	char *ram = (char *)vm_map_ram(mapped_pages, 2, -1, PAGE_KERNEL);
	KTEST_ASSERT(t, one && big && user && mapped_v && io && ram);
	io->phys_addr = 0xfed00000;

	umode_t mode = 0;
	char *text = read_vmallocinfo(&mode);
	KTEST_ASSERT(t, text);
	KTEST_EXPECT_EQ(t, mode & 0777, 0400);

	char expect[128], line[256];
	const int node = page_to_nid(find_vm_area(one)->pages[0]);
	/* Areas of vmalloc memory end with their pages' node count. */
	const struct {
		const void *addr;
		unsigned long size;
		const char *words;
		int node_pages;
	} areas[] = {
		{ one, 2 * PAGE_SIZE, " pages=1 vmalloc", 1 },
		{ big, 514 * PAGE_SIZE, " pages=513 vmalloc vpages", 513 },
		{ user, 2 * PAGE_SIZE, " pages=1 vmalloc user", 1 },
		{ mapped_v, 3 * PAGE_SIZE, " vmap", 0 },
		{ io->addr, 2 * PAGE_SIZE, " phys=fed00000 ioremap", 0 },
	};
	for (const auto &a : areas) {
		KTEST_EXPECT(t, vmallocinfo_line(text, a.addr, line, sizeof(line)));
		/* Range and size, then the caller: this function (its symbol as the table has it). */
		snprintf(expect, sizeof(expect), "0x%lx-0x%lx %7ld ", (unsigned long)a.addr,
			 (unsigned long)a.addr + a.size, (long)a.size);
		KTEST_CASE_EQ(t, line, strncmp(line, expect, strlen(expect)), 0);
		const char *word = line + strlen(expect), *space = strchr(word, ' ');
		const char *caller = strstr(word, "vmallocinfo_lists_areas"), *offset = strstr(word, "+0x");
		KTEST_CASE_EQ(t, line, caller && offset && space && caller < offset && offset < space, true);
		/* Then the counts and kinds, ending the line. */
		char words[64];
		if (a.node_pages)
			snprintf(words, sizeof(words), "%s N%d=%d", a.words, node, a.node_pages);
		else
			snprintf(words, sizeof(words), "%s", a.words);
		const size_t n = strlen(line), w = strlen(words);
		KTEST_CASE_EQ(t, words, n >= w && !strcmp(line + n - w, words), true);
	}
	/* A vm_map_ram block carries no vm_struct: it is not listed. */
	KTEST_EXPECT(t, !vmallocinfo_line(text, ram, line, sizeof(line)));

	vfree(text);
	vm_unmap_ram(ram, 2);
	free_vm_area(io);
	vunmap(mapped_v);
	vfree(user);
	vfree(big);
	vfree(one);
	for (auto *pg : mapped_pages)
		__free_pages(pg, 0);
}

KTEST_SUITE(mm_vmalloc, KTEST_CASE(vmalloc_one_page_has_an_unmapped_guard),
	    KTEST_CASE(vzalloc_is_zeroed_and_contiguous), KTEST_CASE(large_page_array_lives_in_vmalloc_memory),
	    KTEST_CASE(vmap_and_vm_map_ram_map_caller_pages),
	    KTEST_CASE(ranges_across_a_page_table_boundary), KTEST_CASE(vfree_from_softirq_is_deferred),
	    KTEST_CASE(vfree_keeps_the_callers_pin_depth),
	    KTEST_CASE(percpu_allocations_on_every_cpu),
	    KTEST_CASE(percpu_atomic_and_reserved), KTEST_CASE(full_window_asks_the_purge_notifiers),
	    KTEST_CASE(vm_area_entries_are_handed_out), KTEST_CASE(vmallocinfo_lists_areas));

static inline void consume(const void *p)
{
	asm volatile("" : : "r"(p) : "memory");
}

static void bench_vmalloc_page(const struct kbench *b)
{
	const int iterations = 2000;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < iterations; i++) {
		void *p = vmalloc(PAGE_SIZE);
		consume(p);
		vfree(p);
	}
	kbench_report(b, "ns/call", (kbench_clock_ns() - start) / iterations);
}
KBENCH(vmalloc_one_page, bench_vmalloc_page);
