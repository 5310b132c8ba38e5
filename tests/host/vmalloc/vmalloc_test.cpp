/*
 * The kernel virtual area allocator and vmalloc areas on the host: address
 * placement, the free-area cache, lazy freeing with batched flushes, the
 * per-CPU vm_map_ram blocks, vmalloc/vfree with their pages, vread/vwrite,
 * congruent per-CPU groups and early areas.
 *
 * Each test takes its own 1 GiB window of the vmalloc range for direct
 * area allocations, so the areas of other tests never meet its searches;
 * the fixture purges everything lazily freed when a test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_types.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include "../../../mm/percpu-internal.h"
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "common/physmem_host.h"
#include "vmalloc/vmalloc_env.h"

/* The per-CPU allocator's side that the chunk backing uses, over the layout a test sets. */
extern "C" {
int pcpu_unit_pages;
int pcpu_nr_units;
int pcpu_atom_size;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
struct mutex pcpu_alloc_mutex;
}

void *pcpu_mem_zalloc(size_t size)
{
	return size <= 4096 ? kzalloc(size, GFP_KERNEL) : vzalloc(size);
}

void pcpu_mem_free(void *ptr) { kvfree(ptr); }

struct pcpu_chunk *pcpu_alloc_chunk(void)
{
	auto *chunk = (struct pcpu_chunk *)kzalloc(sizeof(struct pcpu_chunk) + sizeof(unsigned long), GFP_KERNEL);
	if (chunk) {
		INIT_LIST_HEAD(&chunk->list);
		INIT_LIST_HEAD(&chunk->map_extend_list);
	}
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk) { kfree(chunk); }

namespace {

constexpr unsigned long PAGE = 4096;

/* Registered before vmalloc_init(), as the page-layout first chunk does. */
struct vm_struct early_a, early_b;

class VmallocEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		radix_tree_init();
		early_a.size = 3 * PAGE;
		early_a.flags = VM_ALLOC;
		vm_area_register_early(&early_a, PAGE);
		early_b.size = 2 * PAGE;
		early_b.flags = VM_ALLOC;
		vm_area_register_early(&early_b, 4 * PAGE);
		vmalloc_init();
	}
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new VmallocEnv);

struct Window {
	unsigned long start, end;
	unsigned long at(unsigned long pages) const { return start + pages * PAGE; }
};

/* Windows 16 GiB apart, from 64 GiB into the range (early areas sit at its start). */
Window new_window(unsigned long pages)
{
	static unsigned long next = 4;
	unsigned long start = VMALLOC_START + (next++ << 34);
	return { start, start + pages * PAGE };
}

void sync_purge()
{
	unsigned long start = ULONG_MAX, end = 0;
	__purge_vmap_area_lazy(&start, &end, 1, 0);
}

struct vmap_area *alloc_in(const Window &w, unsigned long pages, unsigned long align_pages = 1,
			   gfp_t gfp = GFP_KERNEL)
{
	return alloc_vmap_area(pages * PAGE, align_pages * PAGE, w.start, w.end, NUMA_NO_NODE, gfp);
}

class Vmalloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_logs_clear();
		fake_flushes().clear();
	}
	void TearDown() override
	{
		fake_run_work();
		sync_purge();
		rcu_barrier();
	}
};

/* ---- placement and the free-area cache ---------------------------------- */

TEST_F(Vmalloc, PlacementFollowsAlignmentCacheAndHoles)
{
	struct Step {
		enum { Alloc, Free } op;
		unsigned long pages, align_pages; /* Alloc */
		int target;                       /* Free: index of an earlier Alloc step */
		unsigned long expect_page;        /* Alloc: expected start, in pages from the window start */
	};
	/* Each row follows from the rows above it. */
	const Step steps[] = {
		{ Step::Alloc, 1, 1, 0, 0 },
		{ Step::Alloc, 2, 1, 0, 1 },
		{ Step::Alloc, 1, 4, 0, 4 },  /* the gap at 3 is not aligned */
		{ Step::Alloc, 1, 1, 0, 3 },  /* a smaller alignment rescans: the gap is found */
		{ Step::Alloc, 1, 1, 0, 5 },  /* continues after the cached area */
		{ Step::Alloc, 1, 1, 0, 6 },
		{ Step::Free, 0, 0, 2, 0 },   /* page 4 */
		{ Step::Free, 0, 0, 4, 0 },   /* page 5: a two-page hole at 4..6 */
		{ Step::Alloc, 3, 1, 0, 7 },  /* too big for the hole, which is noted */
		{ Step::Alloc, 1, 1, 0, 4 },  /* smaller than the noted hole: rescan from the start */
		{ Step::Alloc, 2, 1, 0, 10 }, /* from the new cached point; the one-page gap at 5 is noted */
		{ Step::Alloc, 1, 1, 0, 12 }, /* not smaller than that gap: the cache is kept */
	};
	Window w = new_window(64);
	std::vector<struct vmap_area *> vas;
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		const Step &s = steps[i];
		if (s.op == Step::Free) {
			free_vmap_area_noflush(vas[s.target]);
			vas[s.target] = nullptr;
			sync_purge();
			vas.push_back(nullptr);
			continue;
		}
		struct vmap_area *va = alloc_in(w, s.pages, s.align_pages);
		ASSERT_FALSE(IS_ERR(va)) << "step " << i;
		EXPECT_EQ(va->va_start, w.at(s.expect_page)) << "step " << i;
		EXPECT_EQ(va->va_end - va->va_start, s.pages * PAGE) << "step " << i;
		EXPECT_EQ(find_vmap_area(va->va_start + PAGE - 1), va) << "step " << i;
		vas.push_back(va);
	}
	for (struct vmap_area *va : vas)
		if (va)
			free_vmap_area_noflush(va);
}

