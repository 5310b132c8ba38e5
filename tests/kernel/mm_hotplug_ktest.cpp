/*
 * Memory hotplug on a real memory device: the boot gives QEMU a 128 MiB
 * memory module at 4 GiB that no firmware table announces. The suite adds
 * it, puts it on line (into the movable zone, where file pages go first),
 * fills it with shmem pages, takes it off line again (the pages migrate
 * away with their contents) and removes it; and it checks the refusals:
 * misaligned ranges, ranges that overlap RAM, blocks that hold pages that
 * cannot move, a notifier's veto; and /proc/kcore follows the memory. It
 * changes the machine's memory, so it runs only when named, in its own boot
 * (tests/qemu/mm_hotplug.cmake).
 */
#include <varno/ktest.h>
#include <varno/binfmts.h>
#include <varno/bio_pages.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/memremap.h>
#include <varno/percpu-refcount.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/device/devres.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/notifier.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/page-flags.h>
#include <varno/page-isolation.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <uapi/varno/elf.h>
#include <asm/numa.h>
#include "ktest_threads.h"
#include "ktest_fw_memmap.h"
#include <asm/pgtable.h>
#include <asm/setup.h>

namespace {

/* Where QEMU puts the first memory module with -m 1G,slots=4,maxmem=4G. */
constexpr u64 DIMM_BASE = 0x100000000ULL;
constexpr u64 DIMM_SIZE = 128ULL << 20;
constexpr unsigned long DIMM_PFN = DIMM_BASE >> PAGE_SHIFT;
constexpr unsigned long DIMM_PAGES = DIMM_SIZE >> PAGE_SHIFT;

bool suite_named(struct ktest *t)
{
	return ktest_named("mm_hotplug");
}

struct memory_block *block_of(unsigned long pfn)
{
	return find_memory_block(__pfn_to_section(pfn));
}

/* What writing "online_movable", "online_kernel" or "offline" to the block's state file does. */
int set_block_state(unsigned long pfn, int online_type)
{
	struct memory_block *mem = block_of(pfn);
	int ret;

	if (!mem)
		return -ENODEV;
	lock_device_hotplug();
	mem_hotplug_begin();
	if (online_type == MMOP_OFFLINE) {
		ret = device_offline(&mem->dev);
	} else {
		mem->online_type = online_type;
		ret = device_online(&mem->dev);
	}
	mem_hotplug_done();
	unlock_device_hotplug();
	put_device(&mem->dev);
	return ret;
}

unsigned long block_state(unsigned long pfn)
{
	struct memory_block *mem = block_of(pfn);

	if (!mem)
		return 0;
	unsigned long state = mem->state;

	put_device(&mem->dev);
	return state;
}

bool in_dimm(struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	return pfn >= DIMM_PFN && pfn < DIMM_PFN + DIMM_PAGES;
}

/* Memory events seen on the notifier chain, and an optional veto. */
struct event_log {
	unsigned long actions[16];
	int n;
	unsigned long veto_action;
	int veto_err;
} events;

int record_event(struct notifier_block *nb, unsigned long action, void *arg)
{
	auto *mn = static_cast<struct memory_notify *>(arg);

	if (mn->start_pfn < DIMM_PFN || mn->start_pfn >= DIMM_PFN + DIMM_PAGES)
		return NOTIFIER_RESULT_OK;
	if (events.n < 16)
		events.actions[events.n++] = action;
	if (events.veto_action == action)
		return notifier_from_errno(events.veto_err);
	return NOTIFIER_RESULT_OK;
}

struct notifier_block event_nb = { record_event, nullptr, 0 };

class EventLog {
public:
	explicit EventLog(unsigned long veto_action = 0, int veto_err = 0)
	{
		memset(&events, 0, sizeof(events));
		events.veto_action = veto_action;
		events.veto_err = veto_err;
		register_memory_notifier(&event_nb);
	}
	~EventLog() { unregister_memory_notifier(&event_nb); }
	EventLog(const EventLog &) = delete;
	EventLog &operator=(const EventLog &) = delete;

