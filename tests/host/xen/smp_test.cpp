/*
 * Secondary vCPUs of a PV guest against the simulated hypervisor: the
 * context a vCPU is started from, its bring-up and teardown, the CPU maps
 * Xen's answers make, and the hotplug states that hold a CPU's Xen IPIs.
 */
#include <gtest/gtest.h>

#include <csetjmp>

#include <cstdlib>

#include "xen_sim.h"
#include "cpu_sim.h"
#include "common/printk_host.h"
#include "common/percpu_host.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/page.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "../../../arch/x86/xen/mmu.h"
#include "host_unprefix.h"

DECLARE_PER_CPU(struct desc_ptr, idt_desc);
extern "C" unsigned int num_processors;

using namespace xensim;

namespace {

std::vector<unsigned long> cr3_loads;

struct XenSmp : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		mmu = Mmu{};
		csim = CpuSim{};
		ssim = SmpSim{};
		cpuhp_states.clear();
		cpuhp_refuse_state = -1;
		setup_p2m(16384, 0x100000);
		saved_processors = num_processors;
		cr3_loads.clear();
		pv_mmu_ops.write_cr3 = [](unsigned long cr3) { cr3_loads.push_back(cr3); };
		xen_smp_init();
	}
	void TearDown() override
	{
		smp_ops = {};
		pv_mmu_ops.write_cr3 = nullptr;
		num_processors = saved_processors;
		cpumask_clear(xen_cpu_initialized_map);
		host_cpus_reset(NR_VCPUS);
	}
	/* Event channels bound for the vCPU, of one kind. */
	static unsigned int ports_of(unsigned int vcpu, Port::Kind kind)
	{
		unsigned int n = 0;
		for (const Port &p : hv.ports)
			n += p.kind == kind && p.vcpu == vcpu;
		return n;
	}
	unsigned int saved_processors;
};

struct task_struct *new_idle(unsigned long sp0)
{
	auto *t = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
	t->thread.sp0 = sp0;
	return t;
}

