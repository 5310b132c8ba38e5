/*
 * The architecture set-up of a PV guest against the simulated hypervisor:
 * the entry points it registers, what a refusal costs, and the settings a
 * guest under Xen runs with.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"
#include "common/physmem_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/init.h>
#include <asm/e820.h>
#include <varno/memblock.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/bootparam.h>
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include <asm/paravirt.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "../../../arch/x86/xen/mmu.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

struct XenArchSetup : ::testing::Test {
	struct start_info si {};
	struct start_info *saved_si;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		setup = SetupSim{};
		saved_si = xen_start_info;
		si = xen_start_info ? *xen_start_info : start_info{};
		xen_start_info = &si;
		numa_off = 0;
	}
	void TearDown() override
	{
		xen_start_info = saved_si;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
	}
};

using Cb = SetupSim::Callback;
const unsigned long EVENT = (unsigned long)xen_hypervisor_callback, FAILSAFE = (unsigned long)xen_failsafe_callback,
		    SYSCALL = (unsigned long)xen_syscall_target, SYSCALL32 = (unsigned long)xen_syscall32_target,
		    SYSENTER = (unsigned long)xen_sysenter_target;

TEST_F(XenArchSetup, EntryPointsAreRegisteredAndARefusedOneCostsItsFeature)
{
	const struct Row {
		const char *what;
		bool sysenter32, syscall32;
		std::map<uint16_t, long> refused;
		std::vector<Cb> want;
		std::vector<unsigned int> cleared;
		bool syscall_error;
	} rows[] = {
		{ "a 64-bit processor only", false, false, {},
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 2, 1, SYSCALL } }, {}, false },
		{ "with both 32-bit entries", true, true, {},
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 5, 1, SYSENTER }, { 0, 2, 1, SYSCALL },
		    { 0, 7, 1, SYSCALL32 } }, {}, false },
		{ "the 32-bit entries refused", true, true, { { 5, -22 }, { 7, -22 } },
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 5, 1, SYSENTER }, { 0, 2, 1, SYSCALL },
		    { 0, 7, 1, SYSCALL32 } },
		  { X86_FEATURE_SYSENTER32, X86_FEATURE_SYSCALL32 }, false },
		{ "the 64-bit entry refused", false, true, { { 2, -38 } },
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 2, 1, SYSCALL }, { 0, 7, 1, SYSCALL32 } }, {},
		  true },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		setup = SetupSim{};
		host_log_reset();
		if (row.sysenter32)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		if (row.syscall32)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
		setup.callback_results = row.refused;
		xen_arch_setup();
		EXPECT_EQ(setup.callbacks, row.want);
		EXPECT_EQ(setup.cleared_caps, row.cleared);
		for (unsigned int bit : row.cleared)
			EXPECT_FALSE(boot_cpu_has(bit));
		EXPECT_EQ(logged("Failed to set syscall callback: -38"), row.syscall_error);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
	}
}

TEST_F(XenArchSetup, WithoutItsEventEntryTheGuestStops)
{
	setup.callback_results = { { 1, -22 } };
	EXPECT_DEATH(xen_arch_setup(), "BUG");
}

TEST_F(XenArchSetup, AGuestRunsWithXensCommandLineHaltIdleAndNoAcpiOrNuma)
{
	strcpy((char *)si.cmd_line, "console=hvc0 root=/dev/xvda1");
	const auto assists = tsim.vm_assists.size();
	xen_arch_setup();
	EXPECT_STREQ(boot_command_line, "console=hvc0 root=/dev/xvda1");
	EXPECT_TRUE(setup.acpi_disabled);
	EXPECT_TRUE(logged("ACPI in unprivileged domain disabled"));
	EXPECT_TRUE(setup.cpuidle_disabled && setup.cpufreq_disabled && setup.halt_idle);
	EXPECT_EQ(numa_off, 1);
	ASSERT_EQ(tsim.vm_assists.size() - assists, 3u);
	using Assists = std::vector<std::pair<unsigned int, unsigned int>>;
	const Assists enabled(tsim.vm_assists.end() - 3, tsim.vm_assists.end());
	EXPECT_EQ(enabled, (Assists{ { 0, 0 }, { 0, 2 }, { 0, 3 } }));

	/* The initial domain keeps ACPI; an auto-translated guest registers no PV entries. */
	setup = SetupSim{};
	si.flags |= SIF_INITDOMAIN;
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	xen_arch_setup();
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	EXPECT_FALSE(setup.acpi_disabled);
	EXPECT_TRUE(setup.callbacks.empty());
}

