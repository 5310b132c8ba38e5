/*
 * The per-CPU hypercall batch: what reaches the hypervisor, in how many
 * traps, and when.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <asm/paravirt.h>
#include "../../../arch/x86/xen/multicalls.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

// Drives the per-CPU hypercall batch and compares what the simulated hypervisor recorded in mmu
// with what was queued. The queue helpers each open a batch window, add one record or entry and
// close it through xen_mc_issue, which either flushes or leaves the work pending according to
// mmu.lazy_mode. Pending work goes out through xen_mc_flush, through xen_leave_lazy_mmu, or when
// an entry, argument or callback limit is hit. The fixture keeps preemption disabled for the whole
// case, because flushing while preemptible is a BUG, and flushes leftovers before enabling it
// again.
struct XenMulticall : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		preempt_disable();
	}
	void TearDown() override
	{
		/* Whatever a case left queued is not the next case's. */
		xen_mc_flush();
		preempt_enable();
		EXPECT_TRUE(arch_local_save_flags() & X86_EFLAGS_IF) << "interrupt flag left off";
	}
};

// The record lives on this function's stack, yet in lazy mode it is checked only after a later
// flush, so the cases depend on the batch holding its own copy.
void queue_update(u64 ptr, u64 val)
{
	struct mmu_update u = { ptr, val };
	xen_mc_batch();
	xen_extend_mmu_update(&u);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void queue_ext(unsigned int cmd, unsigned long mfn)
{
	struct mmuext_op op = {};
	op.cmd = cmd;
	op.arg1.mfn = mfn;
	xen_mc_batch();
	xen_extend_mmuext_op(&op);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

/* A raw entry of hypercall op with a block of args bytes, closed with mode. */
void queue_raw(unsigned long op, size_t args, unsigned int mode)
{
	// xen_mc_entry opens the window itself, so there is no xen_mc_batch here, but xen_mc_issue
	// must still close it. The block's address goes into args[0] so that a case can check its
	// alignment.
	struct multicall_space mcs = xen_mc_entry(args);
	mcs.mc->op = op;
	mcs.mc->args[0] = (unsigned long)mcs.args;
	xen_mc_issue(mode);
}

int ran;
// The pointer carries a plain integer, so ran shows which callbacks ran: payloads 1 and 2 add up
// to 3.
void count_cb(void *data) { ran += (int)(long)data; }

TEST_F(XenMulticall, EmptyFlushIssuesNothingButRunsCallbacks)
{
	ran = 0;
	xen_mc_flush();
	EXPECT_TRUE(mmu.calls.empty());

	xen_mc_batch();
	xen_mc_callback(count_cb, (void *)5L);
	xen_mc_issue(0);
	EXPECT_EQ(ran, 5);
	EXPECT_TRUE(mmu.calls.empty());
	EXPECT_EQ(mmu.multicalls, 0u);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(XenMulticall, WindowsFlushOutsideTheirLazyMode)
{
	// lazy is the mode the CPU is in, mode the one passed to xen_mc_issue. The flush is put off
	// only when they match; a mode of 0 matches none and so flushes even in lazy MMU mode.
	const struct {
		const char *what;
		int lazy;
		unsigned int mode;
		bool flushed;
	} table[] = {
		{ "page-table write, no lazy mode", PARAVIRT_LAZY_NONE, PARAVIRT_LAZY_MMU, true },
		{ "page-table write in lazy MMU mode", PARAVIRT_LAZY_MMU, PARAVIRT_LAZY_MMU, false },
		{ "CPU state in lazy MMU mode", PARAVIRT_LAZY_MMU, PARAVIRT_LAZY_CPU, true },
		{ "CPU state in lazy CPU mode", PARAVIRT_LAZY_CPU, PARAVIRT_LAZY_CPU, false },
		{ "must take effect at once", PARAVIRT_LAZY_MMU, 0, true },
	};
	for (const auto &row : table) {
		mmu = Mmu{};
		mmu.lazy_mode = row.lazy;
		queue_raw(__HYPERVISOR_set_segment_base, 8, row.mode);
		EXPECT_EQ(mmu.calls.size(), row.flushed ? 1u : 0u) << row.what;
		EXPECT_TRUE(arch_local_save_flags() & X86_EFLAGS_IF) << row.what;
		mmu.lazy_mode = PARAVIRT_LAZY_NONE;
		// Sends the entry in the deferred rows and finds nothing to do in the flushed ones, so
		// both kinds end with exactly one recorded call.
		xen_mc_flush();
		ASSERT_EQ(mmu.calls.size(), 1u) << row.what;
		/* One call goes straight through its slot, not wrapped in a multicall. */
		EXPECT_FALSE(mmu.calls[0].batched) << row.what;
		EXPECT_EQ(mmu.multicalls, 0u) << row.what;
	}
}

TEST_F(XenMulticall, LazyPageTableWritesCoalesce)
{
	mmu.lazy_mode = PARAVIRT_LAZY_MMU;
	queue_update(0x1000, 0x11);
	queue_update(0x2008, 0x22);
	queue_ext(MMUEXT_PIN_L1_TABLE, 0x77);
	EXPECT_TRUE(mmu.calls.empty());

	xen_leave_lazy_mmu();
	EXPECT_EQ(mmu.lazy_mode, PARAVIRT_LAZY_NONE);
	ASSERT_EQ(mmu.calls.size(), 2u);
	EXPECT_EQ(mmu.multicalls, 1u);
	EXPECT_EQ(mmu.calls[0].op, (unsigned long)__HYPERVISOR_mmu_update);
	// args[1] is the record count: both updates were merged into one call, while the extended
	// command needed an entry of its own. Two entries make one multicall.
	EXPECT_EQ(mmu.calls[0].args[1], 2u);
	EXPECT_EQ(mmu.calls[0].args[2], 0u);
	EXPECT_EQ(mmu.calls[0].args[3], (unsigned long)DOMID_SELF);
	EXPECT_EQ(mmu.calls[0].updates, (std::vector<std::pair<uint64_t, uint64_t>>{ { 0x1000, 0x11 }, { 0x2008, 0x22 } }));
	EXPECT_EQ(mmu.calls[1].op, (unsigned long)__HYPERVISOR_mmuext_op);
	EXPECT_EQ(mmu.calls[1].args[1], 1u);
	EXPECT_EQ(mmu.calls[1].exts, (std::vector<std::pair<unsigned int, unsigned long>>{ { MMUEXT_PIN_L1_TABLE, 0x77 } }));
}

TEST_F(XenMulticall, RecordArraysStopShortOfTheArenaEnd)
{
	const struct {
		const char *what;
		bool ext;
		unsigned int queued, first_count;
	} table[] = {
		/* 31 updates of 16 bytes end at byte 496; the 32nd would reach 512. */
		{ "page-table updates", false, 40, 31 },
		/* 21 commands of 24 bytes end at byte 504. */
		{ "extended commands", true, 30, 21 },
	};
	// The record that does not fit flushes the batch and starts the next one. With 40 updates, the
	// 32nd sends the first 31 and the remaining 9 go out on leaving lazy mode; with 30 commands
	// the split is 21 and 9. The loop index is stored in each record to prove the order.
	for (const auto &row : table) {
		mmu = Mmu{};
		mmu.lazy_mode = PARAVIRT_LAZY_MMU;
		for (unsigned int i = 0; i < row.queued; i++) {
			if (row.ext)
				queue_ext(MMUEXT_INVLPG_LOCAL, i);
			else
				queue_update(i * 8, i);
		}
		ASSERT_EQ(mmu.calls.size(), 1u) << row.what;
		EXPECT_EQ(mmu.calls[0].args[1], row.first_count) << row.what;
		xen_leave_lazy_mmu();
		ASSERT_EQ(mmu.calls.size(), 2u) << row.what;
		EXPECT_EQ(mmu.calls[1].args[1], row.queued - row.first_count) << row.what;
		/* Every record arrived once, in order. */
		std::vector<unsigned long> seen;
		for (const Call &c : mmu.calls) {
			for (auto &u : c.updates)
				seen.push_back((unsigned long)u.second);
			for (auto &e : c.exts)
				seen.push_back(e.second);
		}
		ASSERT_EQ(seen.size(), row.queued) << row.what;
		for (unsigned int i = 0; i < row.queued; i++)
			EXPECT_EQ(seen[i], i) << row.what;
	}
}

TEST_F(XenMulticall, ExtensionOnlyOfTheNewestCallOfTheSameHypercall)
{
	mmu.lazy_mode = PARAVIRT_LAZY_MMU;
	queue_ext(MMUEXT_TLB_FLUSH_LOCAL, 0);
	queue_update(0x10, 1);	/* after another hypercall: a new entry */
	queue_update(0x18, 2);	/* extends it */
	queue_ext(MMUEXT_TLB_FLUSH_LOCAL, 0);	/* the older mmuext entry is not the newest */

	xen_mc_batch();
	// The newest entry is an mmuext call, so there is nothing to extend and both pointers are
	// null. Nothing is queued, but the window still has to be closed.
	struct multicall_space none = xen_mc_extend_args(__HYPERVISOR_mmu_update, 16);
	EXPECT_EQ(none.mc, nullptr);
	EXPECT_EQ(none.args, nullptr);
	xen_mc_issue(PARAVIRT_LAZY_MMU);

	xen_leave_lazy_mmu();
	ASSERT_EQ(mmu.calls.size(), 3u);
	EXPECT_EQ(mmu.calls[0].args[1], 1u);
	EXPECT_EQ(mmu.calls[1].args[1], 2u);
	EXPECT_EQ(mmu.calls[2].args[1], 1u);
}

TEST_F(XenMulticall, FullBatchesFlushBeforeTheNextEntry)
{
	// Either limit can end a batch. 33 blocks of 8 bytes take only 264 bytes, so the entry count
	// decides; five blocks of 96 end at 480, so space does. Blocks of 9 bytes start 16 apart, the
	// 32nd ending at 496 + 9 = 505, so the count decides again.
	const struct {
		const char *what;
		size_t block;
		unsigned int entries, first_batch;
	} table[] = {
		{ "the 33rd entry", 8, 33, 32 },
		/* Blocks of 96 bytes: the sixth would end at byte 576. */
		{ "an entry that would reach byte 512", 96, 6, 5 },
		/* A 9-byte block is followed by one aligned at 16. */
		{ "aligned blocks", 9, 33, 32 },
	};
	for (const auto &row : table) {
		mmu = Mmu{};
		mmu.lazy_mode = PARAVIRT_LAZY_CPU;
		for (unsigned int i = 0; i < row.entries; i++)
			queue_raw(__HYPERVISOR_update_descriptor, row.block, PARAVIRT_LAZY_CPU);
		EXPECT_EQ(mmu.multicalls, 1u) << row.what;
		EXPECT_EQ(mmu.calls.size(), row.first_batch) << row.what;
		for (const Call &c : mmu.calls)
			EXPECT_EQ(c.args[0] & 7, 0u) << row.what << ": block not 8-byte aligned";
		mmu.lazy_mode = PARAVIRT_LAZY_NONE;
		xen_mc_flush();
		EXPECT_EQ(mmu.calls.size(), row.entries) << row.what;
	}
}

std::vector<int> order;
void order_cb(void *data) { order.push_back((int)(long)data); }
// Runs during a flush and queues an entry without issuing it, so the entry waits for a later
// flush.
void requeue_cb(void *)
{
	order.push_back(-1);
	struct multicall_space mcs = __xen_mc_entry(0);
	mcs.mc->op = __HYPERVISOR_fpu_taskswitch;
}

TEST_F(XenMulticall, CallbacksRunInOrderAfterTheBatch)
{
	order.clear();
	mmu.lazy_mode = PARAVIRT_LAZY_CPU;
	xen_mc_batch();
	for (int i = 0; i < 33; i++)
		xen_mc_callback(order_cb, (void *)(long)i);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
	/* The 33rd callback flushed the first 32. */
	ASSERT_EQ(order.size(), 32u);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(order[i], i);

	/* A callback's own entry lands in the next batch. */
	order.clear();
	// Callback 32 is still queued from the loop above, which is why it runs ahead of requeue_cb
	// and order becomes 32, -1.
	xen_mc_batch();
	xen_mc_callback(requeue_cb, nullptr);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
	mmu.lazy_mode = PARAVIRT_LAZY_NONE;
	xen_mc_flush();
	EXPECT_EQ(order, (std::vector<int>{ 32, -1 }));
	EXPECT_TRUE(mmu.calls.empty());
	xen_mc_flush();
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].op, (unsigned long)__HYPERVISOR_fpu_taskswitch);
}

TEST_F(XenMulticall, OneFailedCallWarnsOnceAndTheRestTakeEffect)
{
	ran = 0;
	// Only the middle of the three calls fails. The other two are still issued and both callbacks
	// still run.
	mmu.result[__HYPERVISOR_mmuext_op] = -22;
	mmu.lazy_mode = PARAVIRT_LAZY_MMU;
	queue_update(0x10, 1);
	queue_ext(MMUEXT_PIN_L2_TABLE, 5);
	queue_raw(__HYPERVISOR_set_segment_base, 8, PARAVIRT_LAZY_MMU);
	xen_mc_batch();
	xen_mc_callback(count_cb, (void *)1L);
	xen_mc_callback(count_cb, (void *)2L);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	xen_leave_lazy_mmu();
	EXPECT_EQ(mmu.calls.size(), 3u);
	EXPECT_EQ(ran, 3);
	EXPECT_EQ(host_warnings().size(), 1u);

	/* A single failed call, issued directly, warns too. */
	host_log_reset();
	// Lazy mode has ended, so this call is flushed as soon as its window closes.
	queue_ext(MMUEXT_PIN_L2_TABLE, 6);
	EXPECT_EQ(host_warnings().size(), 1u);
}

// Uses no fixture, since the fixture's disabled preemption would keep the first two checks from
// firing. The last case opens a window first, so that the oversized request is what stops it and
// not the preemption rule.
TEST(XenMulticallDeath, CallingRulesStopTheKernel)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	reset(false);
	/* Preemptible (interrupts on, count zero): the batch is not this CPU's to touch. */
	EXPECT_DEATH(xen_mc_flush(), "BUG");
	EXPECT_DEATH(__xen_mc_entry(8), "BUG");
	/* One request as large as the arena can never be met. */
	EXPECT_DEATH({
		xen_mc_batch();
		__xen_mc_entry(MC_ARGS);
	}, "BUG");
}

} // namespace