/* Every area on the address-ordered list, in order, is the one the tree finds at both its ends. */
void expect_tree_matches_list(const char *when)
{
	unsigned long last_end = 0;
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		EXPECT_LE(last_end, va->va_start) << when;
		EXPECT_EQ(find_vmap_area(va->va_start), va) << when;
		EXPECT_EQ(find_vmap_area(va->va_end - 1), va) << when;
		last_end = va->va_end;
	}
}

TEST_F(Vmalloc, AreasFilledIntoHolesStayInTreeAndListOrder)
{
	/*
	 * Rows of holes punched in a run of areas and filled again; each fill
	 * lands beside a different neighbour in the tree, and the sizes and
	 * alignments send some fills to the holes and others past the run.
	 */
	struct Round {
		int stride, phase;                /* free every stride-th area from phase */
		unsigned long pages, align_pages; /* of each fill */
	};
	const Round rounds[] = {
		{ 3, 0, 1, 1 }, { 2, 1, 1, 1 }, { 5, 2, 2, 1 }, { 4, 0, 1, 2 }, { 7, 3, 3, 1 }, { 2, 0, 1, 1 },
	};
	constexpr int AREAS = 96;
	Window w = new_window(4096);
	std::vector<struct vmap_area *> vas;
	for (int i = 0; i < AREAS; i++) {
		struct vmap_area *va = alloc_in(w, 1);
		ASSERT_FALSE(IS_ERR(va));
		vas.push_back(va);
	}
	expect_tree_matches_list("after the run");
	for (const Round &r : rounds) {
		int freed = 0;
		for (int i = r.phase; i < (int)vas.size(); i += r.stride) {
			free_vmap_area_noflush(vas[(size_t)i]);
			vas[(size_t)i] = nullptr;
			freed++;
		}
		sync_purge();
		expect_tree_matches_list("after the holes");
		std::vector<struct vmap_area *> kept;
		for (struct vmap_area *va : vas)
			if (va)
				kept.push_back(va);
		for (int i = 0; i < freed; i++) {
			struct vmap_area *va = alloc_in(w, r.pages, r.align_pages);
			ASSERT_FALSE(IS_ERR(va));
			EXPECT_EQ(va->va_start % (r.align_pages * PAGE), 0UL);
			kept.push_back(va);
		}
		expect_tree_matches_list("after the fills");
		vas = kept;
	}
	for (struct vmap_area *va : vas)
		free_vmap_area_noflush(va);
	sync_purge();
	expect_tree_matches_list("after freeing all");
}

TEST_F(Vmalloc, FullWindowFailsWithOneWarningAfterAPurge)
{
	Window w = new_window(4);
	struct vmap_area *va[4];
	for (auto &v : va) {
		v = alloc_in(w, 1);
		ASSERT_FALSE(IS_ERR(v));
	}
	struct vmap_area *none = alloc_in(w, 1);
	ASSERT_TRUE(IS_ERR(none));
	EXPECT_EQ(PTR_ERR(none), -EBUSY);
	EXPECT_EQ(fake_log(), std::vector<std::string>{
		"<4>vmap allocation for size 4096 failed: use vmalloc=<size> to increase size\n" });
	/* A window reaching the top of the address space cannot wrap around. */
	none = alloc_vmap_area(2 * PAGE, PAGE, ULONG_MAX - PAGE + 1, ULONG_MAX, NUMA_NO_NODE, GFP_KERNEL);
	EXPECT_TRUE(IS_ERR(none));
	for (auto *v : va)
		free_vmap_area_noflush(v);
}

TEST_F(Vmalloc, AlignmentRoundedPastTheTopFailsInsteadOfWrapping)
{
	/* The last GiB of the address space: rounding anything in it up to 1 GiB wraps to 0. */
	const unsigned long gib = 1UL << 30;
	const unsigned long top = 0UL - gib, last_page = 0UL - PAGE;
	struct vmap_area *low = alloc_vmap_area(PAGE, PAGE, top, last_page, NUMA_NO_NODE, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(low));
	ASSERT_EQ(low->va_start, top);

	const struct {
		unsigned long vstart;
		const char *what;
	} cases[] = {
		{ top, "the end of the area at the window's start rounds past the top" },
		{ top + PAGE, "the window's start itself rounds past the top" },
	};
	for (const auto &c : cases) {
		struct vmap_area *none = alloc_vmap_area(PAGE, gib, c.vstart, last_page, NUMA_NO_NODE, GFP_KERNEL);
		EXPECT_TRUE(IS_ERR(none)) << c.what;
		if (IS_ERR(none))
			EXPECT_EQ(PTR_ERR(none), -EBUSY) << c.what;
		else
			free_vmap_area_noflush(none);
	}
	/* A request that fits still goes right after the area. */
	struct vmap_area *next = alloc_vmap_area(PAGE, PAGE, top, last_page, NUMA_NO_NODE, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(next));
	EXPECT_EQ(next->va_start, top + PAGE);
	expect_tree_matches_list("after the requests at the top");
	free_vmap_area_noflush(next);
	free_vmap_area_noflush(low);
}

