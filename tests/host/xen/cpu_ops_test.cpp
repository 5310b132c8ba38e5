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
#include <varno/xen/page.h>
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
#include <asm/fixmap.h>
#include <asm/cpufeature.h>
#include <asm/tlbflush.h>
#include <asm/setup.h>
#include <varno/sched.h>
#include <varno/thread_info.h>
#include <varno/mm_space.h>
#include <varno/xen/grant_table.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "../../../arch/x86/xen/multicalls.h"
#include "host_unprefix.h"

DECLARE_PER_CPU(struct tls_descs, shadow_tls_desc);
DECLARE_PER_CPU(struct desc_ptr, idt_desc);
DECLARE_PER_CPU(unsigned long, xen_cr0_value);
extern "C" struct apic xen_pv_apic;
extern "C" struct shared_info *shared_info_page;

using namespace xensim;

namespace {

struct XenCpuOps : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		mmu = Mmu{};
		csim = CpuSim{};
		setup_p2m(16384, 0x100000);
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

TEST_F(XenCpuOps, MsrReadsHideX2apicUnlessCpuidShowsIt)
{
	csim.msrs[MSR_IA32_APICBASE] = 0xfee00d00;	/* enabled, x2APIC mode, BSP */
	pv_cpu_ops.cpuid = xen_cpuid;
	int err = 1;
	EXPECT_EQ(xen_read_msr_safe(MSR_IA32_APICBASE, &err), 0xfee00900u);
	EXPECT_EQ(err, 0);
	/* The x2APIC bit stays when Xen's CPUID shows x2APIC. */
	csim.cpuid[1].cx = 1u << 21;
	EXPECT_EQ(xen_read_msr_safe(MSR_IA32_APICBASE, &err), 0xfee00d00u);
	/* A faulting read is an error, not an oops. */
	EXPECT_EQ(xen_read_msr_safe(0x4321, &err), 0u);
	EXPECT_EQ(err, -EIO);
	pv_cpu_ops.cpuid = nullptr;
}

TEST_F(XenCpuOps, CpuidIsFilteredAndTheMwaitLeafNeverExecutes)
{
	cpuid_leaf1_ecx_mask = ~(1u << 21);
	cpuid_leaf1_ecx_set_mask = 1u << 3;
	cpuid_leaf1_edx_mask = ~(1u << 12);
	cpuid_leaf5_ecx_val = 0;
	cpuid_leaf5_edx_val = 0;
	for (u32 leaf : { 1u, 5u, 6u, 0xbu, 7u })
		csim.cpuid[leaf] = { 0x11, ~0u, ~0u, ~0u };
	const struct {
		u32 leaf;
		u32 ax, bx, cx, dx;
	} table[] = {
		{ 1, 0x11, ~0u, ~(1u << 21), ~(1u << 12) },
		{ 5, 0, 0, 0, 0 },
		{ 6, 0x11, ~0u, ~1u, ~0u },
		{ 0xb, 0x11, 0, ~0u, ~0u },
		{ 7, 0x11, ~0u, ~0u, ~0u },
	};
	for (const auto &row : table) {
		u32 ax = row.leaf, bx = 0, cx = 0, dx = 0;
		xen_cpuid(&ax, &bx, &cx, &dx);
		EXPECT_EQ(ax, row.ax) << row.leaf;
		EXPECT_EQ(bx, row.bx) << row.leaf;
		EXPECT_EQ(cx, row.cx) << row.leaf;
		EXPECT_EQ(dx, row.dx) << row.leaf;
	}
	EXPECT_EQ(csim.emulated_cpuids, (std::vector<uint32_t>{ 1, 6, 0xb, 7 }));
	EXPECT_TRUE(csim.raw_cpuids.empty());
	cpuid_leaf1_ecx_mask = cpuid_leaf1_edx_mask = ~0u;
	cpuid_leaf1_ecx_set_mask = 0;
}

TEST_F(XenCpuOps, StartUpMasksAndTheMwaitProbe)
{
	static struct start_info si;
	struct start_info *saved = xen_start_info;
	const struct {
		const char *what;
		bool dom0;
		long version;
		u32 leaf1_ecx;		/* what Xen's CPUID shows */
		u32 raw_leaf1_ecx;	/* the processor's */
		long pminfo_result;
		u32 pdc_back;		/* the third PDC word as Xen leaves it */
		u32 edx_mask, ecx_mask, set_mask, leaf5_cx;
		bool asked;		/* the PDC platform call was made */
	} table[] = {
		{ "unprivileged guest", false, (4L << 16) | 13, 0x0c000000, 0x88, 0, 0x300,
		  0xdfbfefff, ~((1u << 17) | (1u << 21)), 0, 0, false },
		{ "no XSAVE with OSXSAVE: both hidden", false, (4L << 16) | 13, 1u << 26, 0x88, 0, 0x300,
		  0xdfbfefff, ~((1u << 17) | (1u << 21) | (1u << 26) | (1u << 27)), 0, 0, false },
		{ "initial domain, Xen allows C2/C3", true, (4L << 16) | 13, 0x0c000000, 0x88, 0, 0x300,
		  0xdfffefff, ~((1u << 17) | (1u << 21)), 8, 0x5a, true },
		{ "initial domain, Xen allows neither", true, (4L << 16) | 13, 0x0c000000, 0x88, 0, 0x0b,
		  0xdfffefff, ~((1u << 17) | (1u << 21)), 8, 0, true },
		{ "initial domain, the PDC call fails: MWAIT still shown", true, (4L << 16) | 13, 0x0c000000, 0x88,
		  -38, 0x300, 0xdfffefff, ~((1u << 17) | (1u << 21)), 8, 0, true },
		{ "initial domain on Xen 4.1", true, (4L << 16) | 1, 0x0c000000, 0x88, 0, 0x300,
		  0xdfffefff, ~((1u << 17) | (1u << 21)), 0, 0, false },
		{ "processor without EST", true, (4L << 16) | 13, 0x0c000000, 0x08, 0, 0x300,
		  0xdfffefff, ~((1u << 17) | (1u << 21)), 0, 0, false },
	};
	for (const auto &row : table) {
		csim = CpuSim{};
		si = {};
		si.flags = row.dom0 ? (u32)SIF_INITDOMAIN : 0;
		xen_start_info = &si;
		hv.version = row.version;
		cpuid_leaf1_edx_mask = cpuid_leaf1_ecx_mask = ~0u;
		cpuid_leaf1_ecx_set_mask = cpuid_leaf5_ecx_val = cpuid_leaf5_edx_val = 0;
		csim.cpuid[1].cx = row.leaf1_ecx;
		csim.raw_cpuid[1].cx = row.raw_leaf1_ecx;
		csim.raw_cpuid[5] = { 0x40, 0x40, 0x5a, 0x1120 };
		bool asked = false;
		platform_hook = [&](struct xen_platform_op *op, long *rc) {
			if (op->cmd != XENPF_set_processor_pminfo)
				return false;
			asked = true;
			auto *pm = reinterpret_cast<struct xenpf_set_processor_pminfo *>(op->u.pad);
			EXPECT_EQ(pm->id, ~0u) << row.what;
			EXPECT_EQ(pm->type, XEN_PM_PDC) << row.what;
			EXPECT_EQ(pm->pdc[0], 1u) << row.what;
			EXPECT_EQ(pm->pdc[1], 1u) << row.what;
			EXPECT_EQ(pm->pdc[2], 0xb3bu) << row.what;
			pm->pdc[2] = row.pdc_back;
			*rc = row.pminfo_result;
			return true;
		};
		pv_cpu_ops.cpuid = xen_cpuid;
		xen_init_cpuid_mask();
		EXPECT_EQ(cpuid_leaf1_edx_mask, row.edx_mask) << row.what;
		EXPECT_EQ(cpuid_leaf1_ecx_mask, row.ecx_mask) << row.what;
		EXPECT_EQ(cpuid_leaf1_ecx_set_mask, row.set_mask) << row.what;
		EXPECT_EQ(cpuid_leaf5_ecx_val, row.leaf5_cx) << row.what;
		EXPECT_EQ(asked, row.asked) << row.what;
	}
	xen_start_info = saved;
	pv_cpu_ops.cpuid = nullptr;
	cpuid_leaf1_edx_mask = cpuid_leaf1_ecx_mask = ~0u;
	cpuid_leaf1_ecx_set_mask = cpuid_leaf5_ecx_val = cpuid_leaf5_edx_val = 0;
}

/* A kernel mapping outside the direct map (as vmalloc'ed tables are) of a guest page. */
unsigned long map_outside(unsigned long va, void *page)
{
	unsigned long mfn = pfn_to_mfn(__pa(page) >> PAGE_SHIFT);
	mmu.kernel_ptes[va] = (mfn << PAGE_SHIFT) | 0x63;
	/* Not readable from the host: the probe's read takes the "fault". */
	mmu.faulting.insert(reinterpret_cast<const void *>(va));
	return mfn;
}

TEST_F(XenCpuOps, DescriptorWritesBecomeHypercalls)
{
	unsigned long pfn;
	auto *table = static_cast<struct desc_struct *>(guest_page(&pfn));
	const u64 desc = 0x00cf9b000000ffffULL;
	const u64 page_ma = (u64)pfn_to_mfn(pfn) << PAGE_SHIFT;
	const struct {
		const char *what;
		bool ldt;	/* write_ldt_entry, else write_gdt_entry with type */
		int type, entry;
		bool issued;
	} rows[] = {
		{ "code segment", false, 0, 2, true },
		{ "TLS entry", false, 0, 13, true },
		{ "LDT descriptor is Xen's", false, 2, 10, false },
		{ "TSS descriptor is Xen's", false, 9, 8, false },
		{ "LDT entry", true, 0, 5, true },
	};
	for (const auto &row : rows) {
		mmu.calls.clear();
		if (row.ldt)
			xen_write_ldt_entry(table, row.entry, &desc);
		else
			xen_write_gdt_entry(table, row.entry, &desc, row.type);
		auto upd = calls_of(__HYPERVISOR_update_descriptor);
		ASSERT_EQ(upd.size(), row.issued ? 1u : 0u) << row.what;
		if (row.issued) {
			EXPECT_EQ(upd[0].args[0], page_ma + 8 * (unsigned long)row.entry) << row.what;
			EXPECT_EQ(upd[0].args[1], desc) << row.what;
			EXPECT_FALSE(upd[0].batched) << row.what;
		}
		EXPECT_EQ(table[row.entry].raw, 0u) << row.what << ": Xen writes the table, not the guest";
	}
	/* Xen refusing a descriptor is fatal: the guest cannot go on without it. */
	mmu.result[__HYPERVISOR_update_descriptor] = -22;
	EXPECT_DEATH(xen_write_gdt_entry(table, 2, &desc, 0), "BUG");
}

TEST_F(XenCpuOps, GdtLoadsFromMachineFramesMadeReadOnly)
{
	unsigned long pfn;
	void *page = guest_page(&pfn);
	const unsigned long va = 0xffffc90000010000UL;
	unsigned long mfn = map_outside(va, page);

	struct desc_ptr dtr = { GDT_ENTRIES * 8 - 1, va };
	xen_load_gdt(&dtr);
	auto gdt = calls_of(__HYPERVISOR_set_gdt);
	ASSERT_EQ(gdt.size(), 1u);
	EXPECT_EQ(gdt[0].args[1], (unsigned long)GDT_ENTRIES);
	EXPECT_EQ(gdt[0].frames, std::vector<unsigned long>{ mfn });
	/* Both the mapping used and the direct-map alias lose write access. */
	ASSERT_EQ(mmu.va_updates.size(), 2u);
	EXPECT_EQ(mmu.va_updates[0].first, va);
	EXPECT_EQ(mmu.va_updates[0].second, (mfn << PAGE_SHIFT) | 0x61);
	EXPECT_EQ(mmu.va_updates[1].first, (unsigned long)page);
	EXPECT_EQ(mmu.va_updates[1].second & (PTE_PFN_MASK | _PAGE_RW), mfn << PAGE_SHIFT);

	/* An unaligned table, a table with no mapping, and a refusal are fatal. */
	struct desc_ptr unaligned = { 127, va + 8 };
	EXPECT_DEATH(xen_load_gdt(&unaligned), "BUG");
	struct desc_ptr unmapped = { 127, 0xffffc90000020000UL };
	EXPECT_DEATH(xen_load_gdt(&unmapped), "BUG");
	mmu.result[__HYPERVISOR_set_gdt] = -22;
	EXPECT_DEATH(xen_load_gdt(&dtr), "BUG");
}

TEST_F(XenCpuOps, LdtPagesAreAliasedReadOnlyWhileInUse)
{
	unsigned long pfn0, pfn1;
	void *p0 = guest_page(&pfn0);
	void *p1 = guest_page(&pfn1);
	const unsigned long va = 0xffffc90000040000UL;
	unsigned long m0 = map_outside(va, p0), m1 = map_outside(va + PAGE_SIZE, p1);
	auto *ldt = reinterpret_cast<struct desc_struct *>(va);

	const struct {
		const char *what;
		void (*op)(struct desc_struct *, unsigned);
		u64 prot;
	} rows[] = {
		{ "allocation", xen_alloc_ldt, 0x8000000000000161ULL },
		{ "release", xen_free_ldt, 0x8000000000000163ULL },
	};
	for (const auto &row : rows) {
		mmu.va_updates.clear();
		row.op(ldt, 1024);	/* two pages of 512 entries */
		const std::vector<std::pair<unsigned long, uint64_t>> want = {
			{ va, (m0 << PAGE_SHIFT) | row.prot },
			{ (unsigned long)p0, (m0 << PAGE_SHIFT) | row.prot },
			{ va + PAGE_SIZE, (m1 << PAGE_SHIFT) | row.prot },
			{ (unsigned long)p1, (m1 << PAGE_SHIFT) | row.prot },
		};
		EXPECT_EQ(mmu.va_updates, want) << row.what;
	}
	/* The entry keeps only the supported bits (here: no global pages). */
	mmu.va_updates.clear();
	__supported_pte_mask = ~(pteval_t)_PAGE_GLOBAL;
	xen_alloc_ldt(ldt, 1);
	ASSERT_EQ(mmu.va_updates.size(), 2u);
	EXPECT_EQ(mmu.va_updates[0].second, (m0 << PAGE_SHIFT) | 0x8000000000000061ULL);

	/* Loading it is one batched MMU extension for this domain. */
	mmu.calls.clear();
	preempt_disable();
	xen_set_ldt(ldt, 1024);
	preempt_enable();
	auto ext = calls_of(__HYPERVISOR_mmuext_op);
	ASSERT_EQ(ext.size(), 1u);
	EXPECT_EQ(ext[0].exts, (std::vector<std::pair<unsigned int, unsigned long>>{ { MMUEXT_SET_LDT, va } }));
	EXPECT_EQ(ext[0].args[3], (unsigned long)DOMID_SELF);
}

TEST_F(XenCpuOps, TlsUpdatesOnlyWhatChanged)
{
	/* The CPU's GDT is not in the direct map here: give it a frame. */
	unsigned long pfn;
	void *frame = guest_page(&pfn);
	unsigned long gdt_va = (unsigned long)&per_cpu(gdt_page, 0);
	unsigned long mfn = pfn_to_mfn(__pa(frame) >> PAGE_SHIFT);
	mmu.kernel_ptes[gdt_va] = (mfn << PAGE_SHIFT) | 0x63;
	per_cpu(shadow_tls_desc, 0) = {};

	struct thread_struct t = {};
	t.tls_array[0].raw = 0x1111;
	t.tls_array[1].raw = 0x2222;
	t.tls_array[2].raw = 0x3333;
	const struct {
		const char *what;
		unsigned int index;	/* entry changed before the load (3: none) */
		std::vector<unsigned int> updated;
	} rows[] = {
		{ "first load", 3, { 0, 1, 2 } },
		{ "same descriptors again", 3, {} },
		{ "one changed", 1, { 1 } },
	};
	for (const auto &row : rows) {
		if (row.index < 3)
			t.tls_array[row.index].raw += 0x10000;
		mmu.calls.clear();
		unsigned int multicalls = mmu.multicalls;
		preempt_disable();
		xen_load_tls(&t, 0);
		preempt_enable();
		auto upd = calls_of(__HYPERVISOR_update_descriptor);
		ASSERT_EQ(upd.size(), row.updated.size()) << row.what;
		for (size_t i = 0; i < upd.size(); i++) {
			unsigned int e = row.updated[i];
			EXPECT_EQ(upd[i].args[0], (mfn << PAGE_SHIFT) + 8 * (GDT_ENTRY_TLS_MIN + e)) << row.what;
			EXPECT_EQ(upd[i].args[1], t.tls_array[e].raw) << row.what;
		}
		/* Several changes of one load go in one trap. */
		EXPECT_EQ(mmu.multicalls - multicalls, row.updated.size() > 1 ? 1u : 0u) << row.what;
	}

	/* Inside a context switch: FS let go first, and the updates wait for the switch's end. */
	t.tls_array[0].raw = 0x4444;
	t.tls_array[2].raw = 0x5555;
	mmu.calls.clear();
	mmu.lazy_mode = PARAVIRT_LAZY_CPU;
	preempt_disable();
	xen_load_tls(&t, 0);
	EXPECT_EQ(csim.fs_nulls, 1u);
	EXPECT_TRUE(mmu.calls.empty());
	mmu.lazy_mode = PARAVIRT_LAZY_NONE;
	xen_mc_flush();
	preempt_enable();
	auto later = calls_of(__HYPERVISOR_update_descriptor);
	ASSERT_EQ(later.size(), 2u);
	EXPECT_TRUE(later[0].batched);
	EXPECT_EQ(later[1].args[1], 0x5555u);
	mmu.kernel_ptes.erase(gdt_va);
}

/* The batch entries a tracer attached to xen_mc_entry sees: op, argument count, the arguments. */
struct TracedEntry {
	unsigned long op;
	unsigned int nargs;
	unsigned long arg0, arg1;
	bool operator==(const TracedEntry &o) const
	{
		return op == o.op && nargs == o.nargs && arg0 == o.arg0 && arg1 == o.arg1;
	}
};
std::vector<TracedEntry> traced_entries;

/*
 * The processor operations that queue a batch entry of their own (CR0's TS
 * bit, the kernel stack, the TLS descriptors) announce it once its op and
 * arguments are written, as the page-table operations do.
 */
TEST_F(XenCpuOps, CpuBatchEntriesAreTraced)
{
	static void (*const on_entry)(void *, struct multicall_entry *, unsigned int) =
		[](void *, struct multicall_entry *mc, unsigned int nargs) {
			traced_entries.push_back({ mc->op, nargs, mc->args[0], nargs > 1 ? mc->args[1] : 0 });
		};
	static struct tracepoint_func entry_probe[2] = { { (void *)on_entry, nullptr, 10 }, {} };
	__tracepoint_xen_mc_entry.funcs = entry_probe;
	static_key_slow_inc(&__tracepoint_xen_mc_entry.key);
	traced_entries.clear();

	/* A TLS load of one changed descriptor, into a GDT given a frame of its own. */
	unsigned long pfn;
	void *frame = guest_page(&pfn);
	unsigned long gdt_va = (unsigned long)&per_cpu(gdt_page, 0);
	unsigned long mfn = pfn_to_mfn(__pa(frame) >> PAGE_SHIFT);
	mmu.kernel_ptes[gdt_va] = (mfn << PAGE_SHIFT) | 0x63;
	per_cpu(shadow_tls_desc, 0) = {};
	struct thread_struct t = {};
	t.tls_array[1].raw = 0x2222;
	t.sp0 = 0xffff888000123000UL;
	struct tss_struct *tss = new struct tss_struct();
	per_cpu(xen_cr0_value, 0) = 0x80050033;
	xen_fill_cpu_ops();

	preempt_disable();
	xen_write_cr0(0x8005003b);
	xen_cpu_ops.clts();
	xen_load_sp0(tss, &t);
	xen_load_tls(&t, 0);
	preempt_enable();

	static_key_slow_dec(&__tracepoint_xen_mc_entry.key);
	__tracepoint_xen_mc_entry.funcs = nullptr;
	delete tss;
	mmu.kernel_ptes.erase(gdt_va);
	const std::vector<TracedEntry> want = {
		{ __HYPERVISOR_fpu_taskswitch, 1, 1, 0 },
		{ __HYPERVISOR_fpu_taskswitch, 1, 0, 0 },
		{ __HYPERVISOR_stack_switch, 2, (unsigned long)__KERNEL_DS, t.sp0 },
		{ __HYPERVISOR_update_descriptor, 2, (mfn << PAGE_SHIFT) + 8 * (GDT_ENTRY_TLS_MIN + 1), 0x2222 },
	};
	EXPECT_EQ(traced_entries, want);
}

/*
 * A context switch: the outgoing task's page-table batch goes first, the
 * stack, TLS and CR0 changes of the switch reach Xen in one multicall at
 * its end, and the task batches page tables again when it runs next.
 */
TEST_F(XenCpuOps, AContextSwitchSendsItsChangesInOneTrap)
{
	unsigned long pfn;
	void *frame = guest_page(&pfn);
	unsigned long gdt_va = (unsigned long)&per_cpu(gdt_page, 0);
	mmu.kernel_ptes[gdt_va] = (pfn_to_mfn(__pa(frame) >> PAGE_SHIFT) << PAGE_SHIFT) | 0x63;
	per_cpu(shadow_tls_desc, 0) = {};
	pv_cpu_ops = {};
	xen_fill_cpu_ops();
	const auto saved_lazy = pv_mmu_ops.lazy_mode;
	pv_mmu_ops.lazy_mode.enter = paravirt_enter_lazy_mmu;
	pv_mmu_ops.lazy_mode.leave = xen_leave_lazy_mmu;
	struct task_struct *prev = new struct task_struct();
	struct tss_struct *tss = new struct tss_struct();
	struct thread_struct next = {};
	next.sp0 = 0xffff888000456000UL;
	next.tls_array[0].raw = 0x1111;
	next.tls_array[1].raw = 0x2222;

	preempt_disable();
	mmu.calls.clear();
	pv_mmu_ops.lazy_mode.enter();
	struct mmu_update u = { 0x1000, 0x11 };
	xen_mc_batch();
	xen_extend_mmu_update(&u);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	EXPECT_TRUE(mmu.calls.empty());

	xen_cpu_ops.start_context_switch(prev);
	EXPECT_EQ(calls_of(__HYPERVISOR_mmu_update).size(), 1u) << "the page-table batch went before the switch";
	EXPECT_EQ(mmu.lazy_mode, PARAVIRT_LAZY_CPU);
	mmu.calls.clear();
	const unsigned int multicalls = mmu.multicalls;
	xen_cpu_ops.load_sp0(tss, &next);
	xen_cpu_ops.load_tls(&next, 0);
	xen_cpu_ops.clts();
	EXPECT_TRUE(mmu.calls.empty()) << "nothing reaches Xen inside the switch";

	xen_cpu_ops.end_context_switch(prev);
	EXPECT_EQ(mmu.multicalls - multicalls, 1u);
	EXPECT_EQ(mmu.calls.size(), 4u);
	for (const auto &c : mmu.calls)
		EXPECT_TRUE(c.batched);
	EXPECT_EQ(calls_of(__HYPERVISOR_stack_switch).size(), 1u);
	EXPECT_EQ(calls_of(__HYPERVISOR_update_descriptor).size(), 2u) << "the two TLS entries that changed";
	EXPECT_EQ(calls_of(__HYPERVISOR_fpu_taskswitch).size(), 1u);
	EXPECT_EQ(mmu.lazy_mode, PARAVIRT_LAZY_MMU) << "the task batches page tables again";
	EXPECT_FALSE(test_ti_thread_flag(task_thread_info(prev), TIF_LAZY_MMU_UPDATES));
	pv_mmu_ops.lazy_mode.leave();

	/* A task that was not batching comes back to no batch at all. */
	xen_cpu_ops.start_context_switch(prev);
	xen_cpu_ops.end_context_switch(prev);
	EXPECT_EQ(mmu.lazy_mode, PARAVIRT_LAZY_NONE);
	preempt_enable();
	pv_mmu_ops.lazy_mode = saved_lazy;
	delete tss;
	delete prev;
	mmu.kernel_ptes.erase(gdt_va);
}

/* A 256-gate IDT. */
struct Idt {
	alignas(16) struct gate_desc gates[256] = {};
	struct desc_ptr ptr() const { return { (u16)(sizeof(gates) - 1), (unsigned long)gates }; }
	void set(int v, void (*fn)(void), u8 type, u8 dpl, u8 ist)
	{
		gates[v] = make_gate((unsigned long)fn, type, dpl, ist, __KERNEL_CS);
	}
};

void plain_handler(void) {}
void other_ist_handler(void) {}

TEST_F(XenCpuOps, TheIdtBecomesXensTrapTable)
{
	static Idt idt;
	idt = Idt{};
	idt.set(0, plain_handler, GATE_INTERRUPT, 0, 0);
	idt.set(1, debug, GATE_INTERRUPT, 0, 3);
	idt.set(2, nmi, GATE_INTERRUPT, 0, 2);
	idt.set(3, int3, GATE_INTERRUPT, 3, 3);
	idt.set(4, plain_handler, GATE_TRAP, 3, 0);
	idt.set(8, double_fault, GATE_INTERRUPT, 0, 1);
	idt.set(12, stack_segment, GATE_INTERRUPT, 0, 0);
	idt.set(18, machine_check, GATE_INTERRUPT, 0, 4);
	idt.set(20, other_ist_handler, GATE_INTERRUPT, 0, 5);
	idt.set(0x80, plain_handler, GATE_TRAP, 3, 0);
	idt.gates[0x81] = make_gate((unsigned long)plain_handler, 0xc, 0, 0, __KERNEL_CS);	/* a call gate */

	using T = Call::Trap;
	const std::vector<std::pair<uint8_t, std::pair<uint8_t, unsigned long>>> want = {
		{ 0, { 4, (unsigned long)plain_handler } },
		{ 1, { 4, (unsigned long)xen_debug } },
		{ 2, { 4, (unsigned long)nmi } },
		{ 3, { 7, (unsigned long)xen_int3 } },
		{ 4, { 3, (unsigned long)plain_handler } },
		{ 12, { 4, (unsigned long)xen_stack_segment } },
		{ 18, { 4, (unsigned long)machine_check } },
		{ 0x80, { 3, (unsigned long)plain_handler } },
	};
	struct desc_ptr d = idt.ptr();
	xen_load_idt(&d);
	auto set = calls_of(__HYPERVISOR_set_trap_table);
	ASSERT_EQ(set.size(), 1u);
	std::vector<std::pair<uint8_t, std::pair<uint8_t, unsigned long>>> got;
	for (const T &t : set[0].traps) {
		got.push_back({ t.vector, { t.flags, t.address } });
		EXPECT_EQ(t.cs, __KERNEL_CS) << (int)t.vector;
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(per_cpu(idt_desc, 0).address, d.address);
	/* The gate that wanted an interrupt stack of its own is reported. */
	EXPECT_EQ(host_log_texts().size(), 1u);

	/* A new vCPU gets the same conversion of the loaded IDT. */
	static struct trap_info copy[257];
	xen_copy_trap_info(copy);
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(copy[i].address, want[i].second.second) << i;
	EXPECT_EQ(copy[want.size()].address, 0u);

	/* One gate rewritten in the loaded table: a one-entry list; outside it: none. */
	mmu.calls.clear();
	struct gate_desc g = make_gate((unsigned long)other_ist_handler, GATE_INTERRUPT, 0, 0, __KERNEL_CS);
	xen_write_idt_entry(idt.gates, 0x40, &g);
	auto one = calls_of(__HYPERVISOR_set_trap_table);
	ASSERT_EQ(one.size(), 1u);
	ASSERT_EQ(one[0].traps.size(), 1u);
	EXPECT_EQ(one[0].traps[0].vector, 0x40);
	EXPECT_EQ(one[0].traps[0].address, (unsigned long)other_ist_handler);
	EXPECT_EQ(gate_offset(&idt.gates[0x40]), (unsigned long)other_ist_handler);
	static Idt elsewhere;
	mmu.calls.clear();
	xen_write_idt_entry(elsewhere.gates, 0x40, &g);
	EXPECT_TRUE(calls_of(__HYPERVISOR_set_trap_table).empty());
	EXPECT_EQ(gate_offset(&elsewhere.gates[0x40]), (unsigned long)other_ist_handler);
	/* A double fault rewritten is still Xen's: nothing to tell it. */
	mmu.calls.clear();
	struct gate_desc df = make_gate((unsigned long)double_fault, GATE_INTERRUPT, 0, 1, __KERNEL_CS);
	xen_write_idt_entry(idt.gates, 8, &df);
	EXPECT_TRUE(calls_of(__HYPERVISOR_set_trap_table).empty());

	/* More than 256 gates is a table Xen has no room for. */
	struct desc_ptr big = { (u16)(257 * 16 - 1), d.address };
	EXPECT_DEATH(xen_load_idt(&big), "BUG");
	per_cpu(idt_desc, 0) = {};
}

TEST_F(XenCpuOps, ControlRegistersStackAndIoPrivilege)
{
	/* CR0: read once from the processor, then the cached value; TS through Xen. */
	per_cpu(xen_cr0_value, 0) = 0;
	EXPECT_EQ(xen_read_cr0(), 0x80050033u);
	EXPECT_EQ(xen_read_cr0(), 0x80050033u);
	EXPECT_EQ(csim.cr0_reads, 1u);
	preempt_disable();
	xen_write_cr0(0x8005003b);
	preempt_enable();
	EXPECT_EQ(xen_read_cr0(), 0x8005003bu);
	auto fpu = calls_of(__HYPERVISOR_fpu_taskswitch);
	ASSERT_EQ(fpu.size(), 1u);
	EXPECT_EQ(fpu[0].args[0], 1u);

	/* The table a PV guest installs, and the slots only reachable through it. */
	pv_cpu_ops = {};
	xen_fill_cpu_ops();
	EXPECT_EQ(xen_cpu_ops.read_cr0, &xen_read_cr0);
	EXPECT_EQ(xen_cpu_ops.load_gdt, &xen_load_gdt);
	EXPECT_EQ(xen_cpu_ops.load_idt, &xen_load_idt);
	EXPECT_EQ(xen_cpu_ops.write_idt_entry, &xen_write_idt_entry);
	EXPECT_EQ(xen_cpu_ops.alloc_ldt, &xen_alloc_ldt);
	EXPECT_EQ(xen_cpu_ops.load_tls, &xen_load_tls);
	EXPECT_EQ(xen_cpu_ops.load_sp0, &xen_load_sp0);
	EXPECT_EQ(xen_cpu_ops.cpuid, &xen_cpuid);
	EXPECT_EQ(xen_cpu_ops.read_msr_safe, &xen_read_msr_safe);
	EXPECT_EQ(xen_cpu_ops.write_msr_safe, &xen_write_msr_safe);
	EXPECT_EQ(xen_cpu_ops.set_iopl_mask, &xen_set_iopl_mask);
	/* CR4: large, global and user-counter pages are Xen's. */
	xen_cpu_ops.write_cr4(0x6f0);
	EXPECT_EQ(csim.cr4_writes, std::vector<unsigned long>{ 0x660 });
	EXPECT_EQ(xen_cpu_ops.read_cr8(), 0u);
	EXPECT_EQ(xen_cpu_ops.store_tr(), 0u);
	xen_cpu_ops.write_cr8(0);
	EXPECT_DEATH(xen_cpu_ops.write_cr8(1), "BUG");
	/* Clearing TS is one batched call too. */
	mmu.calls.clear();
	preempt_disable();
	xen_cpu_ops.clts();
	preempt_enable();
	fpu = calls_of(__HYPERVISOR_fpu_taskswitch);
	ASSERT_EQ(fpu.size(), 1u);
	EXPECT_EQ(fpu[0].args[0], 0u);
	/* A hardware MSR read that faults reports it, through the table's plain read too. */
	EXPECT_EQ(xen_cpu_ops.read_msr(0x4321), 0u);
	/* The kernel stack pointer: one batched stack switch, and the TSS copy. */
	mmu.calls.clear();
	struct tss_struct *tss = new struct tss_struct();
	struct thread_struct *t = new struct thread_struct();
	t->sp0 = 0xffff888000123000UL;
	preempt_disable();
	xen_load_sp0(tss, t);
	preempt_enable();
	auto sw = calls_of(__HYPERVISOR_stack_switch);
	ASSERT_EQ(sw.size(), 1u);
	EXPECT_EQ(sw[0].args[0], (unsigned long)__KERNEL_DS);
	EXPECT_EQ(sw[0].args[1], t->sp0);
	EXPECT_EQ(tss->x86_tss.sp0, t->sp0);
	delete tss;
	delete t;

	/* I/O privilege: from the flags' IOPL field, never below 1. */
	const struct { unsigned mask; uint32_t iopl; } iopl[] = {
		{ 0, 1 }, { 0x1000, 1 }, { 0x2000, 2 }, { 0x3000, 3 },
	};
	for (const auto &row : iopl) {
		mmu.physdev.clear();
		xen_set_iopl_mask(row.mask);
		EXPECT_EQ(mmu.physdev, (std::vector<std::pair<int, uint32_t>>{ { PHYSDEVOP_set_iopl, row.iopl } }))
			<< std::hex << row.mask;
	}
	/* The segment selector of the user GS; a refusal is fatal. */
	mmu.calls.clear();
	xen_load_gs_index(0x2b);
	auto gs = calls_of(__HYPERVISOR_set_segment_base);
	ASSERT_EQ(gs.size(), 1u);
	EXPECT_EQ(gs[0].args[0], (unsigned long)SEGBASE_GS_USER_SEL);
	EXPECT_EQ(gs[0].args[1], 0x2bu);
	mmu.result[__HYPERVISOR_set_segment_base] = -1;
	EXPECT_DEATH(xen_load_gs_index(0x2b), "BUG");
}

TEST_F(XenCpuOps, NmiReasonFromTheSharedPage)
{
	const struct { unsigned long reason; unsigned char want; } table[] = {
		{ 0, 0 }, { 1, 0x40 }, { 2, 0x80 }, { 3, 0xc0 }, { 4, 0 },
	};
	for (const auto &row : table) {
		HYPERVISOR_shared_info->arch.nmi_reason = row.reason;
		EXPECT_EQ(xen_get_nmi_reason(), row.want) << row.reason;
	}
	HYPERVISOR_shared_info->arch.nmi_reason = 0;
}

TEST_F(XenCpuOps, BootGdtSwitchGoesThroughXen)
{
	/* The boot variants map the image's GDT read-only and hand over its frame. */
	pv_cpu_ops = {};
	xen_setup_gdt(0);
	auto gdt = calls_of(__HYPERVISOR_set_gdt);
	ASSERT_EQ(gdt.size(), 1u);
	EXPECT_EQ(gdt[0].args[1], (unsigned long)GDT_ENTRIES);
	ASSERT_EQ(mmu.va_updates.size(), 1u);
	EXPECT_EQ(mmu.va_updates[0].first, (unsigned long)&per_cpu(gdt_page, 0));
	EXPECT_EQ(mmu.va_updates[0].second & _PAGE_RW, 0u);
	/* GS base: this CPU's per-CPU offset, as the kernel's GS base. */
	auto gs = calls_of(__HYPERVISOR_set_segment_base);
	ASSERT_EQ(gs.size(), 1u);
	EXPECT_EQ(gs[0].args[0], (unsigned long)SEGBASE_GS_KERNEL);
	EXPECT_EQ(gs[0].args[1], 0x10000u);
	/* Afterwards the table holds the ordinary Xen operations. */
	EXPECT_EQ(pv_cpu_ops.load_gdt, &xen_load_gdt);
	EXPECT_EQ(pv_cpu_ops.write_gdt_entry, &xen_write_gdt_entry);
	EXPECT_TRUE(csim.calls.empty());

	/* PVH: a real GDT, loaded natively. */
	mmu.calls.clear();
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	xen_setup_gdt(2);
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	EXPECT_TRUE(calls_of(__HYPERVISOR_set_gdt).empty());
	EXPECT_EQ(csim.calls, (std::vector<std::string>{ "load_percpu_segment 2", "switch_to_new_gdt 2",
							 "reload segments" }));
	pv_cpu_ops = {};
}

TEST_F(XenCpuOps, ApicRegistersAndIoApicReads)
{
	static struct start_info si;
	struct start_info *saved = xen_start_info;
	xen_start_info = &si;
	long cpuinfo_result = 0;
	platform_hook = [&](struct xen_platform_op *op, long *rc) {
		if (op->cmd != XENPF_get_cpuinfo)
			return false;
		auto *info = reinterpret_cast<struct xenpf_pcpuinfo *>(op->u.pad);
		EXPECT_EQ(info->xen_cpuid, 0u);
		info->apic_id = 6;
		*rc = cpuinfo_result;
		return true;
	};
	const struct {
		const char *what;
		bool dom0;
		int cpu;
		u32 reg;
		long result;
		u32 want;
	} table[] = {
		{ "unprivileged guest", false, 0, 0x20, 0, 0 },
		{ "initial domain, not CPU 0", true, 1, 0x30, 0, 0 },
		{ "version", true, 0, 0x30, 0, 0x10 },
		{ "APIC ID from Xen", true, 0, 0x20, 0, 6u << 24 },
		{ "APIC ID Xen would not give", true, 0, 0x20, -22, 0xff000000 },
		{ "any other register", true, 0, 0x80, 0, 0 },
	};
	for (const auto &row : table) {
		si.flags = row.dom0 ? (u32)SIF_INITDOMAIN : 0;
		cpuinfo_result = row.result;
		host_cpu = row.cpu;
		EXPECT_EQ(xen_apic_read(row.reg), row.want) << row.what;
		host_cpu = 0;
	}

	/* Writes other than the counter LVT are warned about and dropped. */
	host_log_reset();
	xen_apic_write(0x340, 0x400);
	EXPECT_TRUE(host_warnings().empty());
	xen_apic_write(0xb0, 0);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "register: b0, value: 0\n");

	/* IO-APIC registers through Xen, or what an IO-APIC would answer. */
	const struct {
		const char *what;
		long result;
		unsigned int idx, reg;
		unsigned int want;
	} io[] = {
		{ "read through Xen (the simulation answers 0)", 0, 1, 0x10, 0 },
		{ "refused: version register", -1, 1, 1, 0x00170020 },
		{ "refused: ID register", -1, 1, 0, 1u << 24 },
		{ "refused: anything else", -1, 1, 0x10, 0xfd },
	};
	for (const auto &row : io) {
		mmu.physdev.clear();
		mmu.physdev_result = row.result;
		EXPECT_EQ(xen_io_apic_read(row.idx, row.reg), row.want) << row.what;
		ASSERT_EQ(mmu.physdev.size(), 1u) << row.what;
		EXPECT_EQ(mmu.physdev[0].first, PHYSDEVOP_apic_read) << row.what;
		EXPECT_EQ(mmu.physdev[0].second, 0xfec01000u) << row.what;
	}
	mmu.physdev_result = 0;

	/* Start-up: the driver for an unprivileged guest; the check after the choice. */
	struct apic other = {};
	other.name = "flat";
	for (bool dom0 : { false, true }) {
		si.flags = dom0 ? (u32)SIF_INITDOMAIN : 0;
		apic = &other;
		x86_io_apic_ops = {};
		x86_platform.apic_post_init = nullptr;
		xen_init_apic();
		EXPECT_EQ(x86_io_apic_ops.read, &xen_io_apic_read) << dom0;
		EXPECT_EQ(apic, dom0 ? &other : &xen_pv_apic) << dom0;
		EXPECT_EQ(x86_platform.apic_post_init, &xen_apic_check) << dom0;
	}
	host_log_reset();
	xen_apic_check();
	EXPECT_EQ(apic, &xen_pv_apic);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "Switched APIC routing from flat to Xen PV." }));
	xen_apic_check();
	EXPECT_EQ(host_log_texts().size(), 1u);
	EXPECT_EQ(xen_pv_apic.probe(), 1);
	xen_domain_type = XEN_HVM_DOMAIN;
	EXPECT_EQ(xen_pv_apic.probe(), 0);
	xen_domain_type = XEN_PV_DOMAIN;
	apic = nullptr;
	x86_platform.apic_post_init = nullptr;
	x86_io_apic_ops = {};
	xen_start_info = saved;
}