/*
 * The memory map of a PV guest of 32 MiB (frames 0-8191, machine frame =
 * frame + OFFSET) whose Xen map has a reserved 4 MiB at 16 MiB: what the
 * kernel's map, the extra regions and the p2m say, and the frames behind
 * the reserved range moved above the populated memory.
 */
constexpr unsigned long OFFSET = 0x100000;
constexpr uint64_t MiB = 1ULL << 20;

struct XenMemorySetup : ::testing::Test {
	unsigned long saved_phys_base;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		setup = SetupSim{};
		setup.windows_enabled = true;
		/* A p2m covering the extra memory too, as the virtual one does once it exists. */
		setup_p2m(16384, OFFSET);
		xen_start_info->nr_pages = 8192;
		for (unsigned long pfn = 8192; pfn < 16384; pfn++)
			xen_p2m_addr[pfn] = INVALID_P2M_ENTRY;
		e820->nr_map = 0;
		xen_released_pages = 0;
		boot_params = {};
		high_memory = __va(64 * MiB);
		max_pfn_mapped = 0;
		/* The kernel image at 2 MiB. */
		saved_phys_base = phys_base;
		phys_base = 2 * MiB + __START_KERNEL_map - (unsigned long)_text;
	}
	void TearDown() override
	{
		phys_base = saved_phys_base;
		setup.windows_enabled = false;
		setup.windows.clear();
		memset(xen_extra_mem, 0, sizeof(xen_extra_mem));
	}
	static std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> kernel_map()
	{
		std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> v;
		for (u32 i = 0; i < e820->nr_map; i++)
		{
			const uint64_t addr = e820->map[i].addr, size = e820->map[i].size;
			const uint32_t type = e820->map[i].type;
			v.emplace_back(addr, addr + size, type);
		}
		return v;
	}
	static size_t machphys_updates()
	{
		size_t n = 0;
		for (const auto &c : mmu.calls)
			for (const auto &u : c.updates)
				n += (u.first & 7) == MMU_MACHPHYS_UPDATE;
		return n;
	}
};

TEST_F(XenMemorySetup, FramesBehindAReservedRangeMoveAboveThePopulatedMemory)
{
	hv.memory_map = { { 0, 16 * MiB, E820_RAM }, { 16 * MiB, 4 * MiB, E820_RESERVED }, { 20 * MiB, 44 * MiB, E820_RAM } };
	EXPECT_STREQ(xen_memory_setup(), "Xen");
	EXPECT_EQ(hv.memory_map_asked, std::vector<int>{ XENMEM_memory_map });

	using Map = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;
	EXPECT_EQ(kernel_map(), (Map{ { 0, 0xa0000, E820_RAM }, { 0xa0000, 0x100000, E820_RESERVED },
				      { 0x100000, 16 * MiB, E820_RAM }, { 16 * MiB, 20 * MiB, E820_RESERVED },
				      { 20 * MiB, 64 * MiB, E820_RAM } }));
	/* Above the 32 MiB populated: extra memory, reserved for the balloon. */
	EXPECT_EQ(xen_extra_mem[0].start_pfn, 8192u);
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 8192u);
	EXPECT_EQ(xen_extra_mem[1].n_pfns, 0u);
	EXPECT_TRUE(memblock_is_region_reserved(32 * MiB, 32 * MiB));
	EXPECT_EQ(xen_max_p2m_pfn, 16384u);
	/* The reserved range reads as identity; nothing had to be given back. */
	for (unsigned long pfn : { 4096UL, 4600UL, 5119UL })
		EXPECT_EQ(get_phys_to_machine(pfn), IDENTITY_FRAME(pfn)) << pfn;
	EXPECT_EQ(get_phys_to_machine(4095), 4095 + OFFSET);
	EXPECT_EQ(get_phys_to_machine(5120), 5120 + OFFSET);
	EXPECT_TRUE(logged("Released 0 page(s)"));
	EXPECT_TRUE(hv.released.empty());

	/* Once the allocator works the 1,024 frames fill the start of the extra memory. */
	mmu.calls.clear();
	xen_remap_memory();
	for (unsigned long i : { 0UL, 508UL, 509UL, 1017UL, 1018UL, 1023UL })
		EXPECT_EQ(get_phys_to_machine(8192 + i), 4096 + i + OFFSET) << i;
	EXPECT_EQ(get_phys_to_machine(9216), INVALID_P2M_ENTRY);
	EXPECT_EQ(machphys_updates(), 1024u);
	EXPECT_EQ(xen_extra_mem[0].start_pfn, 9216u);
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 7168u);
	EXPECT_FALSE(memblock_is_region_reserved(32 * MiB, 4 * MiB)) << "the filled frames are the allocator's";
	EXPECT_TRUE(logged("Remapped 1024 page(s)"));
}