TEST_F(Vmalloc, LazilyFreedRangeWaitsForThePurge)
{
	Window w = new_window(3);
	struct vmap_area *a = alloc_in(w, 1);
	struct vmap_area *b = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	unsigned long a_start = a->va_start;
	free_vmap_area_noflush(a);

	/* Room elsewhere: the lazily freed range is not reused and nothing is flushed. */
	struct vmap_area *c = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->va_start, w.at(2));
	EXPECT_TRUE(fake_flushes().empty());
	EXPECT_EQ(find_vmap_area(a_start), a);

	/* Now the window is full: the synchronous purge flushes and frees the range. */
	struct vmap_area *d = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->va_start, a_start);
	ASSERT_EQ(fake_flushes().size(), 1u);
	EXPECT_EQ(fake_flushes()[0], std::make_pair(a_start, a_start + PAGE));
	EXPECT_TRUE(fake_log().empty());
	for (auto *v : { b, c, d })
		free_vmap_area_noflush(v);
}

unsigned long notifier_freed_pages;
struct vmap_area *notifier_victim;

int free_one_area(struct notifier_block *, unsigned long event, void *data)
{
	if (event == 0 && notifier_victim) {
		notifier_freed_pages += (notifier_victim->va_end - notifier_victim->va_start) / PAGE;
		*(unsigned long *)data += 1;
		free_vmap_area_noflush(notifier_victim);
		notifier_victim = nullptr;
	}
	return 0;
}

TEST_F(Vmalloc, PurgeNotifierMakesRoomForBlockingRequests)
{
	struct notifier_block nb = { free_one_area, nullptr, 0 };
	ASSERT_EQ(register_vmap_purge_notifier(&nb), 0);
	Window w = new_window(2);
	struct vmap_area *a = alloc_in(w, 1);
	struct vmap_area *b = alloc_in(w, 1);

	/* An atomic request does not ask the notifiers. */
	notifier_victim = a;
	struct vmap_area *none = alloc_in(w, 1, 1, GFP_ATOMIC);
	EXPECT_TRUE(IS_ERR(none));
	EXPECT_EQ(notifier_victim, a);

	struct vmap_area *c = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->va_start, w.start);
	EXPECT_EQ(notifier_freed_pages, 1u);
	EXPECT_EQ(unregister_vmap_purge_notifier(&nb), 0);
	free_vmap_area_noflush(b);
	free_vmap_area_noflush(c);
}

TEST_F(Vmalloc, LazyLimitGrowsWithTheLogOfOnlineCpus)
{
	const struct {
		unsigned int cpus;
		unsigned long pages;
	} cases[] = { { 1, 8192 }, { 2, 16384 }, { 3, 16384 }, { 4, 24576 }, { 7, 24576 }, { 8, 32768 } };
	for (const auto &c : cases) {
		host_cpus_reset(c.cpus);
		EXPECT_EQ(lazy_max_pages(), c.pages) << c.cpus << " CPUs";
	}
	host_cpus_reset(HOST_NR_CPUS);
}

TEST_F(Vmalloc, PageBeyondTheLazyLimitStartsAPurge)
{
	host_cpus_reset(1);
	Window w = new_window(8192 + 1);
	struct vmap_area *big = alloc_in(w, 8192);
	struct vmap_area *one = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(big));
	ASSERT_FALSE(IS_ERR(one));
	free_vmap_area_noflush(big); /* 8192 pages: at the limit, not beyond */
	EXPECT_TRUE(fake_flushes().empty());
	free_vmap_area_noflush(one); /* the 8193rd page */
	ASSERT_EQ(fake_flushes().size(), 1u);
	EXPECT_EQ(fake_flushes()[0], std::make_pair(w.start, w.end));
	EXPECT_EQ(find_vmap_area(w.start), nullptr);
	host_cpus_reset(HOST_NR_CPUS);
}

/* ---- vm_map_ram blocks ---------------------------------------------------- */

struct PageSet {
	std::vector<struct page *> pages;
	explicit PageSet(unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++)
			pages.push_back(alloc_pages(GFP_KERNEL, 0));
	}
	~PageSet()
	{
		for (auto *p : pages)
			__free_pages(p, 0);
	}
	struct page **data() { return pages.data(); }
};