	/* The events seen are exactly these, in this order. */
	template <typename... A> bool is(A... want) const
	{
		const unsigned long w[] = { (unsigned long)want... };

		if ((int)sizeof...(want) != events.n)
			return false;
		for (int i = 0; i < events.n; i++)
			if (events.actions[i] != w[i])
				return false;
		return true;
	}
};

/* A checksum of a page's bytes, position-weighted so that moved bytes show. */
u64 page_sum(struct page *page)
{
	const u8 *p = static_cast<const u8 *>(page_address(page));
	u64 s = 0;

	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		s = s * 31 + p[i];
	return s;
}

/* Whether /sys/firmware/memmap shows the module as RAM: the directory's number, or -1. */
int dimm_in_firmware_map(struct ktest *t)
{
	if (!ktest_fw_memmap::mounted(t))
		return -1;
	return ktest_fw_memmap::find_range(DIMM_BASE, DIMM_BASE + DIMM_SIZE - 1, "System RAM");
}

void add_dimm(struct ktest *t)
{
	KTEST_ASSERT(t, add_memory(memory_add_physaddr_to_nid(DIMM_BASE), DIMM_BASE, DIMM_SIZE) == 0);
	/* The firmware memory map lists the added memory. */
	KTEST_EXPECT(t, dimm_in_firmware_map(t) >= 0);
}

/*
 * Offlining a block that holds pages in use: a page another processor holds
 * for a moment cannot be isolated, and after its retries the offlining gives
 * up with -EBUSY, as a write of "offline" to the state file would. Like a
 * user, try again a few times (each try is shown).
 */
int offline_busy_block(unsigned long pfn)
{
	int ret = set_block_state(pfn, MMOP_OFFLINE);

	for (int tries = 1; ret == -EBUSY && tries < 5; tries++) {
		pr_info("mm_hotplug: offlining the block was busy; trying again\n");
		msleep(100);
		ret = set_block_state(pfn, MMOP_OFFLINE);
	}
	return ret;
}

void remove_dimm(struct ktest *t)
{
	/* Removing a block that is still on line is a fatal error: report it instead. */
	if (block_state(DIMM_PFN) != MEM_BLOCK_OFFLINE) {
		ktest_fail(t, __FILE__, __LINE__, "the DIMM is not off line: not removed");
		return;
	}
	remove_memory(page_to_nid(pfn_to_page(DIMM_PFN)), DIMM_BASE, DIMM_SIZE);
	KTEST_EXPECT(t, !present_section_nr(pfn_to_section_nr(DIMM_PFN)));
	KTEST_EXPECT_EQ(t, dimm_in_firmware_map(t), -1);
	struct memory_block *mem = block_of(DIMM_PFN);

	KTEST_EXPECT(t, mem == nullptr);
	if (mem)
		put_device(&mem->dev);
}

/* ---- cases ---- */

static void misaligned_and_overlapping_ranges_refused(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");

	static const struct {
		u64 start, size;
		int err;
	} cases[] = {
		{ DIMM_BASE, 64ULL << 20, -EINVAL },              /* half a section */
		{ DIMM_BASE + (64ULL << 20), DIMM_SIZE, -EINVAL }, /* start inside a section */
		{ DIMM_BASE, 0, -EINVAL },
		{ DIMM_BASE + PAGE_SIZE, DIMM_SIZE, -EINVAL },
		{ DIMM_BASE, DIMM_SIZE, 0 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, check_hotplug_memory_range(c.start, c.size), c.err);

	/* Adding a misaligned range changes nothing. */
	KTEST_EXPECT_EQ(t, add_memory(0, DIMM_BASE, 64ULL << 20), -EINVAL);
	KTEST_EXPECT_EQ(t, dimm_in_firmware_map(t), -1);
	KTEST_EXPECT(t, !present_section_nr(pfn_to_section_nr(DIMM_PFN)));
	/* The resource was given back: the well-formed add works afterwards. */
	KTEST_EXPECT_EQ(t, region_intersects(DIMM_BASE, DIMM_SIZE, IORES_F_SYSRAM | IORES_F_BUSY | IORESOURCE_MEM,
					     IORES_DESC_NONE), REGION_DISJOINT);

	/*
	 * Above the highest address sections describe (the end of the direct
	 * map), or reaching past it: refused before anything is mapped or
	 * added. Given as a resource of its own, as the Xen balloon does.
	 */
	static const struct {
		const char *what;
		u64 start, size;
	} beyond[] = {
		{ "at the limit", 1ULL << MAX_PHYSMEM_BITS, DIMM_SIZE },
		{ "across the limit", (1ULL << MAX_PHYSMEM_BITS) - DIMM_SIZE, 2 * DIMM_SIZE },
		{ "at the top of the address space", 0ULL - 4 * DIMM_SIZE, 4 * DIMM_SIZE },
	};
	for (const auto &c : beyond) {
		struct resource res = {};
		const unsigned long max_pfn_before = max_pfn;

		res.name = "System RAM";
		res.start = c.start;
		res.end = c.start + c.size - 1;
		res.flags = IORES_F_SYSRAM | IORES_F_BUSY | IORESOURCE_MEM;
		KTEST_CASE_EQ(t, c.what, add_memory_resource(0, &res, false), -EINVAL);
		KTEST_CASE_EQ(t, c.what, max_pfn, max_pfn_before);
		KTEST_CASE_EQ(t, c.what, present_section_nr(NR_MEM_SECTIONS - 1), false);
	}

	/*
	 * Sections added before one that fails are taken out again: of two
	 * sections at the limit, the one below it is made, the one above it
	 * refused, and the add leaves no memory map, block or span behind.
	 */
	{
		struct pglist_data *pgdat = NODE_DATA(0);
		struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
		const unsigned long top = NR_MEM_SECTIONS - 1;
		const unsigned long top_pfn = section_nr_to_pfn(top);
		const unsigned long zone_span = zone->spanned_pages;

		mem_hotplug_begin();
		const int ret = __add_pages(0, zone, top_pfn, 2 * PAGES_PER_SECTION);

		mem_hotplug_done();
		KTEST_EXPECT_EQ(t, ret, -EINVAL);
		KTEST_EXPECT(t, !present_section_nr(top));
		struct memory_block *mem = block_of(top_pfn);

		KTEST_EXPECT(t, mem == nullptr);
		if (mem)
			put_device(&mem->dev);
		KTEST_EXPECT_EQ(t, zone->spanned_pages, zone_span);
		KTEST_EXPECT(t, pgdat_end_pfn(pgdat) <= top_pfn);
	}

	/* RAM that is already there: -EEXIST before anything changes. */
	const unsigned long managed = totalram_pages;

	KTEST_EXPECT_EQ(t, add_memory(0, 0, DIMM_SIZE), -EEXIST);
	KTEST_EXPECT_EQ(t, totalram_pages, managed);
}

static void add_online_offline_remove_free_block(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");

	const unsigned long ram_before = totalram_pages;
	const unsigned long free_before = global_page_state(NR_FREE_PAGES);

	add_dimm(t);
	if (t->failures)
		return;
	/* Added memory starts off line, its pages reserved and not counted. */
	KTEST_EXPECT(t, present_section_nr(pfn_to_section_nr(DIMM_PFN)));
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_OFFLINE);
	KTEST_EXPECT(t, PageReserved(pfn_to_page(DIMM_PFN)));
	KTEST_EXPECT(t, PageReserved(pfn_to_page(DIMM_PFN + DIMM_PAGES - 1)));
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before);
	/* Its node grew over it. */
	struct pglist_data *pgdat = NODE_DATA(page_to_nid(pfn_to_page(DIMM_PFN)));

	KTEST_EXPECT(t, pgdat_end_pfn(pgdat) >= DIMM_PFN + DIMM_PAGES);