TEST_F(XenSmp, AVcpuStartsFromTheContextGivenOnce)
{
	/* The IDT CPU 0 runs with becomes the new vCPU's trap table. */
	alignas(16) static struct gate_desc idt[2];
	idt[0] = make_gate(0x1000, GATE_INTERRUPT, 0, 0, __KERNEL_CS);
	idt[1] = make_gate(0x2000, GATE_TRAP, 3, 0, __KERNEL_CS);
	struct desc_ptr d = { sizeof(idt) - 1, (unsigned long)idt };
	xen_load_idt(&d);

	/* CPU 1's GDT page and the frame behind it. */
	unsigned long pfn;
	void *frame = guest_page(&pfn);
	struct desc_struct *gdt = per_cpu(gdt_page, 1).gdt;
	ASSERT_EQ((unsigned long)gdt & 0xfff, 0u);
	unsigned long gdt_mfn = pfn_to_mfn(pfn);
	mmu.kernel_ptes[(unsigned long)gdt] = (gdt_mfn << 12) | 0x63;

	struct task_struct *idle = new_idle(0xffffc90000104000UL);
	ssim.online_after = 2;
	mmu.va_updates.clear();
	hv.vcpu_ops.clear();
	ASSERT_EQ(smp_ops.cpu_up(1, idle), 0);

	/* Started with events masked; its starter yielded while it came up. */
	EXPECT_EQ(per_cpu(xen_vcpu, 1)->evtchn_upcall_mask, 1);
	EXPECT_EQ(hv.yields, 2u);
	EXPECT_TRUE(cpumask_test_cpu(1, cpu_callout_mask));
	EXPECT_EQ(csim.calls, (std::vector<std::string>{ "common_cpu_up 1", "cpu_check_up_prepare 1" }));
	std::vector<int> cmds;
	for (auto &op : hv.vcpu_ops)
		if (op.second == 1)
			cmds.push_back(op.first);
	EXPECT_EQ(cmds, (std::vector<int>{ VCPUOP_register_runstate_memory_area, VCPUOP_initialise, VCPUOP_up }));

	ASSERT_EQ(hv.vcpu_contexts.count(1), 1u);
	struct vcpu_guest_context c;
	memcpy(&c, hv.vcpu_contexts[1].data(), sizeof(c));
	EXPECT_EQ(c.user_regs.rip, (unsigned long)cpu_bringup_and_idle);
	EXPECT_EQ(c.flags, VGCF_in_kernel);
	EXPECT_EQ(c.user_regs.rflags, 0x1000u);
	EXPECT_EQ(c.user_regs.ds, 0x2b);
	EXPECT_EQ(c.user_regs.es, 0x2b);
	EXPECT_EQ(c.user_regs.ss, 0x18);
	EXPECT_EQ(c.user_regs.cs, 0x10);
	EXPECT_EQ(c.user_regs.rsp, 0xffffc90000104000UL - 168);
	EXPECT_EQ(c.trap_ctxt[0].address, 0x1000u);
	EXPECT_EQ(c.trap_ctxt[0].flags, 4);
	EXPECT_EQ(c.trap_ctxt[1].address, 0x2000u);
	EXPECT_EQ(c.trap_ctxt[1].flags, 3);
	EXPECT_EQ(c.trap_ctxt[2].address, 0u);
	EXPECT_EQ(c.ldt_ents, 0u);
	EXPECT_EQ(c.gdt_frames[0], gdt_mfn);
	EXPECT_EQ(c.gdt_ents, 16u);
	EXPECT_EQ(c.kernel_ss, 0x18u);
	EXPECT_EQ(c.kernel_sp, 0xffffc90000104000UL);
	EXPECT_EQ(c.event_callback_eip, (unsigned long)xen_hypervisor_callback);
	EXPECT_EQ(c.failsafe_callback_eip, (unsigned long)xen_failsafe_callback);
	EXPECT_EQ(c.gs_base_kernel, 0x20000u);	/* CPU 1's per-CPU offset */
	EXPECT_EQ(c.ctrlreg[3], pfn_to_gfn(__pa(swapper_pg_dir) >> 12) << 12);
	EXPECT_EQ(per_cpu(xen_cr3, 1), (unsigned long)__pa(swapper_pg_dir));
	/* The GDT page and its direct-map alias are read-only before Xen sees them. */
	ASSERT_EQ(mmu.va_updates.size(), 2u);
	EXPECT_EQ(mmu.va_updates[0].first, (unsigned long)gdt);
	EXPECT_EQ(mmu.va_updates[1].first, (unsigned long)frame);
	for (auto &u : mmu.va_updates)
		EXPECT_EQ(u.second & _PAGE_RW, 0u);

	/* Onlined again: the vCPU is only started, Xen has its context. */
	hv.vcpu_ops.clear();
	hv.vcpu_contexts.clear();
	ASSERT_EQ(smp_ops.cpu_up(1, idle), 0);
	EXPECT_TRUE(hv.vcpu_contexts.empty());
	cmds.clear();
	for (auto &op : hv.vcpu_ops)
		cmds.push_back(op.first);
	EXPECT_EQ(cmds, (std::vector<int>{ VCPUOP_register_runstate_memory_area, VCPUOP_up }));

	/*
	 * No memory for the context: -ENOMEM, the death word the prepare set
	 * goes back (or every later bring-up would get -EIO), and the next
	 * try still gives Xen one.
	 */
	hv.vcpu_ops.clear();
	hv.vcpu_contexts.clear();
	csim.calls.clear();
	slab_host_fail_after(0);
	EXPECT_EQ(smp_ops.cpu_up(3, idle), -ENOMEM);
	slab_host_fail_after(-1);
	for (auto &op : hv.vcpu_ops)
		EXPECT_NE(op.first, VCPUOP_up);
	EXPECT_EQ(csim.calls, (std::vector<std::string>{ "common_cpu_up 3", "cpu_check_up_prepare 3",
							 "cpu_cancel_up_prepare 3" }));
	EXPECT_FALSE(cpumask_test_cpu(3, xen_cpu_initialized_map));
	mmu.kernel_ptes[(unsigned long)per_cpu(gdt_page, 3).gdt] = (gdt_mfn << 12) | 0x63;
	ASSERT_EQ(smp_ops.cpu_up(3, idle), 0);
	EXPECT_EQ(hv.vcpu_contexts.count(3), 1u);

	/* A CPU that never died is not started. */
	hv.vcpu_ops.clear();
	ssim.check_up_prepare = -EAGAIN;
	EXPECT_EQ(smp_ops.cpu_up(2, idle), -EAGAIN);
	for (auto &op : hv.vcpu_ops)
		EXPECT_NE(op.first, VCPUOP_up);
	ssim.check_up_prepare = 0;

	/* Xen refusing to start it is fatal. */
	hv.vcpu_op_result[VCPUOP_up] = -22;
	EXPECT_DEATH(smp_ops.cpu_up(1, idle), "BUG");
	hv.vcpu_op_result.erase(VCPUOP_up);
	free(idle);
	per_cpu(idt_desc, 0) = {};
	mmu.kernel_ptes.clear();
}