TEST_F(Vmalloc, MapRamUsesBlocksUpToSixtyFourPages)
{
	PageSet pages(65);
	const size_t mapped_before = fake_pt_entries();

	char *a = (char *)vm_map_ram(pages.data(), 64, NUMA_NO_NODE, PAGE_KERNEL);
	char *b = (char *)vm_map_ram(pages.data(), 3, NUMA_NO_NODE, PAGE_KERNEL);
	char *c = (char *)vm_map_ram(pages.data(), 1, NUMA_NO_NODE, PAGE_KERNEL);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(c, nullptr);
	/* One block serves them from its lowest page up; 3 pages take 4. */
	EXPECT_EQ((unsigned long)a % VMAP_BLOCK_SIZE, 0u);
	EXPECT_EQ(b, a + 64 * PAGE);
	EXPECT_EQ(c, b + 4 * PAGE);
	EXPECT_EQ(fake_pt_lookup((unsigned long)b + 2 * PAGE), pages.pages[2]);
	EXPECT_EQ(fake_pt_entries(), mapped_before + 68);
	struct vmap_area *block = find_vmap_area((unsigned long)a);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->va_end - block->va_start, VMAP_BLOCK_SIZE);
	EXPECT_EQ(block->flags & VM_VM_AREA, 0u);

	/* 65 pages get an area of their own. */
	char *big = (char *)vm_map_ram(pages.data(), 65, NUMA_NO_NODE, PAGE_KERNEL);
	ASSERT_NE(big, nullptr);
	struct vmap_area *own = find_vmap_area((unsigned long)big);
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->va_start, (unsigned long)big);
	EXPECT_EQ(own->va_end - own->va_start, 65 * PAGE);

	/* No pages: a warning and no mapping. */
	EXPECT_EQ(vm_map_ram(pages.data(), 0, NUMA_NO_NODE, PAGE_KERNEL), nullptr);
	EXPECT_EQ(fake_warnings().size(), 1u);

	vm_unmap_ram(a, 64);
	vm_unmap_ram(b, 3);
	EXPECT_EQ(fake_pt_entries(), mapped_before + 1 + 65);
	EXPECT_TRUE(fake_flushes().empty()); /* unmapping alone never flushes */

	/* Handed-back pages are flushed by vm_unmap_aliases even with nothing queued. */
	vm_unmap_aliases();
	ASSERT_EQ(fake_flushes().size(), 1u);
	EXPECT_EQ(fake_flushes()[0], std::make_pair((unsigned long)a, (unsigned long)b + 4 * PAGE));

	vm_unmap_ram(big, 65);
	EXPECT_EQ(find_vmap_area((unsigned long)big), own); /* lazily freed */
	vm_unmap_ram(c, 1);
	EXPECT_EQ(fake_pt_entries(), mapped_before);
}

TEST_F(Vmalloc, BlockIsFreedWhenEveryPageCameBack)
{
	PageSet pages(64);
	std::vector<char *> maps;
	for (int i = 0; i < 16; i++) {
		maps.push_back((char *)vm_map_ram(pages.data(), 64, NUMA_NO_NODE, PAGE_KERNEL));
		ASSERT_NE(maps.back(), nullptr);
	}
	unsigned long block = (unsigned long)maps[0];
	EXPECT_EQ(maps[15], maps[0] + 15 * 64 * PAGE);
	for (char *m : maps)
		vm_unmap_ram(m, 64);
	/* The block's range is freed lazily: still reserved until the purge. */
	ASSERT_NE(find_vmap_area(block), nullptr);
	sync_purge();
	EXPECT_EQ(find_vmap_area(block), nullptr);
}

TEST_F(Vmalloc, MapRamFailureUndoesThePartialMapping)
{
	PageSet pages(2);
	std::vector<struct page *> with_hole = { pages.pages[0], nullptr };
	const size_t mapped_before = fake_pt_entries();
	EXPECT_EQ(vm_map_ram(with_hole.data(), 2, NUMA_NO_NODE, PAGE_KERNEL), nullptr);
	EXPECT_EQ(fake_pt_entries(), mapped_before);
}

/* ---- vm_struct areas -------------------------------------------------------- */

TEST_F(Vmalloc, AreaSizeGuardAndIoremapAlignment)
{
	const struct {
		unsigned long size, flags, expect_size, expect_align;
	} cases[] = {
		{ 1, 0, 2 * PAGE, PAGE },                              /* one page and the guard */
		{ 3 * PAGE, VM_NO_GUARD, 3 * PAGE, PAGE },
		{ 3 * PAGE, VM_IOREMAP, 4 * PAGE, 4 * PAGE },          /* 12 KiB: aligned to 16 KiB */
		{ 3UL << 20, VM_IOREMAP, (3UL << 20) + PAGE, 4UL << 20 },
		{ 2UL << 30, VM_IOREMAP | VM_NO_GUARD, 2UL << 30, 1UL << 30 }, /* clamped to 1 GiB */
	};
	for (const auto &c : cases) {
		Window w = new_window(1UL << 20);
		struct vm_struct *area = __get_vm_area_caller(c.size, c.flags, w.start + PAGE, w.end,
							      (const void *)0x1234);
		ASSERT_NE(area, nullptr) << c.size;
		EXPECT_EQ(area->size, c.expect_size) << c.size;
		EXPECT_EQ((unsigned long)area->addr % c.expect_align, 0u) << c.size;
		EXPECT_EQ(area->flags, c.flags);
		EXPECT_EQ(area->caller, (const void *)0x1234);
		EXPECT_EQ(find_vm_area((char *)area->addr + c.expect_size - 1), area);
		void *addr = area->addr;
		free_vm_area(area);
		EXPECT_EQ(find_vm_area(addr), nullptr);
	}
	EXPECT_EQ(get_vm_area(0, 0), nullptr);

	/* Sizes near the top of the address space: refused, with nothing left allocated. */
	sync_purge();
	rcu_barrier();
	const long live = fake_kmalloc_live();
	const struct {
		unsigned long size, flags;
		const char *what;
	} huge[] = {
		{ 0UL - PAGE, 0, "the guard page would wrap the size to 0" },
		{ 0UL - PAGE, VM_IOREMAP, "the alignment by size has no power of two that large" },
		{ (1UL << 63) + PAGE, VM_IOREMAP | VM_NO_GUARD, "larger than any window" },
	};
	for (const auto &h : huge)
		EXPECT_EQ(get_vm_area(h.size, h.flags), nullptr) << h.what;
	rcu_barrier();
	EXPECT_EQ(fake_kmalloc_live(), live);
}