TEST_F(XenCpuOps, HvmSharedInfoPlacedOnce)
{
	struct shared_info *saved = HYPERVISOR_shared_info;
	xen_hvm_init_shared_info();
	ASSERT_NE(shared_info_page, nullptr);
	struct shared_info *first = shared_info_page;
	EXPECT_EQ(HYPERVISOR_shared_info, first);
	EXPECT_EQ(hv.shared_info_gpfn, __pa(first) >> PAGE_SHIFT);
	EXPECT_EQ(per_cpu(xen_vcpu, 0), &first->vcpu_info[per_cpu(xen_vcpu_id, 0)]);
	/* Placed again after a resume: the same page, not a new one. */
	unsigned int takes = csim.brk_takes;
	hv.shared_info_gpfn = 0;
	xen_hvm_init_shared_info();
	EXPECT_EQ(csim.brk_takes, takes);
	EXPECT_EQ(shared_info_page, first);
	EXPECT_EQ(hv.shared_info_gpfn, __pa(first) >> PAGE_SHIFT);
	/* A vCPU number beyond the page's 32 slots (Xen's CPUID said so) points nowhere into it. */
	struct vcpu_info *before = per_cpu(xen_vcpu, 1);
	per_cpu(xen_vcpu_id, 1) = 40;
	xen_hvm_init_shared_info();
	EXPECT_EQ(per_cpu(xen_vcpu, 1), before);
	per_cpu(xen_vcpu_id, 1) = 1;

	/* Xen refusing the placement is fatal. */
	hv.shared_info_refused = true;
	EXPECT_DEATH(xen_hvm_init_shared_info(), "BUG");
	hv.shared_info_refused = false;
	HYPERVISOR_shared_info = saved;
	per_cpu(xen_vcpu, 0) = &saved->vcpu_info[0];
}