TEST_F(XenSmp, PossibleCpusAreTheVcpusXenHas)
{
	/* An unprivileged guest: the vCPUs Xen says are there, up or down. */
	host_cpus_reset(8);
	cpumask_clear(const_cast<struct cpumask *>(cpu_possible_mask));
	set_cpu_possible(0, true);
	num_processors = 0;
	hv.vcpu_op_hook = [](int cmd, int vcpu, void *, long *rc) {
		if (cmd != VCPUOP_is_up)
			return false;
		*rc = vcpu < 6 ? (vcpu % 2) : -2;	/* -ENOENT: no such vCPU */
		return true;
	};
	xen_smp_init();
	EXPECT_EQ(num_processors, 6u);
	EXPECT_EQ(cpumask_bits(cpu_possible_mask)[0], 0x3fu);
	EXPECT_EQ(smp_ops.cpu_up != nullptr, true);
	EXPECT_EQ(smp_ops.send_call_func_ipi, &xen_smp_send_call_function_ipi);

	/* The initial domain counts them when its boot CPU is prepared: the rest leave the maps. */
	static struct start_info si;
	si = {};
	si.flags = SIF_INITDOMAIN;
	struct start_info *saved = xen_start_info;
	xen_start_info = &si;
	for (int cpu = 0; cpu < 8; cpu++) {
		set_cpu_possible(cpu, true);
		set_cpu_present(cpu, true);
	}
	num_processors = 0;
	have_vcpu_info_placement = 0;
	xen_features[XENFEAT_writable_page_tables] = 1;
	smp_ops.smp_prepare_boot_cpu();
	xen_features[XENFEAT_writable_page_tables] = 0;
	EXPECT_EQ(num_processors, 6u);
	EXPECT_EQ(nr_cpu_ids, 6u);
	EXPECT_EQ(cpumask_bits(cpu_possible_mask)[0], 0x3fu);
	EXPECT_EQ(cpumask_bits(cpu_present_mask)[0], 0x3fu);
	EXPECT_EQ(csim.calls.front(), "native_smp_prepare_boot_cpu 0");
	xen_start_info = saved;
	have_vcpu_info_placement = 1;
}

TEST_F(XenSmp, PreparingTrimsToMaxCpusAndBindsTheBootCpusIpis)
{
	host_cpus_reset(8);
	cpumask_clear(const_cast<struct cpumask *>(cpu_present_mask));
	smp_ops.smp_prepare_cpus(2);
	EXPECT_EQ(cpumask_bits(cpu_possible_mask)[0], 0x3u);
	EXPECT_EQ(cpumask_bits(cpu_present_mask)[0], 0x3u);
	EXPECT_TRUE(cpumask_test_cpu(0, xen_cpu_initialized_map));
	EXPECT_EQ(cpumask_weight(xen_cpu_initialized_map), 1u);
	/* CPU 0's IPIs and debug VIRQ: resched, callfunc, callfuncsingle, IRQ work, spinlock kick. */
	EXPECT_EQ(ports_of(0, Port::IPI), 5u);
	EXPECT_EQ(ports_of(0, Port::VIRQ), 1u);
	xen_smp_intr_free(0);
	xen_uninit_lock_cpu(0);
	EXPECT_EQ(ports_of(0, Port::IPI), 0u);

	/* "noapic" and "nosmp" cannot be had under Xen. */
	skip_ioapic_setup = 1;
	EXPECT_DEATH(smp_ops.smp_prepare_cpus(2), "The noapic parameter is incompatible with Xen");
	EXPECT_DEATH(smp_ops.smp_prepare_cpus(0), "The nosmp parameter is incompatible with Xen; use Xen dom0_max_vcpus=1");
	skip_ioapic_setup = 0;
}