	/*
	 * On several processors another one's kernel allocation may land in a
	 * normal block between on- and off-lining, and such a page cannot move:
	 * there the block goes to the movable zone, which takes none.
	 */
	const bool movable = num_online_cpus() > 1;
	{
		EventLog log;

		KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, movable ? MMOP_ONLINE_MOVABLE : MMOP_ONLINE_KEEP), 0);
		KTEST_EXPECT(t, log.is(MEM_GOING_ONLINE, MEM_ONLINE));
	}
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_ONLINE);
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before + DIMM_PAGES);
	KTEST_EXPECT(t, !PageReserved(pfn_to_page(DIMM_PFN)));
	KTEST_EXPECT(t, global_page_state(NR_FREE_PAGES) + 1024 > free_before + DIMM_PAGES);
	struct zone *zone = page_zone(pfn_to_page(DIMM_PFN));

	KTEST_EXPECT_EQ(t, zone_idx(zone), movable ? ZONE_MOVABLE : ZONE_NORMAL);
	KTEST_EXPECT(t, zone->present_pages >= DIMM_PAGES);

	/* On line a second time: nothing to do (the device reports it). */
	KTEST_EXPECT(t, set_block_state(DIMM_PFN, MMOP_ONLINE_KEEP) != 0 ||
			       block_state(DIMM_PFN) == MEM_BLOCK_ONLINE);

	{
		EventLog log;

		KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_OFFLINE), 0);
		KTEST_EXPECT(t, log.is(MEM_GOING_OFFLINE, MEM_OFFLINE));
	}
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_OFFLINE);
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before);
	KTEST_EXPECT(t, PageReserved(pfn_to_page(DIMM_PFN + 17)));

	remove_dimm(t);
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before);
	/* The zone that held only this memory is empty again; the node ends where it did. */
	KTEST_EXPECT_EQ(t, zone->spanned_pages, 0);
	KTEST_EXPECT(t, pgdat_end_pfn(pgdat) <= DIMM_PFN);
	/* The resource went with it: adding again works. */
	KTEST_EXPECT_EQ(t, region_intersects(DIMM_BASE, DIMM_SIZE, IORES_F_SYSRAM | IORES_F_BUSY | IORESOURCE_MEM,
					     IORES_DESC_NONE), REGION_DISJOINT);
}

/*
 * What a fresh open of /proc/kcore shows of [start, start + size): 1 when
 * its header has a loadable segment of exactly that range at the offset the
 * address gives, 0 when no segment reaches into it, -1 otherwise or when
 * the header cannot be read.
 */
int kcore_lists(unsigned long start, unsigned long size)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, "kcore", O_RDONLY, 0);
	Elf64_Ehdr eh;
	int ret = -1;

	if (IS_ERR(f))
		return -1;
	if (kernel_read(f, 0, (char *)&eh, sizeof(eh)) == (int)sizeof(eh) && eh.e_phentsize == sizeof(Elf64_Phdr)) {
		const unsigned long len = (unsigned long)eh.e_phnum * sizeof(Elf64_Phdr);
		auto *ph = static_cast<Elf64_Phdr *>(kmalloc(len, GFP_KERNEL));

		if (ph && kernel_read(f, (loff_t)eh.e_phoff, (char *)ph, len) == (int)len) {
			/* Segment 0 is the notes; the memory starts at the first loadable offset less its address bits. */
			const u64 data_off = ph[1].p_offset - (ph[1].p_vaddr & ((1UL << 47) - 1));
			ret = 0;
			for (unsigned int i = 1; i < eh.e_phnum; i++) {
				const Elf64_Phdr &p = ph[i];
				if (p.p_vaddr >= start + size || p.p_vaddr + p.p_memsz <= start)
					continue;
				const bool exact = p.p_type == PT_LOAD && p.p_vaddr == start && p.p_memsz == size &&
						   p.p_filesz == size && p.p_offset == (start & ((1UL << 47) - 1)) + data_off;
				ret = exact && ret == 0 ? 1 : -1;
			}
		}
		kfree(ph);
	}
	fput(f);
	return ret;
}

/*
 * /proc/kcore lists RAM that came on line by hot-plug, with the page
 * descriptors of its frames, from the next open on; once the memory went
 * off line and was removed, it lists it no more.
 */
static void kcore_follows_hotplugged_ram(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");

	const unsigned long ram = (unsigned long)__va(DIMM_BASE);
	const unsigned long memmap = (unsigned long)pfn_to_page(DIMM_PFN) & PAGE_MASK;

	KTEST_EXPECT_EQ(t, kcore_lists(ram, DIMM_SIZE), 0);
	add_dimm(t);
	if (t->failures)
		return;
	KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_ONLINE_MOVABLE), 0);
	KTEST_EXPECT_EQ(t, kcore_lists(ram, DIMM_SIZE), 1);
	/* The descriptors' pages lie in a segment of their own (or the one of a neighbour's). */
	KTEST_EXPECT(t, kcore_lists(memmap, PAGE_SIZE) != 0);

	KTEST_EXPECT_EQ(t, offline_busy_block(DIMM_PFN), 0);
	remove_dimm(t);
	KTEST_EXPECT_EQ(t, kcore_lists(ram, DIMM_SIZE), 0);
}

static void offline_migrates_shmem_pages_with_contents(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");

	constexpr unsigned long NR = 2048; /* 8 MiB of shmem pages */

	add_dimm(t);
	if (t->failures)
		return;
	/* Into the movable zone: file pages are taken from there first. */
	KTEST_ASSERT(t, set_block_state(DIMM_PFN, MMOP_ONLINE_MOVABLE) == 0);
	KTEST_EXPECT_EQ(t, zone_idx(page_zone(pfn_to_page(DIMM_PFN))), ZONE_MOVABLE);

	struct file *f = shmem_file_setup("hotplug.shmem", (loff_t)(NR * PAGE_SIZE), 0);

	KTEST_ASSERT(t, !IS_ERR(f));
	struct address_space *mapping = f->f_mapping;
	u64 *sums = static_cast<u64 *>(kmalloc(NR * sizeof(u64), GFP_KERNEL));
	unsigned long in_block = 0;

	KTEST_ASSERT(t, sums);
	for (unsigned long i = 0; i < NR; i++) {
		struct page *page = shmem_read_mapping_page(mapping, i);

		if (IS_ERR(page)) {
			ktest_fail(t, __FILE__, __LINE__, "page %lu: %ld", i, PTR_ERR(page));
			break;
		}
		u8 *p = static_cast<u8 *>(page_address(page));

		for (unsigned long b = 0; b < PAGE_SIZE; b++)
			p[b] = (u8)(i * 7 + b * 13 + (b >> 8));
		set_page_dirty(page);
		sums[i] = page_sum(page);
		in_block += in_dimm(page);
		put_page(page);
	}
	lru_add_drain_all();
	/* Without pages inside, the case shows nothing. */
	KTEST_EXPECT(t, in_block > NR / 2);

	const unsigned long ram_before = totalram_pages;

	KTEST_EXPECT_EQ(t, offline_busy_block(DIMM_PFN), 0);
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_OFFLINE);
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before - DIMM_PAGES);

	/* Every page moved out, its bytes intact. */
	unsigned long still_inside = 0, changed = 0;

	for (unsigned long i = 0; i < NR && !t->failures; i++) {
		struct page *page = shmem_read_mapping_page(mapping, i);

		if (IS_ERR(page)) {
			ktest_fail(t, __FILE__, __LINE__, "page %lu after: %ld", i, PTR_ERR(page));
			break;
		}
		still_inside += in_dimm(page);
		changed += page_sum(page) != sums[i];
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, still_inside, 0);
	KTEST_EXPECT_EQ(t, changed, 0);
	kfree(sums);
	fput(f);

	if (block_state(DIMM_PFN) == MEM_BLOCK_OFFLINE)
		remove_dimm(t);
}