TEST_F(XenCpuOps, InterruptFlagSitesGetTheDirectRoutines)
{
	/* A call site within reach of a 32-bit displacement, as in the kernel's text. */
	const unsigned long site = (unsigned long)xen_irq_enable_direct - 0x4560;
	const struct {
		const char *what;
		u8 type;
		unsigned len;
		int placement;
		const char *start, *end;
		bool has_call;
	} table[] = {
		{ "enable", PARAVIRT_PATCH(pv_irq_ops.irq_enable), 32, 1, xen_irq_enable_direct,
		  xen_irq_enable_direct_end, true },
		{ "disable", PARAVIRT_PATCH(pv_irq_ops.irq_disable), 32, 1, xen_irq_disable_direct,
		  xen_irq_disable_direct_end, false },
		{ "save", PARAVIRT_PATCH(pv_irq_ops.save_fl), 32, 1, xen_save_fl_direct, xen_save_fl_direct_end, false },
		{ "restore", PARAVIRT_PATCH(pv_irq_ops.restore_fl), 32, 1, xen_restore_fl_direct,
		  xen_restore_fl_direct_end, true },
		{ "restore, site too small", PARAVIRT_PATCH(pv_irq_ops.restore_fl), 10, 1, nullptr, nullptr, false },
		{ "enable, no registered records", PARAVIRT_PATCH(pv_irq_ops.irq_enable), 32, 0, nullptr, nullptr, false },
		{ "another operation", PARAVIRT_PATCH(pv_cpu_ops.iret), 32, 1, nullptr, nullptr, false },
	};
	for (const auto &row : table) {
		csim.calls.clear();
		have_vcpu_info_placement = row.placement;
		unsigned char buf[48];
		memset(buf, 0xcc, sizeof(buf));
		unsigned n = xen_patch(row.type, 0, buf, site, row.len);
		if (!row.start) {
			EXPECT_EQ(csim.calls, std::vector<std::string>{ "patch_default " + std::to_string(row.type) })
				<< row.what;
			EXPECT_EQ(buf[0], 0xcc) << row.what;
			continue;
		}
		unsigned size = (unsigned)(row.end - row.start);
		EXPECT_EQ(n, size) << row.what;
		EXPECT_TRUE(csim.calls.empty()) << row.what;
		/* The copy, with the call's displacement moved so it reaches the same target. */
		std::vector<unsigned char> want(row.start, row.end);
		if (row.has_call) {
			const char *reloc = row.start == xen_irq_enable_direct ? xen_irq_enable_direct_reloc
									    : xen_restore_fl_direct_reloc;
			size_t off = (size_t)(reloc - row.start);
			s32 disp;
			memcpy(&disp, &buf[off], 4);
			EXPECT_EQ(disp, (s32)(0x100 + ((unsigned long)row.start - site))) << row.what;
			unsigned long target_from_copy = site + off + 4 + (unsigned long)(long)disp;
			unsigned long target_from_routine = (unsigned long)reloc + 4 + 0x100;
			EXPECT_EQ(target_from_copy, target_from_routine) << row.what;
			memcpy(&want[off], &disp, 4);
		}
		EXPECT_EQ(std::vector<unsigned char>(buf, buf + size), want) << row.what;
		EXPECT_EQ(buf[size], 0xcc) << row.what;
	}
	have_vcpu_info_placement = 1;
}