TEST_F(XenMemorySetup, WithoutRoomAboveTheFramesGoBackToXen)
{
	hv.memory_map = { { 0, 16 * MiB, E820_RAM }, { 16 * MiB, 4 * MiB, E820_RESERVED }, { 20 * MiB, 12 * MiB, E820_RAM } };
	EXPECT_STREQ(xen_memory_setup(), "Xen");
	EXPECT_TRUE(logged("Unable to find available pfn range, not remapping identity pages"));
	EXPECT_EQ(xen_released_pages, 1024u);
	EXPECT_EQ(hv.released.size(), 1024u);
	EXPECT_TRUE(hv.released.count(4096 + OFFSET));
	EXPECT_TRUE(logged("Released 1024 page(s)"));
	EXPECT_EQ(get_phys_to_machine(4200), IDENTITY_FRAME(4200));
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 0u) << "no RAM above the populated memory";
}

TEST_F(XenMemorySetup, AGuestWithoutAMapGetsItsMemoryAndEightMiBMore)
{
	hv.memory_map_result = -ENOSYS;
	EXPECT_STREQ(xen_memory_setup(), "Xen");
	using Map = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;
	EXPECT_EQ(kernel_map(), (Map{ { 0, 0xa0000, E820_RAM }, { 0xa0000, 0x100000, E820_RESERVED },
				      { 0x100000, 40 * MiB, E820_RAM } }));
	EXPECT_EQ(xen_extra_mem[0].start_pfn, 8192u);
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 2048u);

	/* The initial domain cannot do without Xen's map of the machine. */
	struct start_info *si = xen_start_info;
	si->flags |= SIF_INITDOMAIN;
	EXPECT_DEATH(xen_memory_setup(), "BUG");
	si->flags &= ~SIF_INITDOMAIN;
}

/* Xen's start-up page tables must lie in RAM of Xen's map: in a reserved range the guest stops. */
TEST_F(XenMemorySetup, StartupPageTablesInAReservedRangeStop)
{
	hv.memory_map = { { 0, 1 * MiB, E820_RAM }, { 1 * MiB, 4 * MiB, E820_RESERVED }, { 5 * MiB, 59 * MiB, E820_RAM } };
	phys_base = 8 * MiB + __START_KERNEL_map - (unsigned long)_text;
	xen_pt_base = 2 * MiB;
	xen_pt_size = 4 * 4096;
	EXPECT_DEATH(xen_memory_setup(), "BUG");
	/* Straddling the end of the reserved range is no better. */
	xen_pt_base = 5 * MiB - 4096;
	EXPECT_DEATH(xen_memory_setup(), "BUG");
	xen_pt_base = 6 * MiB;
	hv.console.clear();
	EXPECT_STREQ(xen_memory_setup(), "Xen");
	EXPECT_EQ(hv.console.find("page table memory conflicts"), std::string::npos);
	xen_pt_base = xen_pt_size = 0;
}

