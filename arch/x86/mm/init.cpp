/*
 * The direct mapping of all RAM at page_offset_base, built at boot from the
 * boot memory map in the largest page sizes the processor and the layout
 * allow; the record of mapped frames; the cache-mode translation tables; and
 * the release of init memory.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/memtest.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/spinlock.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/special_insns.h>
#include <asm/setup.h>
#include "mm_internal.h"
#include <asm/kaiser.h>

extern "C" {
/*
 * Before any PAT set-up every mode but WB and UC degrades to UC_MINUS
 * (PCD alone), which every processor honours.
 */
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	0,                                  /* WB */
	(u16)_PAGE_PCD,                     /* WC */
	(u16)_PAGE_PCD,                     /* UC_MINUS */
	(u16)(_PAGE_PCD | _PAGE_PWT),       /* UC */
	(u16)_PAGE_PCD,                     /* WT */
	(u16)_PAGE_PCD,                     /* WP */
	0,
	0,
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};
/* The PAT set-up (arch/x86/mm/pat.cpp) fills both tables and exports them. */

pteval_t __supported_pte_mask = ~0UL;

int page_size_mask;
int direct_gbpages = 1;
int after_bootmem;
unsigned long max_low_pfn_mapped;
unsigned long min_pfn_mapped;
unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
bool can_use_brk_pgt = true;
unsigned long direct_pages_count[PG_LEVEL_NUM];
DEFINE_SPINLOCK(pgd_lock);
}

/* Sorted, merged frame ranges of the direct map; end exclusive. */
struct pfn_range {
	unsigned long start, end;
};
#define E820_X_MAX_RANGES 320
static constinit pfn_range pfn_mapped[E820_X_MAX_RANGES];
static constinit int nr_pfn_mapped;

/* The early page-table buffer: 12 pages taken from brk. */
#define INIT_PGT_BUF_SIZE (12 * PAGE_SIZE)


extern "C" void update_page_count(int level, long pages)
{
	SpinLock guard(pgd_lock);
	direct_pages_count[level] += pages;
}

extern "C" void __init early_alloc_pgt_buf(void)
{
	unsigned long base = __pa(extend_brk(INIT_PGT_BUF_SIZE, PAGE_SIZE));
	pgt_buf_start = base >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (INIT_PGT_BUF_SIZE >> PAGE_SHIFT);
}

static unsigned int order_for_pages(unsigned int num)
{
	unsigned int order = 0;
	while ((1U << order) < num)
		order++;
	return order;
}

extern "C" void *alloc_low_pages(unsigned int num)
{
	if (after_bootmem)
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_NOTRACK | __GFP_ZERO, order_for_pages(num));

	unsigned long pfn;
	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		/* Only memory the previous steps mapped can hold new tables. */
		if (min_pfn_mapped >= max_pfn_mapped)
			panic("alloc_low_pages: ran out of memory");
		phys_addr_t ret = memblock_find_in_range((phys_addr_t)min_pfn_mapped << PAGE_SHIFT,
							 (phys_addr_t)max_pfn_mapped << PAGE_SHIFT,
							 (phys_addr_t)num * PAGE_SIZE, PAGE_SIZE);
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		memblock_reserve(ret, (phys_addr_t)num * PAGE_SIZE);
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
		printk(KERN_DEBUG "BRK [%#010lx, %#010lx] PGTABLE\n", pfn << PAGE_SHIFT,
		       (pgt_buf_end << PAGE_SHIFT) - 1);
	}
	for (unsigned int i = 0; i < num; i++)
		memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
	return __va(pfn << PAGE_SHIFT);
}

/* ---- processor probe ---- */

static bool cpuid_bit(u32 leaf, int reg, int bit)
{
	u32 r[4];
	if (leaf >= 0x80000000 && cpuid_eax(0x80000000) < leaf)
		return false;
	cpuid(leaf, &r[0], &r[1], &r[2], &r[3]);
	return (r[reg] >> bit) & 1;
}
enum { REG_EAX, REG_EBX, REG_ECX, REG_EDX };

bool cpu_has_pse(void) { return cpuid_bit(1, REG_EDX, 3); }
static bool cpu_has_pge(void) { return cpuid_bit(1, REG_EDX, 13); }
static bool cpu_has_gbpages(void) { return cpuid_bit(0x80000001, REG_EDX, 26); }