std::vector<std::pair<unsigned long, uint64_t>> pte_writes;

TEST_F(XenCpuOps, GrantFramesMappedIntoTheAreaSetAside)
{
	pte_writes.clear();
	pv_mmu_ops.set_pte_at = [](struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte) {
		EXPECT_EQ(mm, &init_mm);
		pte_writes.emplace_back(addr, pte.pte);
		*ptep = pte;
	};
	/* A PV guest (no global pages): an area for the most frames the table may have (once). */
	__supported_pte_mask = ~(pteval_t)_PAGE_GLOBAL;
	ASSERT_EQ(arch_gnttab_init(4), 0);
	ASSERT_EQ(arch_gnttab_init(4), 0);
	unsigned long frames[5] = { 0x1234, 0x1235, 0x2000, 0x2001, 0x3000 };
	void *shared = nullptr;
	ASSERT_EQ(arch_gnttab_map_shared(frames, 2, 4, &shared), 0);
	ASSERT_NE(shared, nullptr);
	const unsigned long base = (unsigned long)shared;
	EXPECT_EQ(pte_writes, (std::vector<std::pair<unsigned long, uint64_t>>{
				      { base, (0x1234UL << 12) | 0x8000000000000063ULL },
				      { base + 4096, (0x1235UL << 12) | 0x8000000000000063ULL } }));
	/* Grown later: the same area, from its start. */
	pte_writes.clear();
	void *again = shared;
	ASSERT_EQ(arch_gnttab_map_shared(frames, 4, 4, &again), 0);
	EXPECT_EQ(again, shared);
	EXPECT_EQ(pte_writes.size(), 4u);
	/* More frames than set aside: refused, nothing written past the area. */
	pte_writes.clear();
	EXPECT_EQ(arch_gnttab_map_shared(frames, 5, 5, &again), -EINVAL);
	EXPECT_TRUE(pte_writes.empty());
	/* Unmapped: empty entries, never more than the area has. */
	arch_gnttab_unmap(shared, 9);
	ASSERT_EQ(pte_writes.size(), 4u);
	for (auto &w : pte_writes)
		EXPECT_EQ(w.second, 0u);
	pv_mmu_ops.set_pte_at = nullptr;
}

