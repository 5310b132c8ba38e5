/*
 * Free-memory estimates and the free-area report over the fake zones of
 * vmstat_env; the report's text is rendered by the kernel's format engine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmstat/vmstat_env.h"

#include "host_prefix.h"
#include <varno/page_services.h>
#include <varno/nodemask.h>
#include <uapi/varno/sysinfo.h>
#include "host_unprefix.h"

using namespace vmstat_env;

/* A kernel image layout for the boot banner (ld itself provides _edata and __bss_start). */
asm(".section .rodata.vmstat_image,\"a\"\n"
    ".globl _stext\n_stext: .skip 8192\n.globl _etext\n_etext:\n"
    ".globl __start_rodata\n__start_rodata: .skip 4096\n.globl __end_rodata\n__end_rodata:\n"
    ".globl _sdata\n_sdata: .skip 64\n"
    ".globl __init_begin\n__init_begin: .skip 3072\n.globl __init_end\n__init_end:\n"
    ".globl __bss_stop\n__bss_stop:\n"
    ".previous\n");

namespace {

// Shared by the cpuset hook below and the tests. SetUp refills it with every node, so a test that
// narrows it does not affect the next one; reset() leaves it as it is.
nodemask_t allowed_nodes;

} // namespace

/* The task's allowed nodes for the filter: all, unless a test narrows them. */
extern "C" nodemask_t *cpuset_current_mems_allowed(void)
{
	return &allowed_nodes;
}

namespace {

class ReportTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Two processors, so that the per-CPU sum (free_pcp) and the current processor's own share
		// (local_pcp) come out as different numbers.
		reset(2);
		nodes_setall(allowed_nodes);
	}
	void TearDown() override { reset(1); }
	static std::vector<std::string> texts()
	{
		std::vector<std::string> out;
		for (const HostLogLine &l : log())
			out.push_back(l.text);
		return out;
	}
};

// The estimate is free minus reserve, plus file cache and reclaimable slab, each less the smaller
// of its half and the summed low marks. First case: 90000 + (60000 - 5000) + (8000 - 4000) =
// 149000.
TEST_F(ReportTest, AvailableMemory)
{
	struct Case {
		long free, reserve, file, slab, low, want;
	} cases[] = {
		{ 100000, 10000, 60000, 8000, 5000, 149000 },
		/* Half of a small cache or slab is kept, not the whole low mark. */
		{ 1000, 0, 100, 10, 5000, 1000 + 50 + 5 },
		/* More reserved than free and nothing to reclaim: 0, not negative. */
		{ 100, 1000, 0, 0, 10, 0 },
	};
	for (const Case &c : cases) {
		reset(1);
		// The low mark is split over two zones because the estimate has to sum it. With only the
		// first zone's 2500, the first case would give 90000 + 57500 + 5500 = 153000.
		add_zone({ 0, ZONE_DMA32, 10, 10, 0, (unsigned long)(c.low / 2), 0 });
		add_zone({ 0, ZONE_NORMAL, 10, 10, 0, (unsigned long)(c.low - c.low / 2), 0 });
		atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], c.free);
		totalreserve_pages = (unsigned long)c.reserve;
		atomic_long_set(&vm_node_stat[NR_ACTIVE_FILE], c.file / 4);
		atomic_long_set(&vm_node_stat[NR_INACTIVE_FILE], c.file - c.file / 4);
		atomic_long_set(&vm_zone_stat[NR_SLAB_RECLAIMABLE], c.slab);
		EXPECT_EQ(si_mem_available(), c.want) << c.free << "/" << c.reserve;
	}
}

// Managed pages minus the high mark are summed over the zones up to a given type: DMA32 gives 900,
// Normal has 50 managed against 100 and adds nothing, Movable gives 490. Buffer pages stop at
// Normal, page cache pages may also come from Movable. No DMA zone is populated, so that limit
// gives 0.
TEST_F(ReportTest, FreeZonePagesAboveTheHighMark)
{
	add_zone({ 0, ZONE_DMA32, 1000, 1000, 0, 0, 100 });
	add_zone({ 0, ZONE_NORMAL, 60, 50, 0, 0, 100 }); /* below its high mark: nothing */
	add_zone({ 0, ZONE_MOVABLE, 500, 500, 0, 0, 10 });
	EXPECT_EQ(nr_free_zone_pages(ZONE_DMA), 0UL);
	EXPECT_EQ(nr_free_buffer_pages(), 900UL);
	EXPECT_EQ(nr_free_pagecache_pages(), 900UL + 490);
}