static void offline_refusals(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");

	/* Not pageblock aligned. */
	mem_hotplug_begin();
	KTEST_EXPECT_EQ(t, offline_pages(DIMM_PFN + 1, DIMM_PAGES), -EINVAL);
	mem_hotplug_done();

	/*
	 * A boot block holding a kernel page: it cannot move. Not the first
	 * block, which also holds the DMA zone (and is refused for that).
	 */
	struct page *pinned[64];
	int n = 0;
	struct page *obj_page = nullptr;

	while (n < 64) {
		struct page *p = alloc_page(GFP_KERNEL);

		if (!p)
			break;
		pinned[n++] = p;
		if (page_to_pfn(p) >= DIMM_PAGES && page_to_pfn(p) < DIMM_PFN) {
			obj_page = p;
			break;
		}
	}
	if (!obj_page) {
		while (n)
			__free_page(pinned[--n]);
		KTEST_SKIP(t, "no kernel page outside the first block");
	}
	const unsigned long block_start = page_to_pfn(obj_page) & ~(DIMM_PAGES - 1);
	const int mt = get_pageblock_migratetype(obj_page);
	{
		EventLog log;

		KTEST_EXPECT_EQ(t, set_block_state(block_start, MMOP_OFFLINE), -EBUSY);
		/* Refused while isolating: nothing was announced. */
		KTEST_EXPECT_EQ(t, events.n, 0);
	}
	KTEST_EXPECT_EQ(t, block_state(block_start), MEM_BLOCK_ONLINE);
	KTEST_EXPECT_EQ(t, get_pageblock_migratetype(obj_page), mt);
	while (n)
		__free_page(pinned[--n]);

	/* A notifier's veto: cancel sent, pageblocks movable again, block on line. */
	add_dimm(t);
	if (t->failures)
		return;
	KTEST_ASSERT(t, set_block_state(DIMM_PFN, MMOP_ONLINE_KEEP) == 0);
	{
		EventLog log(MEM_GOING_OFFLINE, -EBUSY);

		KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_OFFLINE), -EBUSY);
		KTEST_EXPECT(t, log.is(MEM_GOING_OFFLINE, MEM_CANCEL_OFFLINE));
	}
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_ONLINE);
	KTEST_EXPECT_EQ(t, get_pageblock_migratetype(pfn_to_page(DIMM_PFN)), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, get_pageblock_migratetype(pfn_to_page(DIMM_PFN + DIMM_PAGES - 512)),
			MIGRATE_MOVABLE);

	{
		EventLog log(MEM_GOING_ONLINE, -ENOMEM);

		KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_OFFLINE), 0);
		KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_ONLINE_KEEP), -ENOMEM);
		KTEST_EXPECT(t, log.is(MEM_GOING_OFFLINE, MEM_OFFLINE, MEM_GOING_ONLINE,
					 MEM_CANCEL_ONLINE));
	}
	KTEST_EXPECT_EQ(t, block_state(DIMM_PFN), MEM_BLOCK_OFFLINE);
	remove_dimm(t);
}

/* ---- boot memory that hot-remove gives back ---- */

/* A page tagged as boot memory of the given kind (any info when info is -1). */
bool tagged(struct page *page, unsigned long type, long info)
{
	return (unsigned long)page->freelist == type && PagePrivate(page) && PageReserved(page) &&
	       page_ref_count(page) >= 2 && (info < 0 || page_private(page) == (unsigned long)info);
}

/*
 * Start-up tags every node's data, and per section the pages of its memory
 * map (with the section's number) and of its usemap, so that removing the
 * memory they describe can free them.
 */
static void boot_memory_tagged(struct ktest *t)
{
	int nid;

	for_each_online_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		const char *last = (const char *)pgdat + sizeof(*pgdat) - 1;

		KTEST_CASE_EQ(t, "node data", tagged(virt_to_page(pgdat), NODE_INFO, nid), true);
		KTEST_CASE_EQ(t, "node data's last page", tagged(virt_to_page(last), NODE_INFO, nid), true);

		int sections = 0;
		for (unsigned long pfn = pgdat->node_start_pfn; pfn < pgdat_end_pfn(pgdat); pfn += PAGES_PER_SECTION) {
			const unsigned long nr = pfn_to_section_nr(pfn);
			if (!pfn_valid(pfn) || page_to_nid(pfn_to_page(pfn)) != nid || !present_section_nr(nr))
				continue;
			/* The page that holds the section's first page descriptor. */
			struct page *first = pfn_to_page(section_nr_to_pfn(nr));
			struct page *memmap = pfn_to_page(slow_virt_to_phys(first) >> PAGE_SHIFT);
			KTEST_CASE_EQ(t, "memory map", tagged(memmap, SECTION_INFO, (long)nr), true);
			KTEST_CASE_EQ(t, "usemap", tagged(virt_to_page(__nr_to_section(nr)->pageblock_flags),
							 MIX_SECTION_INFO, -1),
				      true);
			sections++;
		}
		KTEST_EXPECT(t, sections > 0 || !pgdat->node_present_pages);
	}
}

extern "C" bool cpu_has_pse(void);

/* What tagging a page changes in its descriptor, kept to put back. */
struct TagState {
	struct page *page;
	void *freelist;
	unsigned long priv;
	bool has_private;
	int count;

	void save(struct page *p)
	{
		page = p;
		freelist = p->freelist;
		priv = page_private(p);
		has_private = PagePrivate(p);
		count = page_ref_count(p);
	}
	void restore() const
	{
		page->freelist = freelist;
		set_page_private(page, priv);
		if (has_private)
			SetPagePrivate(page);
		else
			ClearPagePrivate(page);
		set_page_count(page, count);
	}
	bool changed() const { return page_ref_count(page) != count || page->freelist != freelist; }
	bool tagged_as(unsigned long type, unsigned long info) const
	{
		return (unsigned long)page->freelist == type && PagePrivate(page) && page_private(page) == info &&
		       page_ref_count(page) == count + 1;
	}
};

