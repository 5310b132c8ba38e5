/*
 * A PV guest's PMU under the simulated hypervisor: the shared page per
 * vCPU, PMU register accesses on the cached context while the interrupt is
 * handled (and on the hardware otherwise), the counter read, the LVT write
 * held for the flush, and what a sample says about the guest.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "xen_sim.h"
#include "cpu_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xen_pmu.h>
#include <varno/xen/page.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/perf_event.h>
#include <asm/processor.h>
#include "host_unprefix.h"

using namespace xensim;

extern "C" struct perf_guest_info_callbacks *perf_guest_cbs;

namespace {

struct XenPmu : ::testing::Test {
	struct start_info si {};
	struct start_info *saved;
	struct cpuinfo_x86 saved_cpu;
	struct xen_pmu_data *page = nullptr;

	void SetUp() override
	{
		reset(false);
		host_log_reset();
		saved = xen_start_info;
		xen_start_info = &si;
		saved_cpu = boot_cpu_data;
		/* A family-15h AMD processor: its counter layout does not depend on the host's CPUID. */
		boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
		boot_cpu_data.x86 = 0x15;
		pmu_sim_install();
		pmusim = PmuSim{};
		hv.pmu_init_error = 0;	/* a hypervisor with the virtual PMU on */
		xen_pmu_init(0);
		ASSERT_EQ(hv.pmu_pages.count(0), 1u);
		page = static_cast<struct xen_pmu_data *>(__va(mfn_to_pfn(hv.pmu_pages[0]) << PAGE_SHIFT));
		/* Xen's context: six counters, then six controls, after the header. */
		page->pmu.c.amd.counters = 8;
		page->pmu.c.amd.ctrls = 8 + 6 * 8;
		for (int i = 0; i < 6; i++) {
			counters()[i] = 0x1000 + (u64)i;
			ctrls()[i] = 0x530000 + (u64)i;
		}
	}
	void TearDown() override
	{
		xen_pmu_finish(0);
		boot_cpu_data = saved_cpu;
		xen_start_info = saved;
	}
	u64 *counters() { return reinterpret_cast<u64 *>(reinterpret_cast<u8 *>(&page->pmu.c.amd) + page->pmu.c.amd.counters); }
	u64 *ctrls() { return reinterpret_cast<u64 *>(reinterpret_cast<u8 *>(&page->pmu.c.amd) + page->pmu.c.amd.ctrls); }
	/* Run fn as the PMU interrupt's handler would: with the processing bit set. */
	void while_handling(std::function<void()> fn)
	{
		pmusim.during_irq = std::move(fn);
		EXPECT_EQ(xen_pmu_irq_handler(0, nullptr), IRQ_HANDLED);
		pmusim.during_irq = nullptr;
	}
};

TEST_F(XenPmu, RegistersAreTheCachedContextDuringTheInterrupt)
{
	const unsigned int flushes = (unsigned int)std::count(hv.pmu_ops.begin(), hv.pmu_ops.end(), XENPMU_flush);
	while_handling([&] {
		u64 v = 0;
		int err = 0;
		/* 0xc0010005 is the legacy name of counter 1 on this family. */
		EXPECT_TRUE(pmu_msr_read(0xc0010005, &v, &err));
		EXPECT_EQ(v, 0x1001u);
		EXPECT_TRUE(pmu_msr_read(0xc0010204, &v, &err));
		EXPECT_EQ(v, 0x530002u) << "control 2 at its family-15h address";
		EXPECT_TRUE(pmu_msr_write(0xc0010203, 0x77, 0x1, &err));
		EXPECT_EQ(counters()[1], 0x100000077u);
		EXPECT_EQ(xen_read_pmc(3), 0x1003u);
		EXPECT_EQ(err, 0);
	});
	EXPECT_EQ(std::count(hv.pmu_ops.begin(), hv.pmu_ops.end(), XENPMU_flush), flushes + 1)
		<< "the changes go to Xen with one flush";

	/* Outside the interrupt the hardware is asked (here: it refuses). */
	u64 v = 0;
	int err = 0;
	EXPECT_TRUE(pmu_msr_read(0xc0010201, &v, &err));
	EXPECT_NE(err, 0);
	EXPECT_EQ(counters()[0], 0x1000u);
	/* Not a PMU register: left to the caller. */
	EXPECT_FALSE(pmu_msr_read(0xc0000080, &v, &err));
}

TEST_F(XenPmu, TheLvtIsHeldForTheFlushWhileHandling)
{
	hv.pmu_ops.clear();
	while_handling([&] {
		EXPECT_EQ(pmu_apic_update(0x400), 0);
		EXPECT_EQ(std::count(hv.pmu_ops.begin(), hv.pmu_ops.end(), XENPMU_lvtpc_set), 0)
			<< "not sent while the interrupt is handled";
	});
	EXPECT_EQ(page->pmu.l.lapic_lvtpc, 0x400u);
	EXPECT_EQ(pmu_apic_update(0x10400), 0);
	EXPECT_EQ(hv.pmu_ops.back(), XENPMU_lvtpc_set);
	EXPECT_EQ(page->pmu.l.lapic_lvtpc, 0x10400u);
}