TEST_F(XenMemorySetup, ConflictsWithTheMapStopOrMoveWhatXenPlaced)
{
	/* The kernel image in a reserved range: said on Xen's console, then stop. */
	hv.memory_map = { { 0, 1 * MiB, E820_RAM }, { 1 * MiB, 4 * MiB, E820_RESERVED }, { 5 * MiB, 59 * MiB, E820_RAM } };
	EXPECT_DEATH(xen_memory_setup(), "BUG");

	/* An initial RAM disk across the reserved range moves to the first free RAM. */
	phys_base = 8 * MiB + __START_KERNEL_map - (unsigned long)_text;
	boot_params.hdr.ramdisk_image = (u32)(3 * MiB);
	boot_params.hdr.ramdisk_size = (u32)(4 * MiB);
	char *old_rd = static_cast<char *>(__va(3 * MiB));
	for (size_t i = 0; i < 4 * MiB; i += 4096)
		old_rd[i] = (char)(i >> 12);
	setup.reserved.emplace_back(0, 1 * MiB);	/* taken already */
	EXPECT_STREQ(xen_memory_setup(), "Xen");
	const uint64_t moved = boot_params.hdr.ramdisk_image | ((uint64_t)boot_params.ext_ramdisk_image << 32);
	EXPECT_EQ(moved, 5 * MiB) << "the first RAM entry is taken, the next free place is at 5 MiB";
	const char *new_rd = static_cast<char *>(__va(moved));
	bool same = true;
	for (size_t i = 0; i < 4 * MiB; i += 4096)
		same &= new_rd[i] == (char)(i >> 12);
	EXPECT_TRUE(same);
	EXPECT_TRUE(logged("initrd moved from [mem 0x00300000-0x00700000] to [mem 0x00500000-0x00900000]"));
	EXPECT_TRUE(memblock_is_region_reserved(5 * MiB, 4 * MiB));
}

/*
 * Xen's p2m frames in a reserved range: the array moves to the first free
 * RAM (tables and data, 19 frames at 5 MiB) and the old frames go back.
 */