/*
 * A stretch of memory map held in 4 KiB pages although the processor has
 * 2 MiB ones (populating fell back to them) is tagged as 4 KiB pages are:
 * its table page and its page, not the 512 pages that follow the table.
 * A vmalloc page stands for it (mapped through a table of 4 KiB entries);
 * every descriptor the call may touch is put back afterwards.
 */
static void memory_map_in_small_pages_tagged(struct ktest *t)
{
	if (!cpu_has_pse())
		KTEST_SKIP(t, "no 2 MiB pages: the 4 KiB path is the only one");
	void *buf = vmalloc(PAGE_SIZE);

	KTEST_ASSERT(t, buf != nullptr);
	const unsigned long addr = (unsigned long)buf;
	pgd_t *pgd = pgd_offset_k(addr);
	pud_t *pud = pud_offset(pgd, addr);
	pmd_t *pmd = pmd_offset(pud, addr);

	const bool small_pages = !pud_large(*pud) && !pmd_none(*pmd) && !pmd_large(*pmd);

	if (!small_pages)
		vfree(buf);
	KTEST_ASSERT(t, small_pages);
	constexpr unsigned long SECTION = 0x1234;
	struct page *table = pmd_page(*pmd);
	struct page *backing = vmalloc_to_page(buf);
	/* The upper tables, the pte table and the 511 pages after it, and the backing page. */
	static TagState saved[3 + PTRS_PER_PTE];
	unsigned int n = 0;

	saved[n++].save(pgd_page(*pgd));
	saved[n++].save(pud_page(*pud));
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++)
		saved[n++].save(table + i);
	const bool backing_near_table = backing >= table && backing < table + PTRS_PER_PTE;

	if (!backing_near_table)
		saved[n++].save(backing);

	register_page_bootmem_memmap(SECTION, static_cast<struct page *>(buf), PAGE_SIZE / sizeof(struct page));

	bool table_tagged = saved[2].tagged_as(MIX_SECTION_INFO, SECTION);
	unsigned int neighbours_tagged = 0;

	for (unsigned int i = 3; i < 2 + PTRS_PER_PTE; i++)
		if (saved[i].page != backing && saved[i].changed())
			neighbours_tagged++;
	const TagState *b = nullptr;

	for (unsigned int i = 0; i < n; i++)
		if (saved[i].page == backing)
			b = &saved[i];
	const bool backing_tagged = b && b->tagged_as(SECTION_INFO, SECTION);

	for (unsigned int i = n; i-- > 0;)
		saved[i].restore();
	vfree(buf);
	KTEST_EXPECT(t, table_tagged);
	KTEST_EXPECT(t, backing_tagged);
	KTEST_EXPECT_EQ(t, neighbours_tagged, 0u);
}

/* ---- the commit reserves ---- */

unsigned long free_kb()
{
	return global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
}

/*
 * Whether a reserve was sized again at the event from free memory of about
 * free_kb KiB: a 32nd of it, at most cap. Free memory moves a little while
 * the block changes state; the block's own 4 MiB share shows beyond that.
 */
bool sized_from(unsigned long reserve, unsigned long free_kb, unsigned long cap)
{
	const unsigned long want = min(free_kb / 32, cap);

	return reserve + 512 > want && reserve < want + 512;
}

/*
 * The user and administrator reserves follow the memory on line: a block
 * coming on line sizes again a reserve between 0 and its default maximum
 * (0 and values from the maximum on are the operator's and stay); a block
 * going off line lowers only a reserve larger than what is left free.
 */
static void reserves_follow_online_memory(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "changes the machine's memory: only with ktest=mm_hotplug");
	constexpr unsigned long USER_MAX = 1UL << 17, ADMIN_MAX = 1UL << 13;
	constexpr unsigned long DIMM_KB = DIMM_SIZE >> 10;
	const unsigned long saved_user = sysctl_user_reserve_kbytes, saved_admin = sysctl_admin_reserve_kbytes;

	add_dimm(t);
	if (t->failures)
		return;
	/* Another processor's kernel allocation could pin a normal block: on several, the movable zone. */
	const int online = num_online_cpus() > 1 ? MMOP_ONLINE_MOVABLE : MMOP_ONLINE_KEEP;
	static const struct {
		const char *what;
		unsigned long user, admin;
		bool sized;
	} online_cases[] = {
		{ "small reserves", 1, 100, true },
		{ "switched off", 0, 0, false },
		{ "at the maxima", USER_MAX, ADMIN_MAX, false },
		{ "beyond the maxima", USER_MAX + 1, ADMIN_MAX + 1, false },
	};
	for (const auto &c : online_cases) {
		sysctl_user_reserve_kbytes = c.user;
		sysctl_admin_reserve_kbytes = c.admin;
		const unsigned long free_before = free_kb();
		KTEST_CASE_EQ(t, c.what, set_block_state(DIMM_PFN, online), 0);
		const unsigned long user = sysctl_user_reserve_kbytes, admin = sysctl_admin_reserve_kbytes;
		if (c.sized) {
			KTEST_CASE_EQ(t, c.what, sized_from(user, free_before + DIMM_KB, USER_MAX), true);
			KTEST_CASE_EQ(t, c.what, sized_from(admin, free_before + DIMM_KB, ADMIN_MAX), true);
			/* Without the block the share would be 4 MiB / 32 smaller. */
			KTEST_CASE_EQ(t, c.what, sized_from(user, free_before, USER_MAX), false);
		} else {
			KTEST_CASE_EQ(t, c.what, user, c.user);
			KTEST_CASE_EQ(t, c.what, admin, c.admin);
		}
		/* Reserves that fit in what stays free are kept when the block goes again. */
		KTEST_CASE_EQ(t, c.what, set_block_state(DIMM_PFN, MMOP_OFFLINE), 0);
		KTEST_CASE_EQ(t, c.what, sysctl_user_reserve_kbytes, user);
		KTEST_CASE_EQ(t, c.what, sysctl_admin_reserve_kbytes, admin);
	}

	/* Reserves beyond the free memory that stays are sized again from it (and logged). */
	KTEST_ASSERT(t, set_block_state(DIMM_PFN, online) == 0);
	sysctl_user_reserve_kbytes = sysctl_admin_reserve_kbytes = 1UL << 40;
	KTEST_EXPECT_EQ(t, set_block_state(DIMM_PFN, MMOP_OFFLINE), 0);
	KTEST_EXPECT(t, sized_from(sysctl_user_reserve_kbytes, free_kb(), USER_MAX));
	KTEST_EXPECT_EQ(t, sysctl_admin_reserve_kbytes, ADMIN_MAX);

	sysctl_user_reserve_kbytes = saved_user;
	sysctl_admin_reserve_kbytes = saved_admin;
	remove_dimm(t);
}

