#pragma once
#include <utility>
#include <vector>

struct CpaCounters {
	static constexpr int MAX_CPUS = 4;
	int flush_all = 0, flush_range = 0, flush_local = 0, wbinvd = 0, clflush = 0;
	int unmap_aliases = 0;
	/* What each processor did; on_each_cpu() runs the function on cpus of them. */
	int flush_local_on[MAX_CPUS] = {}, wbinvd_on[MAX_CPUS] = {};
	int cpus = 1, cpu = 0;
	bool has_clflush = true;
	std::vector<void *> table_pages;
	/* The [start, end) of each flush_tlb_kernel_range() call. */
	std::vector<std::pair<unsigned long, unsigned long>> flushed_ranges;
	void reset_calls()
	{
		flush_all = flush_range = flush_local = wbinvd = clflush = unmap_aliases = 0;
		flushed_ranges.clear();
		for (int i = 0; i < MAX_CPUS; i++)
			flush_local_on[i] = wbinvd_on[i] = 0;
	}
};
extern CpaCounters cpa_counters;

/* Builds the fake direct map; returns the kernel address of physical 0. */
unsigned long cpa_env_setup();
/* One 1 GiB page at vaddr (outside the direct map). */
void cpa_env_map_1g(unsigned long vaddr, unsigned long phys);
/* Makes a hole in the direct map. */
void cpa_env_unmap_2m(unsigned long vaddr);
void cpa_env_teardown();