TEST_F(XenMemorySetup, P2mFramesInAReservedRangeMoveToFreeRam)
{
	hv.memory_map = { { 0, 1 * MiB, E820_RAM }, { 1 * MiB, 4 * MiB, E820_RESERVED }, { 5 * MiB, 59 * MiB, E820_RAM } };
	phys_base = 8 * MiB + __START_KERNEL_map - (unsigned long)_text;
	setup.reserved.emplace_back(0, 1 * MiB);	/* taken already */

	/* Xen's p2m frames from 3 MiB, the array at their start as the page tables say. */
	xen_start_info->first_p2m_pfn = 768;
	xen_start_info->nr_p2m_frames = 20;
	const unsigned long old = xen_start_info->mfn_list;
	u64 *tables[4];
	for (unsigned long i = 0; i < 4; i++) {
		tables[i] = static_cast<u64 *>(__va((6000 + i) << 12));
		memset(tables[i], 0, 4096);
	}
	auto entry = [](unsigned long pfn) { return ((u64)(pfn + OFFSET) << 12) | 0x63; };
	tables[0][(old >> 39) & 511] = entry(6001);
	tables[1][(old >> 30) & 511] = entry(6002);
	tables[2][(old >> 21) & 511] = entry(6003);
	tables[3][(old >> 12) & 511] = entry(768);
	const unsigned long saved_cr3 = this_cpu_read(xen_cr3);
	this_cpu_write(xen_cr3, 6000UL << 12);
	/*
	 * The host's 2^40 shows the new array's data pages (at 5 MiB, after the
	 * three table pages) once the old mapping goes, as the new tables would.
	 */
	back_relocated_p2m(8192 * sizeof(unsigned long));
	auto saved_set_pgd = pv_mmu_ops.set_pgd;
	pv_mmu_ops.set_pgd = [](pgd_t *p, pgd_t v) {
		*p = v;
		/* Word by word: the sanitizer's string functions refuse the gap outright. */
		auto *to = reinterpret_cast<unsigned long *>(1UL << 40);
		const auto *from = static_cast<const unsigned long *>(__va(5 * MiB + 3 * 4096));
		for (unsigned long i = 0; !v.pgd && i < 8192; i++)
			to[i] = from[i];
	};
	unsigned long *const old_p2m = xen_p2m_addr;
	const std::vector<unsigned long> before(old_p2m, old_p2m + 8192);

	EXPECT_STREQ(xen_memory_setup(), "Xen");

	EXPECT_EQ(xen_start_info->mfn_list, 1UL << 40);
	EXPECT_EQ(xen_p2m_addr, reinterpret_cast<unsigned long *>(1UL << 40));
	/* The rest of the set-up went on with the moved array: the hole reads as identity. */
	EXPECT_EQ(get_phys_to_machine(300), IDENTITY_FRAME(300));
	EXPECT_EQ(get_phys_to_machine(6000), 6000 + OFFSET);
	xen_p2m_addr = old_p2m;
	EXPECT_EQ(xen_start_info->first_p2m_pfn, (5 * MiB) >> 12);
	EXPECT_EQ(xen_start_info->nr_p2m_frames, 19u);
	EXPECT_TRUE(memblock_is_region_reserved(5 * MiB, 19 * 4096));
	EXPECT_FALSE(memblock_is_region_reserved(3 * MiB, 20 * 4096)) << "Xen's p2m frames are free RAM again";
	EXPECT_NE(tables[0][2], 0u) << "the new array's upper page";
	EXPECT_EQ(tables[0][1], 0u);
	auto *data = static_cast<unsigned long *>(__va(5 * MiB + 3 * 4096));
	EXPECT_EQ(std::vector<unsigned long>(data, data + 8192), before);

	pv_mmu_ops.set_pgd = saved_set_pgd;
	this_cpu_write(xen_cr3, saved_cr3);
	unback_relocated_p2m(8192 * sizeof(unsigned long));
}

TEST_F(XenMemorySetup, ExtraRegionsGrowSplitAndShrink)
{
	xen_add_extra_mem(100, 10);
	xen_add_extra_mem(110, 5);	/* continues the first */
	xen_add_extra_mem(200, 20);
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 15u);
	EXPECT_EQ(xen_extra_mem[1].start_pfn, 200u);

	xen_del_extra_mem(105, 3);	/* from the middle: the rest becomes a region */
	EXPECT_EQ(xen_extra_mem[0].n_pfns, 5u);
	EXPECT_EQ(xen_extra_mem[2].start_pfn, 108u);
	EXPECT_EQ(xen_extra_mem[2].n_pfns, 7u);
	xen_del_extra_mem(200, 4);	/* from the front */
	EXPECT_EQ(xen_extra_mem[1].start_pfn, 204u);
	xen_del_extra_mem(216, 4);	/* from the back */
	EXPECT_EQ(xen_extra_mem[1].n_pfns, 12u);
	EXPECT_EQ(xen_chk_extra_mem(110), INVALID_P2M_ENTRY);
	EXPECT_EQ(xen_chk_extra_mem(106), IDENTITY_FRAME(106));
	EXPECT_FALSE(memblock_is_region_reserved(PFN_PHYS(105), PFN_PHYS(3)));
	EXPECT_DEATH(xen_del_extra_mem(204, 20), "BUG");

	/* More ranges than regions: the surplus is lost, the memory still reserved. */
	memset(xen_extra_mem, 0, sizeof(xen_extra_mem));
	for (unsigned long i = 0; i <= XEN_EXTRA_MEM_MAX_REGIONS; i++)
		xen_add_extra_mem(1000 + 2 * i, 1);
	EXPECT_TRUE(logged("Warning: not enough extra memory regions"));
	EXPECT_TRUE(memblock_is_region_reserved(PFN_PHYS(1000 + 2 * XEN_EXTRA_MEM_MAX_REGIONS), PFN_PHYS(1)));
}

} // namespace