void counting_online_page(struct page *page)
{
	generic_online_page(page);
}

static void online_page_callback_replacement(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, restore_online_page_callback(counting_online_page), -EINVAL);
	KTEST_EXPECT_EQ(t, set_online_page_callback(counting_online_page), 0);
	KTEST_EXPECT_EQ(t, set_online_page_callback(counting_online_page), -EINVAL);
	KTEST_EXPECT_EQ(t, restore_online_page_callback(generic_online_page), -EINVAL);
	KTEST_EXPECT_EQ(t, restore_online_page_callback(counting_online_page), 0);
	KTEST_EXPECT_EQ(t, restore_online_page_callback(counting_online_page), -EINVAL);
}

static void zone_shift_rules(struct ktest *t)
{
	/* The first pages of DMA32 cannot join Normal (not its end) nor Movable. */
	struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	int shift = 99;

	if (!populated_zone(zone) || zone->spanned_pages < 2 * DIMM_PAGES)
		KTEST_SKIP(t, "needs a DMA32 zone of two blocks");
	const unsigned long start = ALIGN(zone->zone_start_pfn, DIMM_PAGES);

	KTEST_EXPECT(t, !zone_can_shift(start, DIMM_PAGES, ZONE_MOVABLE, &shift));
	KTEST_EXPECT_EQ(t, shift, 0);
	/* Down to DMA: DMA is initialised and the range does not start DMA32. */
	KTEST_EXPECT(t, !zone_can_shift(start, DIMM_PAGES, ZONE_DMA, &shift));
	/* Staying is always allowed. */
	KTEST_EXPECT(t, zone_can_shift(start, DIMM_PAGES, ZONE_DMA32, &shift));
	KTEST_EXPECT_EQ(t, shift, 0);
}

/* ---- the hotplug section ---- */

volatile int writer_in;

int hotplug_writer(void *arg)
{
	mem_hotplug_begin();
	WRITE_ONCE(writer_in, 1);
	mem_hotplug_done();
	return ktest_threads::park_until_stopped();
}

static void reader_keeps_writer_out(struct ktest *t)
{
	writer_in = 0;
	get_online_mems();
	get_online_mems(); /* nested: both must go before the writer gets in */
	struct task_struct *w = kthread_run(hotplug_writer, nullptr, "hotplug-writer");

	KTEST_ASSERT(t, !IS_ERR(w));
	/* The writer sleeps, not spins, while a reader is inside. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); }));
	KTEST_EXPECT_EQ(t, READ_ONCE(writer_in), 0);
	put_online_mems();
	KTEST_EXPECT(t, !ktest_threads::yield_until([] { return READ_ONCE(writer_in) != 0; },
						    50000000ULL));
	put_online_mems();
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(writer_in) != 0; }));
	kthread_stop(w);

	/* The writer itself passes through the read side. */
	mem_hotplug_begin();
	get_online_mems();
	put_online_mems();
	mem_hotplug_done();
}

/*
 * Two writers at once: the second waits for the first to finish, and each
 * still passes through its own reads while inside (hot-add from the Xen
 * balloon or a new node's processor does not come under the device-hotplug
 * lock, so nothing else keeps the writers apart).
 */
struct writer_pair {
	int first_in, second_started, go, first_read, first_out, second_read;
} pair_state;

int first_writer(void *arg)
{
	mem_hotplug_begin();
	WRITE_ONCE(pair_state.first_in, 1);
	while (!READ_ONCE(pair_state.go))
		msleep(1);
	get_online_mems();
	put_online_mems();
	WRITE_ONCE(pair_state.first_read, 1);
	/* Before the lock goes: the second writer may be in the moment it does. */
	WRITE_ONCE(pair_state.first_out, 1);
	mem_hotplug_done();
	return ktest_threads::park_until_stopped();
}

int second_writer(void *arg)
{
	WRITE_ONCE(pair_state.second_started, 1);
	mem_hotplug_begin();
	/* Not before the first writer is out. */
	const bool alone = READ_ONCE(pair_state.first_out) != 0;

	get_online_mems();
	put_online_mems();
	mem_hotplug_done();
	WRITE_ONCE(pair_state.second_read, alone ? 1 : -1);
	return ktest_threads::park_until_stopped();
}

static void second_writer_waits_its_turn(struct ktest *t)
{
	memset(&pair_state, 0, sizeof(pair_state));
	struct task_struct *a = kthread_run(first_writer, nullptr, "hotplug-writer-a");

	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return READ_ONCE(pair_state.first_in) != 0; }));
	struct task_struct *b = kthread_run(second_writer, nullptr, "hotplug-writer-b");

	KTEST_ASSERT(t, !IS_ERR(b));
	/* The second writer is asleep waiting to get in. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			     return READ_ONCE(pair_state.second_started) && ktest_threads::is_asleep(b);
		     }));
	WRITE_ONCE(pair_state.go, 1);
	const bool first_ok = ktest_threads::yield_until([] { return READ_ONCE(pair_state.first_read) != 0; });
	const bool second_ok = ktest_threads::yield_until([] { return READ_ONCE(pair_state.second_read) != 0; });

	KTEST_EXPECT(t, first_ok);
	KTEST_EXPECT(t, second_ok);
	KTEST_EXPECT_EQ(t, READ_ONCE(pair_state.second_read), 1);
	/* A writer stuck on its own lock cannot be stopped: leave it be. */
	if (first_ok && second_ok) {
		kthread_stop(a);
		kthread_stop(b);
	}
}

/* ---- mapping physical ranges and device page maps ---- */