TEST_F(XenPmu, TheSampleSaysWhereTheInterruptCameFrom)
{
	page->pmu.r.regs.ip = 0x401000;
	page->pmu.r.regs.cs = 0x10;
	page->pmu.pmu_flags = PMU_SAMPLE_PV | PMU_SAMPLE_USER;
	while_handling([] {});
	EXPECT_EQ(pmusim.irq_ip, 0x401000u);
	EXPECT_EQ(pmusim.irq_cs & 3, 3u) << "a PV user sample runs at ring 3";
	page->pmu.pmu_flags = 0;
	page->pmu.r.regs.cpl = 0;
	page->pmu.r.regs.cs = 0x33;
	while_handling([] {});
	EXPECT_EQ(pmusim.irq_cs & 3, 0u);

	ASSERT_NE(perf_guest_cbs, nullptr);
	page->domain_id = 5;
	EXPECT_EQ(perf_guest_cbs->is_in_guest(), 0) << "only the control domain sees other domains";
	si.flags = SIF_INITDOMAIN;
	EXPECT_EQ(perf_guest_cbs->is_in_guest(), 1);
	page->domain_id = DOMID_SELF;
	EXPECT_EQ(perf_guest_cbs->is_in_guest(), 0);
	si.flags = 0;
	page->pmu.r.regs.cpl = 3;
	EXPECT_EQ(perf_guest_cbs->is_user_mode(), 1);
	EXPECT_EQ(perf_guest_cbs->get_guest_ip(), 0x401000u);

	/* A refused flush: not handled, and the handler's state is restored. */
	hv.pmu_flush_error = -EINVAL;
	EXPECT_EQ(xen_pmu_irq_handler(0, nullptr), IRQ_NONE);
	hv.pmu_flush_error = 0;
	u64 v;
	int err = 0;
	EXPECT_TRUE(pmu_msr_read(0xc0010201, &v, &err));
	EXPECT_NE(err, 0) << "outside the interrupt again";
}

/*
 * The context's array offsets are Xen's and the counter numbers the
 * caller's: an entry that would lie past the shared page is not read or
 * written there (ASan) but goes to the hardware, as outside the interrupt.
 */
TEST_F(XenPmu, EntriesPastTheSharedPageGoToTheHardware)
{
	/* The AMD counters placed so that counters 0 and 1 are the page's last 16 bytes. */
	const u32 ctxt_at = (u32)offsetof(struct xen_pmu_data, pmu.c.amd);
	page->pmu.c.amd.counters = 4096 - ctxt_at - 16;
	counters()[1] = 0x4242;
	/* The hardware's counter 2 and control 0 (family-15h addresses). */
	csim.msrs[0xc0010205] = 0x9999;
	csim.msrs[0xc0010200] = 0;
	while_handling([&] {
		u64 v = 0;
		int err = 0;
		EXPECT_TRUE(pmu_msr_read(0xc0010203, &v, &err));
		EXPECT_EQ(v, 0x4242u) << "counter 1 is still in the page";
		EXPECT_EQ(xen_read_pmc(1), 0x4242u);
		EXPECT_TRUE(pmu_msr_read(0xc0010205, &v, &err));
		EXPECT_EQ(v, 0x9999u) << "counter 2 would be past the page";
		EXPECT_EQ(xen_read_pmc(2), 0x9999u);
		EXPECT_EQ(err, 0);
		/* An offset near the top of the u32 range. */
		page->pmu.c.amd.ctrls = 0xfffffff8u;
		EXPECT_TRUE(pmu_msr_write(0xc0010200, 0x11, 0, &err));
		EXPECT_EQ(err, 0);
		EXPECT_EQ(csim.msrs[0xc0010200], 0x11u);
	});

	/* The counter-read instruction's numbers on Intel: fixed counter 0xffff, general counters 1000 and 0x3fffffff. */
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	page->pmu.c.intel.fixed_counters = 8;
	page->pmu.c.intel.arch_counters = 8;
	csim.msrs[0x309 + 0xffff] = 0x51;
	csim.msrs[0xc1 + 1000] = 0x52;
	csim.msrs[0xc1 + 0x3fffffffu] = 0x53;
	while_handling([&] {
		EXPECT_EQ(xen_read_pmc((1 << 30) | 0xffff), 0x51u);
		EXPECT_EQ(xen_read_pmc(1000), 0x52u);
		EXPECT_EQ(xen_read_pmc(0x3fffffff), 0x53u);
	});
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	for (u32 msr : { 0xc0010205u, 0xc0010200u, 0x309u + 0xffff, 0xc1u + 1000, 0xc1u + 0x3fffffffu })
		csim.msrs.erase(msr);
}

TEST(XenPmuInit, ARefusingHypervisorLeavesTheCpuWithoutAPage)
{
	reset(false);
	host_log_reset();
	hv.pmu_init_error = -ENOSYS;
	xen_pmu_init(1);
	EXPECT_EQ(hv.pmu_pages.count(1), 0u);
	EXPECT_FALSE(is_xen_pmu(1));
}

} // namespace