TEST_F(XenSmp, HotplugStatesHoldACpusIpisUntilItIsDead)
{
	EXPECT_EQ(xen_cpuhp_setup(), 0);
	EXPECT_EQ(cpuhp_states, (std::vector<std::pair<int, std::string>>{
				       { CPUHP_XEN_PREPARE, "XEN_HVM_GUEST_PREPARE" },
				       { CPUHP_AP_ONLINE_DYN, "XEN_HVM_GUEST_ONLINE" } }));
	/* The second refused: the first goes again. */
	cpuhp_refuse_state = CPUHP_AP_ONLINE_DYN;
	EXPECT_EQ(xen_cpuhp_setup(), -ENOSPC);
	EXPECT_EQ(ssim.removed_states, std::vector<int>{ CPUHP_XEN_PREPARE });

	/* PV: the timer and the IPIs from prepare, the kick channel from online, all gone when dead. */
	EXPECT_EQ(xen_cpu_up_prepare(2), 0);
	EXPECT_EQ(ports_of(2, Port::VIRQ), 2u);	/* timer, debug */
	EXPECT_EQ(ports_of(2, Port::IPI), 4u);
	EXPECT_EQ(xen_cpu_up_online(2), 0);
	EXPECT_EQ(ports_of(2, Port::IPI), 5u);
	xen_uninit_lock_cpu(2);
	EXPECT_EQ(xen_cpu_dead(2), 0);
	EXPECT_EQ(ports_of(2, Port::VIRQ), 0u);
	EXPECT_EQ(ports_of(2, Port::IPI), 0u);

	/* An IPI Xen will not bind fails the prepare state, with nothing left bound. */
	hv.fail_evtchn[EVTCHNOP_bind_ipi] = -28;
	host_log_reset();
	EXPECT_NE(xen_cpu_up_prepare(3), 0);
	EXPECT_EQ(ports_of(3, Port::IPI), 0u);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0].rfind("xen_smp_intr_init() for CPU 3 failed: ", 0), 0u);
	hv.fail_evtchn.clear();
	xen_teardown_timer(3);
}

TEST_F(XenSmp, TakingAVcpuDown)
{
	/* CPU 0 stays; another CPU leaves on the kernel's own page tables. */
	host_cpu = 0;
	EXPECT_EQ(smp_ops.cpu_disable(), -EBUSY);
	host_cpu = 1;
	EXPECT_EQ(smp_ops.cpu_disable(), 0);
	host_cpu = 0;
	EXPECT_EQ(cr3_loads, std::vector<unsigned long>{ (unsigned long)__pa(swapper_pg_dir) });

	/* The survivor waits, in tenths of a second, until Xen has the vCPU down. */
	ASSERT_EQ(xen_cpu_up_prepare(1), 0);
	ASSERT_EQ(xen_cpu_up_online(1), 0);
	int still_up = 2;
	hv.vcpu_op_hook = [&](int cmd, int vcpu, void *, long *rc) {
		if (cmd != VCPUOP_is_up || vcpu != 1)
			return false;
		*rc = still_up > 0;
		return true;
	};
	ssim.on_sleep = [&] { still_up--; };
	/* The generic step says it did not die: its resources stay. */
	ssim.common_die = -1;
	still_up = 0;
	smp_ops.cpu_die(1);
	EXPECT_TRUE(ssim.sleeps.empty());
	EXPECT_EQ(ports_of(1, Port::IPI), 5u);

	ssim.common_die = 0;
	still_up = 2;
	smp_ops.cpu_die(1);
	EXPECT_EQ(ssim.sleeps, (std::vector<long>{ 25, 25 }));
	EXPECT_EQ(ports_of(1, Port::IPI), 0u);
	EXPECT_EQ(ports_of(1, Port::VIRQ), 0u);

	/* Stopping the others: each stops itself, the caller waits when asked. */
	csim.calls.clear();
	smp_ops.stop_other_cpus(1);
	EXPECT_EQ(csim.calls, std::vector<std::string>{ "smp_call_function wait" });
}