TEST_F(ReportTest, SystemInformation)
{
	reset(1, { { 0 }, {} });
	add_zone({ 0, ZONE_DMA32, 1000, 900, 0, 0, 0 });
	add_zone({ 0, ZONE_NORMAL, 2000, 1900, 0, 0, 0 });
	add_zone({ 1, ZONE_NORMAL, 4000, 3900, 0, 0, 0 });
	totalram_pages = 6700;
	// The fake does not derive one counter from another, so zone, node and machine figures are
	// planted separately. Node 0's 100 + 200 differs from the machine's 700, and 12 from 30, which
	// exposes a read from the wrong level.
	atomic_long_set(&node(0)->node_zones[ZONE_DMA32].vm_stat[NR_FREE_PAGES], 100);
	atomic_long_set(&node(0)->node_zones[ZONE_NORMAL].vm_stat[NR_FREE_PAGES], 200);
	atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], 700);
	atomic_long_set(&vm_node_stat[NR_SHMEM], 30);
	atomic_long_set(&node(0)->vm_stat[NR_SHMEM], 12);

	struct sysinfo si = {};
	si.bufferram = 77;
	si_meminfo(&si);
	EXPECT_EQ(si.totalram, 6700UL);
	EXPECT_EQ(si.freeram, 700UL);
	EXPECT_EQ(si.sharedram, 30UL);
	EXPECT_EQ(si.bufferram, 0UL);
	EXPECT_EQ(si.totalhigh, 0UL);
	EXPECT_EQ(si.mem_unit, 4096u);

	struct sysinfo node0 = {};
	node0.bufferram = 77;
	si_meminfo_node(&node0, 0);
	EXPECT_EQ(node0.totalram, 2800UL);
	EXPECT_EQ(node0.freeram, 300UL);
	EXPECT_EQ(node0.sharedram, 12UL);
	EXPECT_EQ(node0.bufferram, 77UL); /* left alone */
	EXPECT_EQ(node0.mem_unit, 4096u);
}

/* One Normal zone on node 0 with known counters, lists and per-CPU pages. */
struct zone *report_zone()
{
	// The report prints these page counts in kB: 8192 present pages are 32768kB, and the marks 16,
	// 20 and 24 are 64, 80 and 96kB.
	struct zone *z = add_zone({ 0, ZONE_NORMAL, 8192, 8000, 16, 20, 24 });
	z->lowmem_reserve[0] = 0;
	z->lowmem_reserve[1] = 0;
	z->lowmem_reserve[2] = 0;
	z->lowmem_reserve[3] = 7;
	z->lowmem_reserve[4] = -1;
	atomic_long_set(&z->vm_stat[NR_FREE_PAGES], 7);
	atomic_long_set(&z->vm_stat[NR_ZONE_ACTIVE_FILE], 3);
	atomic_long_set(&z->vm_stat[NR_KERNEL_STACK_KB], 48);
	atomic_long_set(&z->vm_stat[NR_MLOCK], -2); /* transiently negative: shown as 0 */
	per_cpu_ptr(z->pageset, 0)->pcp.count = 2;
	per_cpu_ptr(z->pageset, 1)->pcp.count = 3;
	/* Three free single movable pages and one free unmovable order-2 block. */
	static struct list_head movable_page, unmovable_block;
	// The count of an order comes from nr_free and the letter from the lists that are not empty,
	// so one entry per list is enough. 3 * 4kB + 1 * 16kB = 28kB, the same 7 pages as
	// NR_FREE_PAGES above. The entries are static since the lists keep pointing to them after the
	// return.
	z->free_area[0].nr_free = 3;
	list_add(&movable_page, &z->free_area[0].free_list[MIGRATE_MOVABLE]);
	z->free_area[2].nr_free = 1;
	list_add(&unmovable_block, &z->free_area[2].free_list[MIGRATE_UNMOVABLE]);
	return z;
}

const char FREE_AREA_LINE[] =
	"Node 0 Normal: 3*4kB (M) 0*8kB 1*16kB (U) 0*32kB 0*64kB 0*128kB 0*256kB 0*512kB "
	"0*1024kB 0*2048kB 0*4096kB = 28kB";