static int __init parse_direct_gbpages_on(char *arg)
{
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *arg)
{
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

static void __init probe_page_size_mask(void)
{
	if (cpu_has_pse()) {
		page_size_mask |= 1 << PG_LEVEL_2M;
		cr4_set_bits_and_update_boot(X86_CR4_PSE);
	}
	if (cpu_has_pge() && !kaiser_enabled) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	} else {
		__supported_pte_mask &= ~_PAGE_GLOBAL;
	}
	if (direct_gbpages && cpu_has_gbpages()) {
		printk(KERN_INFO "Using GB pages for direct mapping\n");
		page_size_mask |= 1 << PG_LEVEL_1G;
	} else {
		direct_gbpages = 0;
	}
}

/* ---- splitting a range into mapping pieces ---- */

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn, unsigned long end_pfn,
		   unsigned int mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = mask;
		nr_range++;
	}
	return nr_range;
}

static unsigned long round_up_to(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }
static unsigned long round_down_to(unsigned long x, unsigned long a) { return x & ~(a - 1); }

/*
 * A large page may reach past a RAM region's edge only when the whole large
 * page is RAM: then it is cheaper than the small pages it replaces.
 */
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1 << PG_LEVEL_2M)) && !(mr[i].page_size_mask & (1 << PG_LEVEL_2M))) {
			unsigned long start = round_down_to(mr[i].start, PMD_SIZE);
			unsigned long end = round_up_to(mr[i].end, PMD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1 << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1 << PG_LEVEL_1G)) && !(mr[i].page_size_mask & (1 << PG_LEVEL_1G))) {
			unsigned long start = round_down_to(mr[i].start, PUD_SIZE);
			unsigned long end = round_up_to(mr[i].end, PUD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1 << PG_LEVEL_1G;
		}
	}
}

static const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & (1 << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1 << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end)
{
	unsigned long limit_pfn = PFN_DOWN(end);
	unsigned long pos = start;
	const unsigned int mask_2m = page_size_mask & (1 << PG_LEVEL_2M);
	const unsigned int mask_1g = page_size_mask & ((1 << PG_LEVEL_2M) | (1 << PG_LEVEL_1G));

	/* Head up to the first 2 MiB boundary: 4 KiB pages. */
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = round_up_to(pos, PMD_SIZE) >> PAGE_SHIFT;
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pos = end_pfn << PAGE_SHIFT;
	}

	/* 2 MiB pages up to the first 1 GiB boundary. */
	start_pfn = round_up_to(pos, PMD_SIZE) >> PAGE_SHIFT;
	end_pfn = round_up_to(pos, PUD_SIZE) >> PAGE_SHIFT;
	if (end_pfn > (round_down_to(end, PMD_SIZE) >> PAGE_SHIFT))
		end_pfn = round_down_to(end, PMD_SIZE) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, mask_2m);
		pos = end_pfn << PAGE_SHIFT;
	}

	/* 1 GiB pages. */
	start_pfn = round_up_to(pos, PUD_SIZE) >> PAGE_SHIFT;
	end_pfn = round_down_to(end, PUD_SIZE) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, mask_1g);
		pos = end_pfn << PAGE_SHIFT;
	}

	/* 2 MiB tail. */
	start_pfn = round_up_to(pos, PMD_SIZE) >> PAGE_SHIFT;
	end_pfn = round_down_to(end, PMD_SIZE) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, mask_2m);
		pos = end_pfn << PAGE_SHIFT;
	}

	/* 4 KiB tail. */
	start_pfn = PFN_DOWN(pos);
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	/* Neighbours that ended up with the same sizes become one piece. */
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		mr[i].end = mr[i + 1].end;
		for (int j = i + 1; j < nr_range - 1; j++)
			mr[j] = mr[j + 1];
		nr_range--;
		i--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1, page_size_string(&mr[i]));
	return nr_range;
}