static void memremap_ram_and_device_memory(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "needs the memory module at 4 GiB: only with ktest=mm_hotplug");

	/* RAM with page descriptors: the direct map, which memunmap leaves alone. */
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	const resource_size_t phys = (resource_size_t)page_to_pfn(page) << PAGE_SHIFT;
	void *p = memremap(phys, PAGE_SIZE, MEMREMAP_WB);

	KTEST_EXPECT(t, p == page_address(page));
	memunmap(p);
	static_cast<volatile u8 *>(page_address(page))[5] = 0x5a;
	KTEST_EXPECT_EQ(t, static_cast<volatile u8 *>(page_address(page))[5], 0x5a);
	KTEST_EXPECT(t, memremap(phys, PAGE_SIZE, 0) == nullptr);
	__free_page(page);

	/* The module's memory, not RAM yet: a mapping of its own, in both writable types. */
	static const unsigned long flag_cases[] = { MEMREMAP_WB, MEMREMAP_WB | MEMREMAP_WC, MEMREMAP_WC,
						    MEMREMAP_WT };
	for (unsigned long flags : flag_cases) {
		auto *q = static_cast<volatile u32 *>(memremap(DIMM_BASE + PAGE_SIZE, PAGE_SIZE, flags));

		KTEST_ASSERT(t, q);
		KTEST_EXPECT(t, (unsigned long)q >= VMALLOC_START);
		q[3] = 0xfeed0000u | (u32)flags;
		KTEST_EXPECT_EQ(t, q[3], 0xfeed0000u | (u32)flags);
		memunmap((void *)q);
	}
}

struct percpu_ref dev_ref;

void dev_ref_release(struct percpu_ref *ref) {}

/* A bare device for device page maps: initialised, never added. */
struct BareDevice {
	struct device dev = {};

	explicit BareDevice(const char *name)
	{
		dev.init_name = name;
		device_initialize(&dev);
	}
	~BareDevice() { devres_release_all(&dev); }
	BareDevice(const BareDevice &) = delete;
	BareDevice &operator=(const BareDevice &) = delete;
};

static void device_page_map_lifetime_and_collision(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "adds device memory: only with ktest=mm_hotplug");

	/* 64 MiB starting 64 MiB into a section at 16 GiB, where nothing is. */
	constexpr resource_size_t SEC = 128ULL << 20;
	constexpr resource_size_t BASE = 16ULL << 30;
	struct resource res = {};

	res.start = BASE + SEC / 2;
	res.end = BASE + SEC - 1;
	res.name = "device memory";
	res.flags = IORESOURCE_MEM;
	KTEST_ASSERT(t, percpu_ref_init(&dev_ref, dev_ref_release, 0, GFP_KERNEL) == 0);
	{
		BareDevice a("pmem-a");

		KTEST_EXPECT(t, IS_ERR(devm_memremap_pages(&a.dev, &res, nullptr, nullptr)));
		KTEST_EXPECT_EQ(t, PTR_ERR(devm_memremap_pages(&a.dev, &res, nullptr, nullptr)), -EINVAL);

		void *addr = devm_memremap_pages(&a.dev, &res, &dev_ref, nullptr);

		KTEST_ASSERT(t, !IS_ERR(addr));
		KTEST_EXPECT(t, addr == __va(res.start));
		/* The whole section has descriptors in the device zone; the range's point back. */
		const unsigned long first = (unsigned long)(res.start >> PAGE_SHIFT);

		KTEST_EXPECT(t, present_section_nr(pfn_to_section_nr(first)));
		KTEST_EXPECT(t, is_zone_device_page(pfn_to_page(first)));
		KTEST_EXPECT(t, pfn_to_page(first)->pgmap != nullptr);
		KTEST_EXPECT(t, pfn_to_page(first + (SEC / 2 >> PAGE_SHIFT) - 1)->pgmap ==
				       pfn_to_page(first)->pgmap);
		rcu_read_lock();
		struct dev_pagemap *pgmap = find_dev_pagemap(BASE);

		KTEST_EXPECT(t, pgmap && pgmap->dev == &a.dev && pgmap->ref == &dev_ref);
		rcu_read_unlock();
		/* No memory block for device memory. */
		struct memory_block *mem = block_of(first);

		KTEST_EXPECT(t, mem == nullptr);
		if (mem)
			put_device(&mem->dev);

		/* A second range in the same section collides and leaves the first intact. */
		BareDevice b("pmem-b");
		struct resource res_b = res;

		res_b.start = BASE;
		res_b.end = BASE + SEC / 2 - 1;
		KTEST_EXPECT_EQ(t, PTR_ERR(devm_memremap_pages(&b.dev, &res_b, &dev_ref, nullptr)), -EBUSY);
		rcu_read_lock();
		KTEST_EXPECT(t, find_dev_pagemap(BASE) == pgmap);
		rcu_read_unlock();

		/* Pages taken through the page map count on the owner's reference. */
		get_zone_device_page(pfn_to_page(first));
		put_zone_device_page(pfn_to_page(first));

		percpu_ref_kill(&dev_ref);
	}
	/* The device is gone: its section, its index entry and its reservation with it. */
	KTEST_EXPECT(t, !present_section_nr(pfn_to_section_nr((unsigned long)(BASE >> PAGE_SHIFT))));
	rcu_read_lock();
	KTEST_EXPECT(t, find_dev_pagemap(BASE) == nullptr);
	rcu_read_unlock();
	rcu_barrier_sched(); /* the kill's switch to atomic mode runs as a sched-RCU callback */
	percpu_ref_exit(&dev_ref);

	/* And the range can be mapped again. */
	KTEST_ASSERT(t, percpu_ref_init(&dev_ref, dev_ref_release, 0, GFP_KERNEL) == 0);
	{
		BareDevice c("pmem-c");

		KTEST_EXPECT(t, !IS_ERR(devm_memremap_pages(&c.dev, &res, &dev_ref, nullptr)));
		percpu_ref_kill(&dev_ref);
	}
	KTEST_EXPECT(t, !present_section_nr(pfn_to_section_nr((unsigned long)(BASE >> PAGE_SHIFT))));
	rcu_barrier_sched();
	percpu_ref_exit(&dev_ref);
}

int device_map_releases;

void count_dev_ref_release(struct percpu_ref *ref)
{
	device_map_releases++;
}

/*
 * A device page taken with get_page pins the device's page map: the owner
 * that kills its reference and waits for it to drain before tearing the
 * map down waits for the page too, and put_page lets it go, as do the
 * bio completion's in-line copy of it and the batched release_pages.
 */