/* A vCPU that Xen brings up again after its play_dead comes back through the bring-up. */
TEST_F(XenSmp, ABroughtBackVcpuRegistersItsSystemCallEntriesUnlessItRunsInRingZero)
{
	const struct {
		const char *what;
		bool supervisor_mode_kernel;
		size_t callbacks;
	} rows[] = {
		{ "PV: the system-call entries are Xen's callbacks", false, 1 },
		{ "kernel in ring 0: the processor's own entries stay", true, 0 },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		setup = SetupSim{};
		xen_features[XENFEAT_supervisor_mode_kernel] = row.supervisor_mode_kernel;
		static jmp_buf idle;
		ssim.on_idle = [] { longjmp(idle, 1); };
		host_cpu = 1;
		if (setjmp(idle) == 0)
			smp_ops.play_dead();
		host_cpu = 0;
		ssim.on_idle = nullptr;
		EXPECT_EQ(setup.callbacks.size(), row.callbacks);
		for (const auto &cb : setup.callbacks)
			EXPECT_EQ(cb.type, (uint16_t)CALLBACKTYPE_syscall);
	}
	xen_features[XENFEAT_supervisor_mode_kernel] = 0;
}

TEST_F(XenSmp, HvmGuestsKeepTheNativeBringUp)
{
	struct smp_ops native = {};
	native.cpu_up = [](unsigned int, struct task_struct *) { return 0; };
	const struct { int callback; bool replaced; } table[] = { { 0, false }, { 1, true } };
	for (const auto &row : table) {
		smp_ops = native;
		xen_have_vector_callback = row.callback;
		xen_hvm_smp_init();
		EXPECT_EQ(smp_ops.cpu_up, native.cpu_up) << row.callback;
		EXPECT_EQ(smp_ops.smp_send_reschedule == &xen_smp_send_reschedule, row.replaced) << row.callback;
		EXPECT_EQ(smp_ops.send_call_func_single_ipi == &xen_smp_send_call_function_single_ipi, row.replaced)
			<< row.callback;
		EXPECT_EQ(smp_ops.smp_prepare_cpus != nullptr, row.replaced) << row.callback;
		EXPECT_EQ(smp_ops.cpu_die != nullptr, row.replaced) << row.callback;
	}
	xen_have_vector_callback = 0;
}

TEST_F(XenSmp, HvmPrepareStateAfterAnOffliningThatTimedOut)
{
	xen_domain_type = XEN_HVM_DOMAIN;
	have_vcpu_info_placement = 0;
	const struct {
		const char *what;
		int callback, safe_pvclock;
		unsigned int timers;
	} table[] = {
		{ "no vector callback: the emulated timer", 0, 1, 0 },
		{ "vector callback and a safe PV clock: the Xen timer", 1, 1, 1 },
	};
	for (const auto &row : table) {
		xen_have_vector_callback = row.callback;
		xen_features[XENFEAT_hvm_safe_pvclock] = row.safe_pvclock;
		per_cpu(xen_vcpu, 2) = nullptr;
		ASSERT_EQ(xen_cpu_up_prepare(2), 0) << row.what;
		EXPECT_EQ(per_cpu(xen_vcpu, 2), &shared->vcpu_info[2]) << row.what;
		/* No IRQ work channel in an HVM domain: it goes through the local APIC. */
		EXPECT_EQ(ports_of(2, Port::IPI), 3u) << row.what;
		EXPECT_EQ(ports_of(2, Port::VIRQ), 1u + row.timers) << row.what;

		/* The last offlining timed out: what it left is freed before binding again. */
		xen_init_lock_cpu(2);
		ssim.state[2] = CPU_DEAD_FROZEN;
		ASSERT_EQ(xen_cpu_up_prepare(2), 0) << row.what;
		EXPECT_EQ(ports_of(2, Port::IPI), 3u) << row.what;
		ssim.state.erase(2);
		EXPECT_EQ(xen_cpu_dead(2), 0) << row.what;
		EXPECT_EQ(ports_of(2, Port::IPI), 0u) << row.what;
		EXPECT_EQ(ports_of(2, Port::VIRQ), 0u) << row.what;
	}
	xen_have_vector_callback = 0;
	xen_features[XENFEAT_hvm_safe_pvclock] = 0;
	have_vcpu_info_placement = 1;
	xen_domain_type = XEN_PV_DOMAIN;
}

} // namespace
