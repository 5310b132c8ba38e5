/*
 * Interrupt masking through the vCPU's event mask byte, halting, where
 * each CPU's vcpu_info lives, and spinlock waiters sleeping on their kick
 * channel, against the simulated hypervisor.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/irq.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "../../../arch/x86/xen/mmu.h"
#include "host_unprefix.h"

DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);
DECLARE_PER_CPU(int, lock_kicker_irq);

using namespace xensim;

namespace {

struct XenIrqOps : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		vcpu = per_cpu(xen_vcpu, 0);
	}
	struct vcpu_info *vcpu;
};

TEST_F(XenIrqOps, TheEventMaskIsTheInterruptFlag)
{
	vcpu->evtchn_upcall_mask = 0;
	EXPECT_EQ(xen_save_fl(), 0x200u);
	xen_irq_disable();
	EXPECT_EQ(vcpu->evtchn_upcall_mask, 1);
	EXPECT_EQ(xen_save_fl(), 0u);

	const struct {
		const char *what;
		u8 mask_before, pending;
		unsigned long flags;
		void (*op)(unsigned long);
		u8 mask_after;
		unsigned int forced;	/* hypercalls made only to get the event delivered */
	} table[] = {
		{ "restore enabled, event pending", 1, 1, 0x200, xen_restore_fl, 0, 1 },
		{ "restore enabled, nothing pending", 1, 0, 0x200, xen_restore_fl, 0, 0 },
		{ "restore disabled, event pending", 0, 1, 0, xen_restore_fl, 1, 0 },
		{ "restore other flags only", 0, 1, 0x46, xen_restore_fl, 1, 0 },
		{ "enable, event pending", 1, 1, 0, [](unsigned long) { xen_irq_enable(); }, 0, 1 },
		{ "enable, nothing pending", 1, 0, 0, [](unsigned long) { xen_irq_enable(); }, 0, 0 },
	};
	for (const auto &row : table) {
		vcpu->evtchn_upcall_mask = row.mask_before;
		vcpu->evtchn_upcall_pending = row.pending;
		unsigned int before = hv.version_calls;
		row.op(row.flags);
		EXPECT_EQ(vcpu->evtchn_upcall_mask, row.mask_after) << row.what;
		EXPECT_EQ(hv.version_calls - before, row.forced) << row.what;
		EXPECT_EQ(preempt_count(), 0) << row.what;
	}
	vcpu->evtchn_upcall_pending = 0;
	vcpu->evtchn_upcall_mask = 0;
}

TEST_F(XenIrqOps, HaltBlocksOrTakesAMaskedVcpuDown)
{
	vcpu->evtchn_upcall_mask = 0;
	xen_halt();
	EXPECT_EQ(hv.blocks, 1u);
	EXPECT_TRUE(hv.vcpu_ops.empty());

	/* Nothing could wake a vCPU that halts with events masked. */
	host_cpu = 2;
	per_cpu(xen_vcpu, 2)->evtchn_upcall_mask = 1;
	xen_halt();
	host_cpu = 0;
	EXPECT_EQ(hv.blocks, 1u);
	EXPECT_EQ(hv.vcpu_ops, (std::vector<std::pair<int, int>>{ { VCPUOP_down, 2 } }));
	per_cpu(xen_vcpu, 2)->evtchn_upcall_mask = 0;

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	hv.block_result = -22;
	EXPECT_DEATH(xen_safe_halt(), "BUG");
}

TEST_F(XenIrqOps, OperationsInstalledOutsidePvh)
{
	pv_irq_ops = {};
	x86_init.irqs.intr_init = nullptr;
	xen_init_irq_ops();
	EXPECT_NE(pv_irq_ops.save_fl.func, nullptr);
	EXPECT_EQ(pv_irq_ops.safe_halt, &xen_safe_halt);
	EXPECT_EQ(pv_irq_ops.halt, &xen_halt);
	EXPECT_EQ(x86_init.irqs.intr_init, &xen_init_IRQ);

	/* PVH: the processor's own flag; only the interrupt set-up is Xen's. */
	pv_irq_ops = {};
	x86_init.irqs.intr_init = nullptr;
	xen_features[XENFEAT_hvm_callback_vector] = 1;
	xen_init_irq_ops();
	xen_features[XENFEAT_hvm_callback_vector] = 0;
	EXPECT_EQ(pv_irq_ops.save_fl.func, nullptr);
	EXPECT_EQ(pv_irq_ops.halt, nullptr);
	EXPECT_EQ(x86_init.irqs.intr_init, &xen_init_IRQ);
}