TEST_F(ReportTest, FreeAreaReport)
{
	report_zone();
	// The summary reads the machine-wide counters and the node line the node's own, so the 5 dirty
	// pages planted on the node alone show as dirty:20kB there and as dirty:0 in the summary.
	atomic_long_set(&vm_node_stat[NR_ACTIVE_ANON], 11);
	atomic_long_set(&vm_node_stat[NR_FILE_PAGES], 99);
	atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], 7);
	atomic_long_set(&node(0)->vm_stat[NR_FILE_DIRTY], 5);
	atomic_long_set(&node(0)->vm_stat[NR_PAGES_SCANNED], 6);
	node(0)->kswapd_failures = 16;
	as_cpu(1);

	show_free_areas(0);
	const std::vector<std::string> want = {
		"active_anon:11 inactive_anon:0 isolated_anon:0",
		" active_file:0 inactive_file:0 isolated_file:0",
		" unevictable:0 dirty:0 writeback:0 unstable:0",
		" slab_reclaimable:0 slab_unreclaimable:0",
		" mapped:0 shmem:0 pagetables:0 bounce:0",
		" free:7 free_pcp:5 free_cma:0",
		"Node 0 active_anon:0kB inactive_anon:0kB active_file:0kB inactive_file:0kB "
		"unevictable:0kB isolated(anon):0kB isolated(file):0kB mapped:0kB dirty:20kB "
		"writeback:0kB shmem:0kB writeback_tmp:0kB unstable:0kB pages_scanned:6 "
		"all_unreclaimable? yes",
		"Node 0 Normal free:28kB min:64kB low:80kB high:96kB active_anon:0kB "
		"inactive_anon:0kB active_file:12kB inactive_file:0kB unevictable:0kB "
		"writepending:0kB present:32768kB managed:32000kB mlocked:0kB slab_reclaimable:0kB "
		"slab_unreclaimable:0kB kernel_stack:48kB pagetables:0kB bounce:0kB free_pcp:20kB "
		"local_pcp:12kB free_cma:0kB",
		"lowmem_reserve[]: 0 0 0 7 -1",
		FREE_AREA_LINE,
		"99 total pagecache pages",
	};
	EXPECT_EQ(texts(), want);
	for (const HostLogLine &l : log())
		EXPECT_NE(l.level, 0) << l.text; /* no emergency lines: this is a report */
}

TEST_F(ReportTest, FilterLeavesOutZonesOfNodesTheTaskMayNotUse)
{
	reset(2, { { 0 }, { 1 } });
	report_zone();
	struct zone *other = add_zone({ 1, ZONE_NORMAL, 100, 100, 0, 0, 0 });
	// A large count on node 1: unfiltered, free_pcp would read 105 instead of 5.
	per_cpu_ptr(other->pageset, 0)->pcp.count = 100;
	nodes_clear(allowed_nodes);
	node_set(0, allowed_nodes);

	show_free_areas(SHOW_MEM_FILTER_NODES);
	auto t = texts();
	/* free_pcp counts node 0 only; both nodes get their node line. */
	EXPECT_EQ(t[5], " free:0 free_pcp:5 free_cma:0");
	int node_lines = 0, zone_lines = 0;
	// rfind(prefix, 0) == 0 is a starts-with test. "Node 1 Normal" without a colon matches both
	// the zone's counter line and its free-area line, which is why the unfiltered report below
	// gives 2.
	for (const std::string &s : t) {
		if (s.rfind("Node 1 active_anon:", 0) == 0 || s.rfind("Node 0 active_anon:", 0) == 0)
			node_lines++;
		if (s.rfind("Node 1 Normal", 0) == 0)
			zone_lines++;
	}
	EXPECT_EQ(node_lines, 2);
	EXPECT_EQ(zone_lines, 0);
	EXPECT_FALSE(skip_free_areas_node(SHOW_MEM_FILTER_NODES, 0));
	EXPECT_TRUE(skip_free_areas_node(SHOW_MEM_FILTER_NODES, 1));
	EXPECT_FALSE(skip_free_areas_node(0, 1));

	/* Without the filter every populated zone is shown. */
	reset(2, { { 0 }, { 1 } });
	// reset() freed the earlier nodes, so both zones are built anew and the pointer in other is
	// stale from here on. allowed_nodes still holds node 0 only: without the flag the mask has no
	// effect.
	report_zone();
	add_zone({ 1, ZONE_NORMAL, 100, 100, 0, 0, 0 });
	show_free_areas(0);
	zone_lines = 0;
	for (const std::string &s : texts())
		zone_lines += s.rfind("Node 1 Normal", 0) == 0;
	EXPECT_EQ(zone_lines, 2);
}

TEST_F(ReportTest, BootBanner)
{
	add_zone({ 0, ZONE_NORMAL, 1000, 900, 0, 0, 0 });
	// add_zone() does not fill the node's page total, so it is set by hand. 1000 present pages are
	// 4000K, 800 free are 3200K, and 1000 - 900 = 100 reserved are 400K.
	node(0)->node_present_pages = 1000;
	totalram_pages = 900;
	atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], 800);
	mem_init_print_info("remark");
	ASSERT_EQ(log().size(), 1u);
	const std::string &s = log()[0].text;
	EXPECT_EQ(log()[0].level, 6);
	EXPECT_EQ(s.rfind("Memory: 3200K/4000K available (8K kernel code, ", 0), 0u) << s;
	// The rwdata and bss sizes depend on symbols that ld places, so the checks go around those
	// numbers and pin the sizes fixed by the asm block, here 4096 bytes of rodata and 3072 of
	// init.
	EXPECT_NE(s.find("K rwdata, 4K rodata, 3K init, "), std::string::npos) << s;
	const std::string tail = "K bss, 400K reserved, 0K cma-reserved, remark)";
	EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << s;

	reset(2);
	mem_init_print_info(nullptr);
	const std::string &plain = log()[0].text;
	EXPECT_EQ(plain.substr(plain.size() - 17), " 0K cma-reserved)") << plain;
}

} // namespace