TEST_F(Vmalloc, VmallocMapsPagesAndVfreeReturnsThem)
{
	const long pages_before = pages_host_live_pages();
	char *p = (char *)vmalloc(1);
	ASSERT_NE(p, nullptr);
	struct vm_struct *area = find_vm_area(p);
	ASSERT_NE(area, nullptr);
	EXPECT_EQ(area->size, 2 * PAGE);
	EXPECT_EQ(area->nr_pages, 1u);
	EXPECT_EQ(area->flags, VM_ALLOC);
	EXPECT_EQ(pages_host_live_pages(), pages_before + 1);
	EXPECT_EQ(fake_pt_lookup((unsigned long)p), area->pages[0]);
	EXPECT_EQ(fake_pt_lookup((unsigned long)p + PAGE), nullptr); /* the guard page */

	vfree(p);
	EXPECT_EQ(find_vm_area(p), nullptr);
	EXPECT_EQ(fake_pt_lookup((unsigned long)p), nullptr);
	EXPECT_EQ(pages_host_live_pages(), pages_before);
}

/*
 * A kernel stack's area: four mapped pages aligned to the stack's size and a
 * guard page, whatever the areas before it left the search's cache at; a
 * page that cannot be had gives the page-count report and frees what it got.
 */
TEST_F(Vmalloc, ThreadStackAreaIsFourPagesAlignedToTheStackSize)
{
	const long pages_before = pages_host_live_pages();
	const void *const caller = (const void *)0x1234;
	/* Areas of one and three pages between the stacks move the next free address off the alignment. */
	const unsigned long spacers[] = { 0, 1, 3 };
	struct vm_struct *stacks[3];
	void *spacer_areas[3] = {};

	for (int i = 0; i < 3; i++) {
		if (spacers[i])
			spacer_areas[i] = vmalloc(spacers[i] * PAGE);
		struct vm_struct *vm = vmalloc_thread_stack_area(NUMA_NO_NODE, caller);
		ASSERT_NE(vm, nullptr) << i;
		stacks[i] = vm;
		EXPECT_EQ((unsigned long)vm->addr % THREAD_SIZE, 0u) << i;
		EXPECT_EQ(vm->size, THREAD_SIZE + PAGE) << i;
		EXPECT_EQ(vm->nr_pages, THREAD_SIZE / PAGE) << i;
		EXPECT_EQ(vm->flags, VM_ALLOC) << i;
		EXPECT_EQ(vm->caller, caller) << i;
		EXPECT_EQ(find_vm_area(vm->addr), vm) << i;
		for (unsigned int p = 0; p < vm->nr_pages; p++)
			EXPECT_EQ(fake_pt_lookup((unsigned long)vm->addr + p * PAGE), vm->pages[p]) << i << " " << p;
		EXPECT_EQ(fake_pt_lookup((unsigned long)vm->addr + THREAD_SIZE), nullptr) << i;
	}
	for (int i = 0; i < 3; i++) {
		vfree(stacks[i]->addr);
		vfree(spacer_areas[i]);
	}
	EXPECT_EQ(pages_host_live_pages(), pages_before);

	{
		PagesHostFailAfter fail(2);
		EXPECT_EQ(vmalloc_thread_stack_area(NUMA_NO_NODE, caller), nullptr);
	}
	const std::vector<std::string> expect = { "vmalloc: allocation failure, allocated 8192 of 20480 bytes" };
	EXPECT_EQ(fake_alloc_reports(), expect);
	EXPECT_EQ(pages_host_live_pages(), pages_before);
}

TEST_F(Vmalloc, VariantsSetFlagsAndZero)
{
	char *u = (char *)vmalloc_user(3 * PAGE);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(find_vm_area(u)->flags, VM_ALLOC | VM_USERMAP);

	/* Dirty a page, give it back, and get it again through vzalloc. */
	char *d = (char *)vmalloc(PAGE);
	ASSERT_NE(d, nullptr);
	struct page *pg = find_vm_area(d)->pages[0];
	memset(page_address(pg), 0x5a, PAGE);
	vfree(d);
	char *z = (char *)vzalloc(PAGE);
	ASSERT_NE(z, nullptr);
	const char *zp = (const char *)page_address(find_vm_area(z)->pages[0]);
	for (unsigned long i = 0; i < PAGE; i++)
		ASSERT_EQ(zp[i], 0) << i;
	vfree(u);
	vfree(z);
}

