/*
 * Kernel page tables for the attribute-change tests: a fake top-level table
 * whose direct map covers the host RAM of physmem_host.cpp with 2 MiB pages,
 * and counters for the flushes and alias drops the code asks for.
 */
#include "cpa_env.h"

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

#include <cstring>

CpaCounters cpa_counters;

extern "C" {
pgd_t init_level4_pgt[PTRS_PER_PGD];
pteval_t __supported_pte_mask = ~0UL;
unsigned long direct_pages_count[PG_LEVEL_NUM];
int kernel_set_to_readonly;
unsigned long max_pfn_mapped;
DEFINE_SPINLOCK(pgd_lock);
/* Image symbols well away from the host RAM: no static protection applies there. */
char _text[16], _etext[16], __start_rodata[16], __end_rodata[16];
unsigned long _brk_end = (unsigned long)_etext;

// Only the end counts: frames are taken as mapped from 0 up to max_pfn_mapped. cpa_env_unmap_2m()
// leaves that limit alone, so a hole it makes still reports as mapped.
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	return end_pfn <= max_pfn_mapped;
}

void flush_tlb_all(void) { cpa_counters.flush_all++; }
void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	cpa_counters.flush_range++;
	cpa_counters.flushed_ranges.push_back({ start, end });
}
void vm_unmap_aliases(void) { cpa_counters.unmap_aliases++; }

bool cpa_hw_has_clflush(void) { return cpa_counters.has_clflush; }
unsigned int cpa_hw_clflush_size(void) { return 64; }
bool cpa_hw_has_gbpages(void) { return true; }
unsigned int cpa_hw_family(void) { return 6; }
void cpa_hw_flush_tlb_local(void)
{
	cpa_counters.flush_local++;
	cpa_counters.flush_local_on[cpa_counters.cpu]++;
}
void cpa_hw_wbinvd(void)
{
	cpa_counters.wbinvd++;
	cpa_counters.wbinvd_on[cpa_counters.cpu]++;
}
// Runs func once for each simulated processor, in turn on the calling thread. cpu names the
// current one, so the local flush and WBINVD stubs count in its slot; cpus must not exceed
// MAX_CPUS, the size of those arrays. With cpus = 4, a func that flushes once adds 1 to each of
// flush_local_on[0..3].
int on_each_cpu(void (*func)(void *), void *info, int wait)
{
	for (int cpu = 0; cpu < cpa_counters.cpus; cpu++) {
		cpa_counters.cpu = cpu;
		func(info);
	}
	// Local flushes made outside this loop count for processor 0.
	cpa_counters.cpu = 0;
	return 0;
}
void cpa_hw_clflush(volatile void *p) { cpa_counters.clflush++; }

/* The memory-type tracker is tested on its own. */
int reserve_memtype(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode *got)
{
	if (got)
		*got = req;
	return 0;
}
int free_memtype(u64 start, u64 end) { return 0; }
}

namespace {
void *table_page()
{
	void *p = (void *)get_zeroed_page(GFP_KERNEL);
	cpa_counters.table_pages.push_back(p);
	return p;
}

// Returns the 2 MiB slot for vaddr, adding zeroed upper tables where they are missing. vaddr must
// not lie under a 1 GiB entry: that is not none, so its data frame would be taken for a PMD table.
pmd_t *pmd_for(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd))
		set_pgd(pgd, __pgd(__pa(table_page()) | _KERNPG_TABLE));
	pud_t *pud = pud_offset(pgd, vaddr);
	if (pud_none(*pud))
		set_pud(pud, __pud(__pa(table_page()) | _KERNPG_TABLE));
	return pmd_offset(pud, vaddr);
}
} // namespace

unsigned long cpa_env_setup()
{
	physmem_host_init();
	memset(init_level4_pgt, 0, sizeof(init_level4_pgt));
	memset(direct_pages_count, 0, sizeof(direct_pages_count));
	// Must precede pmd_for(), which records its table pages in here.
	cpa_counters = CpaCounters{};
	max_pfn_mapped = PHYSMEM_HOST_PAGES;
	for (unsigned long phys = 0; phys < PHYSMEM_HOST_BYTES; phys += PMD_SIZE) {
		set_pmd(pmd_for((unsigned long)__va(phys)), __pmd(phys | __PAGE_KERNEL_LARGE));
		direct_pages_count[PG_LEVEL_2M]++;
	}
	cpa_counters.reset_calls();
	return (unsigned long)__va(0);
}

// phys must be 1 GiB aligned, because the flags are ORed into its low bits. Whatever the slot held
// is overwritten, and direct_pages_count is not raised.
void cpa_env_map_1g(unsigned long vaddr, unsigned long phys)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd))
		set_pgd(pgd, __pgd(__pa(table_page()) | _KERNPG_TABLE));
	set_pud(pud_offset(pgd, vaddr), __pud(phys | __PAGE_KERNEL_LARGE));
}

// The slot must not have been split: cpa_env_teardown() finds a PTE page only through this entry,
// so clearing it would hide the page.
void cpa_env_unmap_2m(unsigned long vaddr)
{
	pmd_clear(pmd_for(vaddr));
}

void cpa_env_teardown()
{
	/* Table pages the code allocated are found through the tables themselves. */
	for (int g = 0; g < PTRS_PER_PGD; g++) {
		if (pgd_none(init_level4_pgt[g]))
			continue;
		pud_t *pud = (pud_t *)pgd_page_vaddr(init_level4_pgt[g]);
		for (int u = 0; u < PTRS_PER_PUD; u++) {
			// A large entry points at data, not at a table page to free.
			if (pud_none(pud[u]) || pud_large(pud[u]))
				continue;
			pmd_t *pmd = (pmd_t *)pud_page_vaddr(pud[u]);
			for (int m = 0; m < PTRS_PER_PMD; m++)
				if (!pmd_none(pmd[m]) && !pmd_large(pmd[m]))
					free_page(pmd_page_vaddr(pmd[m]));
			free_page((unsigned long)pmd);
		}
		free_page((unsigned long)pud);
	}
	// Leaves no entry behind, so a second teardown finds nothing to free twice.
	memset(init_level4_pgt, 0, sizeof(init_level4_pgt));
	cpa_counters.table_pages.clear();
}