/* ---- the record of mapped frames ---- */

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	if (start_pfn < end_pfn) {
		/* Swallow every range that overlaps or touches the new one. */
		int i = 0;
		while (i < nr_pfn_mapped) {
			if (pfn_mapped[i].end < start_pfn || pfn_mapped[i].start > end_pfn) {
				i++;
				continue;
			}
			start_pfn = min(start_pfn, pfn_mapped[i].start);
			end_pfn = max(end_pfn, pfn_mapped[i].end);
			pfn_mapped[i] = pfn_mapped[--nr_pfn_mapped];
		}
		if (nr_pfn_mapped < E820_X_MAX_RANGES) {
			int pos = nr_pfn_mapped++;
			while (pos > 0 && pfn_mapped[pos - 1].start > start_pfn) {
				pfn_mapped[pos] = pfn_mapped[pos - 1];
				pos--;
			}
			pfn_mapped[pos] = { start_pfn, end_pfn };
		} else {
			pr_err("too many mapped pfn ranges, [%#lx-%#lx] not recorded\n", start_pfn, end_pfn);
		}
		/* Removal by swapping with the last broke the order: restore it. */
		for (int a = 1; a < nr_pfn_mapped; a++)
			for (int b = a; b > 0 && pfn_mapped[b - 1].start > pfn_mapped[b].start; b--) {
				pfn_range t = pfn_mapped[b];
				pfn_mapped[b] = pfn_mapped[b - 1];
				pfn_mapped[b - 1] = t;
			}
	}
	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

extern "C" bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

/* The i-th range of the direct map (frames, end exclusive); false past the last. */
extern "C" bool pfn_mapped_range(int i, unsigned long *start_pfn, unsigned long *end_pfn)
{
	if (i < 0 || i >= nr_pfn_mapped)
		return false;
	*start_pfn = pfn_mapped[i].start;
	*end_pfn = pfn_mapped[i].end;
	return true;
}

void pfn_mapped_reset_for_test(void)
{
	nr_pfn_mapped = 0;
}

/* ---- building the map ---- */

extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	int nr_range = split_mem_range(mr, 0, start, end);
	for (int i = 0; i < nr_range; i++) {
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);
		/* Out of pages for tables: the range is not recorded as mapped. */
		if (!ret)
			return 0;
	}

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

/* Map the RAM inside [r_start, r_end); returns the bytes of RAM mapped. */
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn, mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp((u64)start_pfn << PAGE_SHIFT, (u64)r_start, (u64)r_end);
		u64 end = clamp((u64)end_pfn << PAGE_SHIFT, (u64)r_start, (u64)r_end);
		if (start >= end)
			continue;
		/* Tables for a range must not come from the part of brk it maps. */
		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

/*
 * Map from the top down, so each step finds its page-table pages in memory
 * the previous steps mapped; the step grows as mapped memory grows.
 */
static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	phys_addr_t addr = memblock_find_in_range(map_start, map_end, PMD_SIZE, PMD_SIZE);
	unsigned long real_end = addr + PMD_SIZE;
	unsigned long step_size = PMD_SIZE;
	unsigned long mapped_ram_size = 0;

	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	unsigned long last_start = real_end;
	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step_size) {
			start = round_down_to(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size <<= PMD_SHIFT - PAGE_SHIFT - 1;
	}
	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

extern "C" void __init init_mem_mapping(void)
{
	probe_page_size_mask();
	unsigned long end = max_pfn << PAGE_SHIFT;

	/* The first 1 MiB in 4 KiB pages: BIOS areas and the trampoline. */
	init_memory_mapping(0, 0x100000);
	init_trampoline();

	memory_map_top_down(0x100000, end);

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	/* From here the kernel runs on its final tables. */
	write_cr3(__pa(init_level4_pgt));
	__flush_tlb_all();

	early_memtest(0, (phys_addr_t)max_pfn_mapped << PAGE_SHIFT);
}

/*
 * /dev/mem: RAM is refused except the first 1 MiB, whose reads see zeros (2);
 * exclusive I/O ranges likewise; everything else is allowed (1).
 */
extern "C" int devmem_is_allowed(unsigned long pagenr)
{
	if (page_is_ram(pagenr))
		return pagenr < 256 ? 2 : 0;
	if (iomem_is_exclusive((u64)pagenr << PAGE_SHIFT))
		return pagenr < 256 ? 1 : 0;
	return 1;
}