TEST_F(Vmalloc, AllocationFailuresAreReportedAndCleanedUp)
{
	const long pages_before = pages_host_live_pages();
	const size_t mapped_before = fake_pt_entries();

	EXPECT_EQ(vmalloc((totalram_pages + 1) * PAGE - 100), nullptr);
	EXPECT_EQ(vmalloc(0), nullptr);
	{
		PagesHostFailAfter fail(2);
		EXPECT_EQ(vmalloc(4 * PAGE), nullptr);
	}
	EXPECT_EQ(__vmalloc(0, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL), nullptr);
	const std::vector<std::string> expect = {
		"vmalloc: allocation failure: " + std::to_string((totalram_pages + 1) * PAGE - 100) + " bytes",
		"vmalloc: allocation failure: 0 bytes",
		"vmalloc: allocation failure, allocated 8192 of 20480 bytes",
	};
	EXPECT_EQ(fake_alloc_reports(), expect);
	EXPECT_EQ(pages_host_live_pages(), pages_before);
	EXPECT_EQ(fake_pt_entries(), mapped_before);
}

TEST_F(Vmalloc, VfreeOfBadAddressesWarnsAndFreesNothing)
{
	vfree(nullptr);
	vunmap(nullptr);
	EXPECT_TRUE(fake_warnings().empty());

	char *p = (char *)vmalloc(PAGE);
	ASSERT_NE(p, nullptr);
	vfree(p + 8);
	vfree(p + 16 * PAGE);
	ASSERT_EQ(fake_warnings().size(), 2u);
	EXPECT_EQ(fake_warnings()[0].rfind("Trying to vfree() bad address (", 0), 0u);
	EXPECT_EQ(fake_warnings()[1].rfind("Trying to vfree() nonexistent vm area (", 0), 0u);
	EXPECT_NE(find_vm_area(p), nullptr);
	vfree(p);
}

TEST_F(Vmalloc, VfreeFromInterruptIsDeferredToTheWorkItem)
{
	/*
	 * The deferred list links through the area's first bytes, so the area
	 * must be real memory here: an area over a host buffer, filled as
	 * vmalloc fills one.
	 */
	alignas(4096) static char buf[3 * 4096];
	const long pages_before = pages_host_live_pages();
	struct vm_struct *area = __get_vm_area_caller(PAGE, VM_ALLOC, (unsigned long)buf,
						      (unsigned long)buf + sizeof(buf), nullptr);
	ASSERT_NE(area, nullptr);
	ASSERT_EQ(area->addr, (void *)buf);
	area->pages = (struct page **)kmalloc(sizeof(struct page *), GFP_KERNEL);
	area->pages[0] = alloc_pages(GFP_KERNEL, 0);
	area->nr_pages = 1;

	__preempt_count += SOFTIRQ_OFFSET;
	vfree(buf);
	__preempt_count -= SOFTIRQ_OFFSET;
	EXPECT_EQ(find_vm_area(buf), area);
	EXPECT_EQ(fake_work_pending(), 1u);

	fake_run_work();
	EXPECT_EQ(find_vm_area(buf), nullptr);
	EXPECT_EQ(pages_host_live_pages(), pages_before);
}

TEST_F(Vmalloc, VreadAndVwriteWalkAreasInAddressOrder)
{
	Window w = new_window(16);
	PageSet pages(2);
	memset(page_address(pages.pages[0]), 'a', PAGE);
	memset(page_address(pages.pages[1]), 'b', PAGE);

	/* A two-page vmap area at page 2 and an ioremap area at page 6. */
	struct vm_struct *area = __get_vm_area_caller(2 * PAGE, VM_MAP, w.at(2), w.end, nullptr);
	ASSERT_NE(area, nullptr);
	ASSERT_EQ(area->addr, (void *)w.at(2));
	ASSERT_EQ(map_vm_area(area, PAGE_KERNEL, pages.data()), 0);
	struct vm_struct *io = __get_vm_area_caller(PAGE, VM_IOREMAP | VM_NO_GUARD, w.at(6), w.end, nullptr);
	ASSERT_NE(io, nullptr);
	ASSERT_EQ(io->addr, (void *)w.at(6));

	/* From one page below the vmap area to the end of the ioremap area. */
	std::vector<char> buf(6 * PAGE, 'x');
	EXPECT_EQ(vread(buf.data(), (char *)w.at(1), buf.size()), (long)buf.size());
	EXPECT_EQ(buf[0], 0);                 /* gap below the area */
	EXPECT_EQ(buf[PAGE], 'a');
	EXPECT_EQ(buf[2 * PAGE + 7], 'b');
	EXPECT_EQ(buf[3 * PAGE], 0);          /* guard page and gap */
	EXPECT_EQ(buf[5 * PAGE], 0);          /* ioremap area */

	/* Ending in the gap below the area: the gap reads as zeros. */
	std::vector<char> part(PAGE / 2, 'x');
	EXPECT_EQ(vread(part.data(), (char *)w.at(1), part.size()), (long)part.size());
	EXPECT_EQ(part.back(), 0);

	/* Nothing mapped in range: 0 and the buffer is untouched. */
	std::vector<char> none(PAGE, 'x');
	EXPECT_EQ(vread(none.data(), (char *)w.at(10), none.size()), 0);
	EXPECT_EQ(none[0], 'x');

	std::vector<char> in(2 * PAGE, 'z');
	EXPECT_EQ(vwrite(in.data(), (char *)w.at(2) + PAGE - 1, 2), 2);
	EXPECT_EQ(((char *)page_address(pages.pages[0]))[PAGE - 1], 'z');
	EXPECT_EQ(((char *)page_address(pages.pages[1]))[0], 'z');
	EXPECT_EQ(vwrite(in.data(), (char *)w.at(6), PAGE), 0); /* only the ioremap area */

	free_vm_area(io);
	vunmap(area->addr);
}