static void page_references_pin_the_device_map(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "adds device memory: only with ktest=mm_hotplug");

	static const struct {
		const char *name;
		void (*put)(struct page *page);
	} cases[] = {
		{ "put_page", put_page },
		{ "bio_page_put", [](struct page *page) { bio_page_put(page); } },
		{ "release_pages", [](struct page *page) { release_pages(&page, 1, false); } },
	};
	constexpr resource_size_t BASE = 16ULL << 30;

	for (const auto &c : cases) {
		struct resource res = {};

		res.start = BASE;
		res.end = BASE + (128ULL << 20) - 1;
		res.name = "device memory";
		res.flags = IORESOURCE_MEM;
		device_map_releases = 0;
		KTEST_ASSERT(t, percpu_ref_init(&dev_ref, count_dev_ref_release, 0, GFP_KERNEL) == 0);
		{
			BareDevice d("pmem-refs");
			void *addr = devm_memremap_pages(&d.dev, &res, &dev_ref, nullptr);

			KTEST_CASE_EQ(t, c.name, IS_ERR(addr), false);
			if (!IS_ERR(addr)) {
				struct page *page = pfn_to_page((unsigned long)(BASE >> PAGE_SHIFT) + 7);
				const int count = page_count(page);

				get_page(page);
				KTEST_CASE_EQ(t, c.name, page_count(page), count + 1);
				percpu_ref_kill(&dev_ref);
				rcu_barrier_sched(); /* the switch to atomic mode, and its drop of the base reference */
				KTEST_CASE_EQ(t, c.name, device_map_releases, 0);
				c.put(page);
				KTEST_CASE_EQ(t, c.name, page_count(page), count);
				KTEST_CASE_EQ(t, c.name, device_map_releases, 1);
			} else {
				percpu_ref_kill(&dev_ref);
			}
		}
		rcu_barrier_sched();
		percpu_ref_exit(&dev_ref);
	}
}

extern "C" void free_pagetable(struct page *page, int order);

/*
 * A memory map that a device keeps in its own frames (its altmap): when a
 * 2 MiB block of it is freed on removal, the frames go back to the
 * altmap's count, not to the page allocator, which must never see them.
 * The device range here has its memory map in RAM; the altmap is lent to
 * its page map for the call alone.
 */
static void device_memory_map_frames_go_back_to_the_altmap(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "adds device memory: only with ktest=mm_hotplug");

	constexpr resource_size_t BASE = 16ULL << 30;
	struct resource res = {};

	res.start = BASE;
	res.end = BASE + (128ULL << 20) - 1;
	res.name = "device memory";
	res.flags = IORESOURCE_MEM;
	KTEST_ASSERT(t, percpu_ref_init(&dev_ref, dev_ref_release, 0, GFP_KERNEL) == 0);
	{
		BareDevice d("pmem-altmap");
		void *addr = devm_memremap_pages(&d.dev, &res, &dev_ref, nullptr);

		KTEST_EXPECT(t, !IS_ERR(addr));
		if (!IS_ERR(addr)) {
			const unsigned long first = (unsigned long)(BASE >> PAGE_SHIFT);
			struct vmem_altmap altmap = { first, 0, 4096, 0, 1024 };
			struct page *page = pfn_to_page(first + 512);
			const int count = page_count(page);

			rcu_read_lock();
			struct dev_pagemap *pgmap = find_dev_pagemap(BASE);
			rcu_read_unlock();
			KTEST_ASSERT(t, pgmap != nullptr && pgmap->altmap == nullptr);
			pgmap->altmap = &altmap;
			free_pagetable(page, 9);
			pgmap->altmap = nullptr;
			KTEST_EXPECT_EQ(t, altmap.alloc, 512ul);
			KTEST_EXPECT(t, !PageBuddy(page));
			KTEST_EXPECT_EQ(t, page_count(page), count);
		}
		percpu_ref_kill(&dev_ref);
	}
	rcu_barrier_sched();
	percpu_ref_exit(&dev_ref);
}

/*
 * Device memory above the highest address memory sections describe (the
 * end of the direct map), or reaching past it, is refused as hot-added RAM
 * is, before anything is mapped: the direct map's tables would be written
 * past its end, and the end of memory raised there.
 */
static void device_memory_beyond_sections_refused(struct ktest *t)
{
	if (!suite_named(t))
		KTEST_SKIP(t, "adds device memory: only with ktest=mm_hotplug");

	constexpr resource_size_t SEC = 128ULL << 20;
	static const struct {
		const char *what;
		u64 start, size;
	} beyond[] = {
		{ "at the limit", 1ULL << MAX_PHYSMEM_BITS, SEC },
		{ "across the limit", (1ULL << MAX_PHYSMEM_BITS) - SEC, 2 * SEC },
	};
	KTEST_ASSERT(t, percpu_ref_init(&dev_ref, dev_ref_release, 0, GFP_KERNEL) == 0);
	for (const auto &c : beyond) {
		struct resource res = {};
		const unsigned long max_pfn_before = max_pfn;

		res.start = c.start;
		res.end = c.start + c.size - 1;
		res.name = "device memory";
		res.flags = IORESOURCE_MEM;
		BareDevice d("pmem-high");
		void *addr = devm_memremap_pages(&d.dev, &res, &dev_ref, nullptr);

		KTEST_CASE_EQ(t, c.what, IS_ERR(addr) ? PTR_ERR(addr) : 0L, (long)-EINVAL);
		KTEST_CASE_EQ(t, c.what, max_pfn, max_pfn_before);
		KTEST_CASE_EQ(t, c.what, present_section_nr(NR_MEM_SECTIONS - 1), false);
		rcu_read_lock();
		KTEST_CASE_EQ(t, c.what, find_dev_pagemap(c.start) == nullptr, true);
		rcu_read_unlock();
	}
	percpu_ref_kill(&dev_ref);
	rcu_barrier_sched();
	percpu_ref_exit(&dev_ref);
}

} // namespace

KTEST_SUITE(mm_hotplug,
	    KTEST_CASE(online_page_callback_replacement),
	    KTEST_CASE(zone_shift_rules),
	    KTEST_CASE(boot_memory_tagged),
	    KTEST_CASE(memory_map_in_small_pages_tagged),
	    KTEST_CASE(reader_keeps_writer_out),
	    KTEST_CASE(second_writer_waits_its_turn),
	    KTEST_CASE(misaligned_and_overlapping_ranges_refused),
	    KTEST_CASE(add_online_offline_remove_free_block),
	    KTEST_CASE(kcore_follows_hotplugged_ram),
	    KTEST_CASE(offline_migrates_shmem_pages_with_contents),
	    KTEST_CASE(offline_refusals),
	    KTEST_CASE(reserves_follow_online_memory),
	    KTEST_CASE(memremap_ram_and_device_memory),
	    KTEST_CASE(device_page_map_lifetime_and_collision),
	    KTEST_CASE(page_references_pin_the_device_map),
	    KTEST_CASE(device_memory_map_frames_go_back_to_the_altmap),
	    KTEST_CASE(device_memory_beyond_sections_refused));