TEST_F(XenCpuOps, PvSharedInfoAtItsFixedMapping)
{
	static struct start_info si;
	struct start_info *saved = xen_start_info;
	struct shared_info *saved_shared = HYPERVISOR_shared_info;
	si = {};
	si.shared_info = 0x7654000;
	xen_start_info = &si;
	static std::vector<std::pair<unsigned, u64>> fixmaps;
	fixmaps.clear();
	pv_mmu_ops.set_fixmap = [](unsigned idx, phys_addr_t phys, pgprot_t flags) {
		fixmaps.emplace_back(idx, phys);
		EXPECT_NE(pgprot_val(flags) & _PAGE_RW, 0u);
	};
	/* It ends publishing the frame list into the page there, which the host cannot back. */
	EXPECT_TRUE(run_until_shared_page_store(xen_setup_shared_info));
	EXPECT_EQ(fixmaps, (std::vector<std::pair<unsigned, u64>>{ { 644, 0x7654000 } }));
	EXPECT_EQ((unsigned long)HYPERVISOR_shared_info, fix_to_virt(644));
	pv_mmu_ops.set_fixmap = nullptr;
	xen_start_info = saved;
	HYPERVISOR_shared_info = saved_shared;
}

TEST_F(XenCpuOps, PvhVcpusSetUpTheirOwnProcessorFeatures)
{
	install_native_cpu_ops();
	const struct { bool nx; u64 efer; } efer[] = { { true, 0xd01 }, { false, 0x501 } };
	for (const auto &row : efer) {
		csim.msrs[MSR_EFER] = 0x500;	/* long mode active */
		csim.raw_cpuid[0x80000001].dx = row.nx ? 1u << 20 : 0;
		xen_pvh_early_cpu_init(0, false);
		EXPECT_EQ(csim.msrs[MSR_EFER], row.efer) << row.nx;
	}

	/* CR0 on every vCPU; large and global pages on the secondary ones. */
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_PSE);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_PGE);
	unsigned long saved_features = mmu_cr4_features;
	csim.cr0 = 0x80000011;
	cpu_tlbstate.cr4 = 0x20;
	xen_pvh_set_cr_flags(0);
	EXPECT_EQ(csim.cr0, 0x80050033u);
	EXPECT_EQ(cpu_tlbstate.cr4, 0x20u);
	csim.cr0 = 0x80000011;
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	xen_pvh_secondary_vcpu_init(0);	/* as CPU 2 would, on this thread's copy */
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	EXPECT_EQ(csim.cr0, 0x80050033u);
	EXPECT_EQ(csim.calls.front(), "load_percpu_segment 0");
	xen_pvh_set_cr_flags(2);
	EXPECT_EQ(cpu_tlbstate.cr4, 0x20u | X86_CR4_PSE | X86_CR4_PGE);
	EXPECT_EQ(mmu_cr4_features & (X86_CR4_PSE | X86_CR4_PGE), X86_CR4_PSE | X86_CR4_PGE);
	boot_cpu_data = {};
	mmu_cr4_features = saved_features;
	cpu_tlbstate.cr4 = 0;
	pv_cpu_ops = {};
}

} // namespace