struct vm_area_struct user_area(unsigned long pages)
{
	struct vm_area_struct vma;
	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x10000000UL;
	vma.vm_end = vma.vm_start + pages * PAGE;
	return vma;
}

TEST_F(Vmalloc, RemapVmallocRangeMapsUserMemoryWithinItsArea)
{
	char *plain = (char *)vmalloc(2 * PAGE);
	char *user = (char *)vmalloc_user(2 * PAGE);
	char *other = (char *)vmalloc_user(PAGE);
	ASSERT_TRUE(plain && user && other);
	fake_user_inserts().clear();

	struct vm_area_struct two = user_area(2);
	EXPECT_EQ(remap_vmalloc_range(&two, plain, 0), -EINVAL); /* not user-mappable */
	EXPECT_EQ(two.vm_flags, 0UL);
	ASSERT_EQ(remap_vmalloc_range(&two, user, 0), 0);
	ASSERT_EQ(fake_user_inserts().size(), 2u);
	for (unsigned long i = 0; i < 2; i++)
		EXPECT_EQ(fake_user_inserts()[i], std::make_pair(two.vm_start + i * PAGE, vmalloc_to_page(user + i * PAGE)));
	EXPECT_EQ(two.vm_flags, VM_DONTEXPAND | VM_DONTDUMP);

	/* Nothing beyond the usable pages: the guard page has none to give, the next area is another's. */
	fake_user_inserts().clear();
	struct vm_area_struct three = user_area(3), one = user_area(1);
	const struct {
		struct vm_area_struct *vma;
		unsigned long pgoff;
		const char *what;
	} refused[] = {
		{ &three, 0, "into the guard page" },
		{ &one, 2, "from the guard page" },
		{ &one, (unsigned long)(other - user) / PAGE, "an offset reaching another user area" },
		{ &one, ~0UL, "an offset that wraps the address space" },
	};
	for (const auto &r : refused)
		EXPECT_EQ(remap_vmalloc_range(r.vma, user, r.pgoff), -EINVAL) << r.what;
	EXPECT_EQ(remap_vmalloc_range_partial(&one, one.vm_start, user + PAGE, 2 * PAGE), -EINVAL);
	EXPECT_EQ(remap_vmalloc_range_partial(&one, one.vm_start + 1, user, PAGE), -EINVAL);
	EXPECT_EQ(remap_vmalloc_range_partial(&one, one.vm_start, user + 1, PAGE), -EINVAL);
	EXPECT_TRUE(fake_user_inserts().empty());

	/* An offset inside the area maps from there; a partial page counts whole. */
	ASSERT_EQ(remap_vmalloc_range(&one, user, 1), 0);
	ASSERT_EQ(remap_vmalloc_range_partial(&one, one.vm_start, user, 1), 0);
	ASSERT_EQ(fake_user_inserts().size(), 2u);
	EXPECT_EQ(fake_user_inserts()[0].second, vmalloc_to_page(user + PAGE));
	EXPECT_EQ(fake_user_inserts()[1].second, vmalloc_to_page(user));
	vfree(plain);
	vfree(user);
	vfree(other);
}

TEST_F(Vmalloc, VmapRefusesMorePagesThanRamAndUnmapsOnFailure)
{
	PageSet pages(2);
	const size_t mapped_before = fake_pt_entries();
	EXPECT_EQ(vmap(pages.data(), (unsigned int)totalram_pages + 1, VM_MAP, PAGE_KERNEL), nullptr);
	char *v = (char *)vmap(pages.data(), 2, VM_MAP, PAGE_KERNEL);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(find_vm_area(v)->flags, VM_MAP);
	EXPECT_EQ(vmalloc_to_page(v + PAGE), pages.pages[1]);
	vunmap(v);
	EXPECT_EQ(find_vm_area(v), nullptr);
	EXPECT_EQ(fake_pt_entries(), mapped_before);

	/* A missing page fails the mapping, which is undone. */
	std::vector<struct page *> with_hole = { pages.pages[0], nullptr };
	EXPECT_EQ(vmap(with_hole.data(), 2, VM_MAP, PAGE_KERNEL), nullptr);
	EXPECT_EQ(fake_pt_entries(), mapped_before);
}

/* ---- per-CPU groups and early areas ----------------------------------------- */

TEST_F(Vmalloc, PercpuGroupsAreCongruentAndPlacedFromTheTop)
{
	const unsigned long offsets[] = { 0, 4UL << 30 };
	const size_t sizes[] = { 2UL << 20, 2UL << 20 };
	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, 2UL << 20);
	ASSERT_NE(vms, nullptr);
	EXPECT_EQ((char *)vms[1]->addr - (char *)vms[0]->addr, 4L << 30);
	EXPECT_EQ((unsigned long)vms[1]->addr + sizes[1], VMALLOC_END & ~((2UL << 20) - 1));
	EXPECT_EQ(vms[0]->size, sizes[0]);
	EXPECT_EQ(vms[0]->flags, VM_ALLOC);

	/* The next group goes right below the first one's lowest area. */
	struct vm_struct **again = pcpu_get_vm_areas(offsets, sizes, 2, 2UL << 20);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ((char *)again[1]->addr + sizes[1], (char *)vms[1]->addr);
	EXPECT_EQ((char *)again[0]->addr + sizes[0], (char *)vms[0]->addr);
	pcpu_free_vm_areas(again, 2);
	pcpu_free_vm_areas(vms, 2);

	/* A group wider than the range is refused with a warning. */
	const unsigned long far[] = { 0, 1UL << 46 };
	EXPECT_EQ(pcpu_get_vm_areas(far, sizes, 2, 2UL << 20), nullptr);
	EXPECT_EQ(fake_warnings().size(), 1u);
}