TEST_F(XenIrqOps, VcpuInfoPlacementAndItsRefusal)
{
	/* The per-CPU areas are kernel-image memory: their entries give the machine frames. */
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		mmu.kernel_ptes[(unsigned long)&per_cpu(xen_vcpu_info, cpu) & ~0xfffUL] =
			((0x777UL + cpu) << 12) | 0x63;
	have_vcpu_info_placement = 1;
	const auto saved_read_cr2 = pv_mmu_ops.read_cr2;
	xen_setup_vcpu_info_placement();
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		EXPECT_EQ(per_cpu(xen_vcpu, cpu), &per_cpu(xen_vcpu_info, cpu)) << cpu;
	ASSERT_NE(hv.last_vcpu_info, nullptr);
	auto *last = &per_cpu(xen_vcpu_info, NR_VCPUS - 1);
	EXPECT_EQ(hv.last_vcpu_info->offset, (unsigned long)last & 0xfff);
	EXPECT_EQ(hv.last_vcpu_info->mfn, 0x777u + NR_VCPUS - 1);
	EXPECT_EQ(hv.vcpu_ops.size(), (size_t)NR_VCPUS);
	/* Registered records: the interrupt-flag operations reach them directly. */
	EXPECT_EQ(pv_irq_ops.save_fl.func, (void *)xen_save_fl_direct);
	EXPECT_EQ(pv_irq_ops.restore_fl.func, (void *)xen_restore_fl_direct);
	EXPECT_EQ(pv_irq_ops.irq_disable.func, (void *)xen_irq_disable_direct);
	EXPECT_EQ(pv_irq_ops.irq_enable.func, (void *)xen_irq_enable_direct);
	/* And a fault address is read from this CPU's own record. */
	ASSERT_EQ(pv_mmu_ops.read_cr2, xen_read_cr2_direct);
	this_cpu_ptr(&xen_vcpu_info)->arch.cr2 = 0xbad000;
	EXPECT_EQ(pv_mmu_ops.read_cr2(), 0xbad000u);
	pv_irq_ops = {};
	pv_mmu_ops.read_cr2 = saved_read_cr2;

	/* Refused for the first CPU: every CPU uses its shared-page slot, at most 32 start. */
	reset(false);
	hv.vcpu_op_result[VCPUOP_register_vcpu_info] = -38;
	have_vcpu_info_placement = 1;
	setup_max_cpus = 64;
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		mmu.kernel_ptes[(unsigned long)&per_cpu(xen_vcpu_info, cpu) & ~0xfffUL] = 0x63;
	xen_setup_vcpu_info_placement();
	EXPECT_EQ(have_vcpu_info_placement, 0);
	EXPECT_EQ(setup_max_cpus, 32u);
	EXPECT_EQ(hv.vcpu_ops.size(), 1u);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		EXPECT_EQ(per_cpu(xen_vcpu, cpu), &shared->vcpu_info[cpu]) << cpu;
	EXPECT_EQ(pv_irq_ops.save_fl.func, nullptr);
	EXPECT_EQ(pv_mmu_ops.read_cr2, saved_read_cr2) << "the shared-page record is read through the pointer";
	have_vcpu_info_placement = 1;
	setup_max_cpus = 64;

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	HYPERVISOR_shared_info = &xen_dummy_shared_info;
	EXPECT_DEATH(xen_vcpu_setup(0), "BUG");
	HYPERVISOR_shared_info = shared;
}

TEST_F(XenIrqOps, SpinlockWaitersPollTheirKickChannel)
{
	xen_init_spinlocks();
	EXPECT_EQ(pv_lock_ops.wait, &xen_qlock_wait);
	EXPECT_EQ(pv_lock_ops.kick, &xen_qlock_kick);

	/* Without a kick channel: the wait returns at once, kicks are dropped. */
	u8 lock = 1;
	xen_qlock_wait(&lock, 1);
	xen_qlock_kick(1);
	EXPECT_TRUE(hv.polls.empty());

	xen_init_lock_cpu(0);
	xen_init_lock_cpu(1);
	int irq0 = per_cpu(lock_kicker_irq, 0);
	ASSERT_GE(irq0, 0);
	ASSERT_GE(per_cpu(lock_kicker_irq, 1), 0);
	evtchn_port_t port0 = evtchn_from_irq((unsigned int)irq0);

	/* The lock still held: this vCPU polls its own channel. */
	xen_qlock_wait(&lock, 1);
	EXPECT_EQ(hv.polls, (std::vector<uint32_t>{ port0 }));
	/* Released before the poll: no sleep. */
	lock = 0;
	xen_qlock_wait(&lock, 1);
	EXPECT_EQ(hv.polls.size(), 1u);

	/* A kick is an IPI to the waiter's channel. */
	evtchn_port_t port1 = evtchn_from_irq((unsigned int)per_cpu(lock_kicker_irq, 1));
	unsigned int sends = hv.ports[port1].sends;
	xen_qlock_kick(1);
	EXPECT_EQ(hv.ports[port1].sends, sends + 1);

	/*
	 * An interrupt just before the poll: the holder releases the lock and
	 * kicks this CPU, and the handler waits on another lock, already free.
	 * Its nested wait leaves the kick pending, so the outer poll returns at
	 * once instead of sleeping with nothing left to wake it.
	 */
	xen_clear_irq_pending(irq0);
	u8 inner = 0;
	lock = 1;
	hv.polls.clear();
	hv.polled_pending.clear();
	hv.on_poll = [&] {
		lock = 0;
		xen_qlock_kick(0);
		xen_qlock_wait(&inner, 1);
	};
	xen_qlock_wait(&lock, 1);
	EXPECT_EQ(hv.polled_pending, std::vector<bool>{ true });
	/* The kick left pending ends the next wait at once, without a poll, and is consumed. */
	lock = 1;
	xen_qlock_wait(&lock, 1);
	EXPECT_EQ(hv.polls.size(), 1u);
	EXPECT_FALSE(xen_test_irq_pending(irq0));
	/* Nothing pending any more: a wait on the held lock polls again. */
	xen_qlock_wait(&lock, 1);
	EXPECT_EQ(hv.polled_pending, (std::vector<bool>{ true, false }));

	xen_uninit_lock_cpu(0);
	xen_uninit_lock_cpu(1);
	EXPECT_EQ(per_cpu(lock_kicker_irq, 0), -1);
	xen_qlock_wait(&lock, 0);
	EXPECT_EQ(hv.polls.size(), 2u);

	/* A kick channel that cannot be bound: the CPU spins, and its death has nothing to unbind. */
	hv.fail_evtchn[EVTCHNOP_bind_ipi] = -ENOSPC;
	host_log_reset();
	xen_init_lock_cpu(1);
	hv.fail_evtchn.clear();
	EXPECT_EQ(per_cpu(lock_kicker_irq, 1), -1);
	xen_uninit_lock_cpu(1);
	EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
}

} // namespace
