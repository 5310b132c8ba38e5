/*
 * The PV guest's processor operations against the simulated hypervisor:
 * descriptor-table updates as hypercalls with the right frames and
 * read-only aliases, the IDT as Xen's trap table, MSRs through the safe
 * paths, CPUID filtered, and the APIC driver that stands in for the APIC.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "cpu_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/interface_x86.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/io_apic.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/thread_struct.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

DECLARE_PER_CPU(struct tls_descs, shadow_tls_desc);
DECLARE_PER_CPU(struct desc_ptr, idt_desc);
DECLARE_PER_CPU(unsigned long, xen_cr0_value);
extern "C" struct apic xen_pv_apic;

using namespace xensim;

namespace {

struct XenCpuOps : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		mmu = Mmu{};
		csim = CpuSim{};
		setup_p2m(4096, 0x100000);
		saved_mask = __supported_pte_mask;
		__supported_pte_mask = ~0ULL;
	}
	void TearDown() override
	{
		__supported_pte_mask = saved_mask;
		platform_hook = nullptr;
		EXPECT_EQ(preempt_count(), 0);
	}
	/* The calls of one hypercall number that reached the hypervisor. */
	std::vector<Call> calls_of(unsigned long op) const
	{
		std::vector<Call> out;
		for (const Call &c : mmu.calls)
			if (c.op == op)
				out.push_back(c);
		return out;
	}
	pteval_t saved_mask;
};

TEST_F(XenCpuOps, MsrWritesGoToXenOrThroughTheSafePath)
{
	csim.msrs[0x10] = 0;
	const struct {
		const char *what;
		u32 msr, low, high;
		long segbase_result;
		int result;
		int segbase_reg;	/* -1: no set_segment_base */
		unsigned long segbase;
		bool reaches_processor;
	} table[] = {
		{ "SYSENTER_CS is Xen's", 0x174, 1, 0, 0, 0, -1, 0, false },
		{ "LSTAR is Xen's", 0xc0000082, 1, 2, 0, 0, -1, 0, false },
		{ "FS base", 0xc0000100, 0x1000, 0x7f, 0, 0, SEGBASE_FS, 0x7f00001000, false },
		{ "GS base is the kernel's", 0xc0000101, 0x2000, 0, 0, 0, SEGBASE_GS_KERNEL, 0x2000, false },
		{ "kernel GS base is the user's", 0xc0000102, 0x3000, 0, 0, 0, SEGBASE_GS_USER, 0x3000, false },
		{ "refused segment base", 0xc0000100, 0x1000, 0, -22, -EIO, SEGBASE_FS, 0x1000, false },
		{ "ordinary MSR", 0x10, 5, 0, 0, 0, -1, 0, true },
		{ "MSR that faults", 0x9999, 5, 0, 0, -EIO, -1, 0, true },
	};
	for (const auto &row : table) {
		mmu.calls.clear();
		csim.msr_writes.clear();
		mmu.result[__HYPERVISOR_set_segment_base] = row.segbase_result;
		EXPECT_EQ(xen_write_msr_safe(row.msr, row.low, row.high), row.result) << row.what;
		auto seg = calls_of(__HYPERVISOR_set_segment_base);
		if (row.segbase_reg < 0) {
			EXPECT_TRUE(seg.empty()) << row.what;
		} else {
			ASSERT_EQ(seg.size(), 1u) << row.what;
			EXPECT_EQ(seg[0].args[0], (unsigned long)row.segbase_reg) << row.what;
			EXPECT_EQ(seg[0].args[1], row.segbase) << row.what;
		}
		EXPECT_EQ(csim.msr_writes.size(), row.reaches_processor ? 1u : 0u) << row.what;
	}
}

} // namespace