/*
 * The layout the chunk backing (mm/percpu-vm.cpp) reads from the per-CPU
 * allocator: one group of four-page units, one unit per possible CPU.
 */
constexpr int PCPU_UNIT_PAGES = 4;
int pcpu_test_unit_map[NR_CPUS];
unsigned long pcpu_test_unit_offsets[NR_CPUS];
unsigned long pcpu_test_group_offsets[1];
size_t pcpu_test_group_sizes[1];

void pcpu_test_layout()
{
	unsigned int cpu, units = 0;
	for_each_possible_cpu(cpu) {
		pcpu_test_unit_map[cpu] = (int)units;
		pcpu_test_unit_offsets[cpu] = (unsigned long)units * PCPU_UNIT_PAGES * PAGE;
		if (!units)
			pcpu_low_unit_cpu = cpu;
		pcpu_high_unit_cpu = cpu;
		units++;
	}
	pcpu_nr_units = (int)units;
	pcpu_unit_pages = PCPU_UNIT_PAGES;
	pcpu_unit_map = pcpu_test_unit_map;
	pcpu_unit_offsets = pcpu_test_unit_offsets;
	pcpu_group_sizes = pcpu_test_group_sizes;
	pcpu_test_group_sizes[0] = (size_t)units * PCPU_UNIT_PAGES * PAGE;
	pcpu_group_offsets = pcpu_test_group_offsets;
	pcpu_nr_groups = 1;
	pcpu_atom_size = (int)PAGE;
}

TEST_F(Vmalloc, PercpuPopulateFailureLeavesNoEntryOnTheFreedPages)
{
	pcpu_test_layout();
	struct pcpu_chunk *chunk = pcpu_create_chunk();
	ASSERT_NE(chunk, nullptr);

	/* The last unit's third page is in use already: its mapping fails after two pages. */
	unsigned int cpu, last = 0;
	for_each_possible_cpu(cpu)
		last = cpu;
	PageSet foreign(1);
	const unsigned long busy = pcpu_chunk_addr(chunk, last, 2);
	fake_pt_occupy(busy, foreign.pages[0]);
	const size_t entries = fake_pt_entries();
	const long live = pages_host_live_pages();

	EXPECT_EQ(pcpu_populate_chunk(chunk, 0, PCPU_UNIT_PAGES), -ENOMEM);
	for_each_possible_cpu(cpu)
		for (int i = 0; i < PCPU_UNIT_PAGES; i++) {
			const unsigned long addr = pcpu_chunk_addr(chunk, cpu, i);
			EXPECT_EQ(fake_pt_lookup(addr), addr == busy ? foreign.pages[0] : nullptr)
				<< "cpu " << cpu << " page " << i;
		}
	EXPECT_EQ(fake_pt_entries(), entries);
	EXPECT_EQ(pages_host_live_pages(), live);

	/* Once the page is free the run populates. */
	vunmap_page_range(busy, busy + PAGE);
	ASSERT_EQ(pcpu_populate_chunk(chunk, 0, PCPU_UNIT_PAGES), 0);
	EXPECT_EQ(pages_host_live_pages(), live + (long)pcpu_nr_units * PCPU_UNIT_PAGES);
	pcpu_depopulate_chunk(chunk, 0, PCPU_UNIT_PAGES);
	EXPECT_EQ(pages_host_live_pages(), live);
	pcpu_destroy_chunk(chunk);
}

TEST_F(Vmalloc, EarlyAreasArePlacedUpwardsAndBecomeAreas)
{
	EXPECT_EQ(early_a.addr, (void *)VMALLOC_START);
	EXPECT_EQ(early_b.addr, (void *)(VMALLOC_START + 4 * PAGE));
	EXPECT_EQ(vmlist, &early_a);
	EXPECT_EQ(early_a.next, &early_b);
	EXPECT_EQ(find_vm_area((char *)early_b.addr + PAGE), &early_b);
	EXPECT_EQ(vmap_area_pcpu_hole <= VMALLOC_END, true);
}

/* Runs last: it leaves the lazy count above the limit, so every later free would purge. */
TEST_F(Vmalloc, ZzNonlazyMakesTheNextFreePurge)
{
	Window w = new_window(1);
	struct vmap_area *va = alloc_in(w, 1);
	ASSERT_FALSE(IS_ERR(va));
	set_iounmap_nonlazy();
	free_vmap_area_noflush(va);
	ASSERT_EQ(fake_flushes().size(), 1u);
	EXPECT_EQ(fake_flushes()[0], std::make_pair(w.start, w.end));
}

} // namespace
