/*
 * Cross-processor calls on host "processors": the sender side queues records
 * and asks for interrupts (recorded); the test then plays the target's
 * interrupt handler. Per-CPU data has one copy on the host, so every
 * processor shares one queue: the tests look at order and counts, not at
 * which processor drains. Also the boot options that size the numbering.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "common/printk_host.h"
#include "common/percpu_host.h"
#include "smp_env.h"

#include "host_prefix.h"
#include <varno/smp.h>
#include <varno/smp_call.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include "host_unprefix.h"

// Bounds of the boot option table that run_option walks; the end is one past the last entry.
extern "C" const struct obs_kernel_param host_smp_setup_start[], host_smp_setup_end[];

namespace {

// One call of note: the info pointer read back as a number, and whether interrupts were off at
// that moment.
struct Ran {
	int tag;
	bool irqs_off;
};
// Filled in the order the calls run, which the order checks rely on.
std::vector<Ran> ran;

void note(void *info)
{
	// The cast goes through long because C++ rejects a direct cast from a pointer to the narrower
	// int.
	ran.push_back({ (int)(long)info, irqs_disabled() });
}

/* The target's call-function interrupt: interrupts are off in a handler. */
void deliver()
{
	unsigned long flags;
	local_irq_save(flags);
	generic_smp_call_function_single_interrupt();
	local_irq_restore(flags);
}

class SmpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		// Tests start with processors 0 to 3; 4 is the first number out of range.
		host_cpus_reset(4);
		smp_env_reset();
		ran.clear();
		// Set before call_function_init, so the set-up runs as processor 0, the one that TearDown
		// passes to smpcfd_dead_cpu.
		cpu_number = 0;
		call_function_init();
	}
	void TearDown() override
	{
		deliver(); /* nothing may stay queued for the next test */
		smpcfd_dead_cpu(0);
		// Back to the full count, so the limit of four does not outlive the test.
		host_cpus_reset(HOST_NR_CPUS);
	}
};

TEST_F(SmpTest, CallToOwnProcessorRunsAtOnceWithInterruptsOff)
{
	// wait must make no difference here: the call has run by the time the function returns, and no
	// interrupt is asked for.
	for (int wait = 0; wait <= 1; wait++) {
		ran.clear();
		EXPECT_EQ(smp_call_function_single(0, note, (void *)7, wait), 0);
		ASSERT_EQ(ran.size(), 1u);
		EXPECT_TRUE(ran[0].irqs_off);
		EXPECT_TRUE(smp_env.single_ipis.empty());
	}
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(SmpTest, AbsentProcessorsAreRefusedAndTheRecordLeftFree)
{
	struct call_single_data csd = {};
	csd.func = note;
	set_cpu_online(2, false);

	// 2 is in range but offline, 4 equals nr_cpu_ids and 511 lies far past it.
	const int targets[] = { 2, 4 /* nr_cpu_ids */, 511 };
	for (int cpu : targets) {
		EXPECT_EQ(smp_call_function_single(cpu, note, nullptr, 1), -ENXIO) << cpu;
		EXPECT_EQ(smp_call_function_single(cpu, note, nullptr, 0), -ENXIO) << cpu;
		EXPECT_EQ(smp_call_function_single_async(cpu, &csd), -ENXIO) << cpu;
		// A flag left set would make the next use of this record wait for a call that was never
		// queued.
		EXPECT_EQ(csd.flags, 0u);
	}
	// Shows that no refused request reached the queue.
	deliver();
	EXPECT_TRUE(ran.empty());
	EXPECT_TRUE(smp_env.single_ipis.empty());
}

TEST_F(SmpTest, OneInterruptPerEmptyQueueAndRequestsRunInQueueOrder)
{
	struct call_single_data a = {}, b = {};
	a.func = b.func = note;
	a.info = (void *)1;
	b.info = (void *)2;

	EXPECT_EQ(smp_call_function_single_async(1, &a), 0);
	EXPECT_EQ(smp_call_function_single_async(1, &b), 0);
	/* The second found the queue non-empty: its interrupt is already on the way. */
	EXPECT_EQ(smp_env.single_ipis, std::vector<int>({ 1 }));
	// The record stays locked while it is queued; the drain below clears the flag and so frees it
	// for reuse.
	EXPECT_EQ(a.flags, (unsigned int)CSD_FLAG_LOCK);

	cpu_number = 1;
	deliver();
	ASSERT_EQ(ran.size(), 2u);
	EXPECT_EQ(ran[0].tag, 1);
	EXPECT_EQ(ran[1].tag, 2);
	EXPECT_TRUE(ran[0].irqs_off && ran[1].irqs_off);
	EXPECT_EQ(a.flags, 0u);
	EXPECT_EQ(b.flags, 0u);
	EXPECT_EQ(smp_env.irq_work_runs, 1);
}

TEST_F(SmpTest, ReusingARecordInFlightWarnsAndWaitsForIt)
{
	struct call_single_data a = {};
	a.func = note;
	a.flags = CSD_FLAG_LOCK; /* as if still queued: the wait ends when the "target" frees it */
	// The helper thread plays the target. The request below waits on this thread until the flag is
	// cleared, about 20 ms later; without the helper it would not return.
	std::thread target([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		__atomic_store_n(&a.flags, 0U, __ATOMIC_RELEASE);
	});
	EXPECT_EQ(smp_call_function_single_async(1, &a), 0);
	// Joined before the ASSERT, which may leave the function early: destroying a thread that is
	// still joinable ends the process.
	target.join();
	ASSERT_EQ(host_warnings().size(), 1u);
	deliver();
	EXPECT_EQ(ran.size(), 1u);
}

TEST_F(SmpTest, ManyQueuesOneRecordPerTargetAndOneInterruptForAll)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	for (unsigned int cpu : { 0u, 2u, 3u })
		cpumask_set_cpu(cpu, &mask);

	smp_call_function_many(&mask, note, (void *)5, false);
	/* The caller is left out; one interrupt for the set. */
	EXPECT_EQ(smp_env.mask_ipis, std::vector<std::vector<int>>({ { 2, 3 } }));
	EXPECT_TRUE(smp_env.single_ipis.empty());
	EXPECT_TRUE(ran.empty());
	deliver();
	EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SmpTest, ManyWithOneOtherTargetTakesTheSinglePathAndOnlySelfCallsNothing)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(0, &mask);
	// The mask holds just the caller, so nobody is left to interrupt.
	smp_call_function_many(&mask, note, nullptr, false);
	EXPECT_TRUE(smp_env.mask_ipis.empty());
	EXPECT_TRUE(smp_env.single_ipis.empty());

	cpumask_set_cpu(3, &mask);
	set_cpu_online(2, false);
	cpumask_set_cpu(2, &mask); /* offline: not a target */
	// The mask is now { 0, 2, 3 }. The caller and the offline processor drop out, which leaves 3
	// alone and so a single interrupt instead of a set.
	smp_call_function_many(&mask, note, nullptr, false);
	EXPECT_TRUE(smp_env.mask_ipis.empty());
	EXPECT_EQ(smp_env.single_ipis, std::vector<int>({ 3 }));
	deliver();
	EXPECT_EQ(ran.size(), 1u);
	// The EXPECT above does not stop the test, so the left side keeps ran[0] from being read when
	// nothing ran.
	EXPECT_TRUE(ran.empty() || ran[0].irqs_off);
}

TEST_F(SmpTest, OnEachCpuIncludesTheCallerAndSmpCallFunctionDoesNot)
{
	EXPECT_EQ(smp_call_function(note, nullptr, 0), 0);
	EXPECT_TRUE(ran.empty());
	EXPECT_EQ(smp_env.mask_ipis, std::vector<std::vector<int>>({ { 1, 2, 3 } }));
	deliver();
	EXPECT_EQ(ran.size(), 3u);

	ran.clear();
	smp_env_reset();
	EXPECT_EQ(on_each_cpu(note, (void *)9, 0), 0);
	ASSERT_EQ(ran.size(), 1u) << "the caller's own call runs at once";
	EXPECT_TRUE(ran[0].irqs_off);
	deliver();
	// One call by the caller itself plus one each for processors 1, 2 and 3.
	EXPECT_EQ(ran.size(), 4u);
}

bool odd_cpus(int cpu, void *)
{
	return cpu & 1;
}

TEST_F(SmpTest, OnEachCpuCondChoosesTheProcessors)
{
	on_each_cpu_cond(odd_cpus, note, nullptr, false, 0);
	/* Processors 1 and 3: two targets, none of them the caller. */
	EXPECT_EQ(smp_env.mask_ipis, std::vector<std::vector<int>>({ { 1, 3 } }));
	deliver();
	EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SmpTest, CallAnyPrefersTheCallerThenItsNode)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(0, &mask);
	cpumask_set_cpu(3, &mask);
	EXPECT_EQ(smp_call_function_any(&mask, note, nullptr, 0), 0);
	EXPECT_EQ(ran.size(), 1u);
	EXPECT_TRUE(smp_env.single_ipis.empty());

	/* Not in the mask: a processor of the caller's node comes before the first one. */
	smp_env.node_of_cpu[2] = 0;
	smp_env.node_of_cpu[1] = 1;
	smp_env.node_of_cpu[3] = 1;
	cpumask_clear(&mask);
	for (unsigned int cpu : { 1u, 2u, 3u })
		cpumask_set_cpu(cpu, &mask);
	// The caller, 0, shares node 0 with processor 2, while 1 and 3 are on node 1. So 2 is chosen
	// although 1 comes first in the mask.
	EXPECT_EQ(smp_call_function_any(&mask, note, nullptr, 0), 0);
	EXPECT_EQ(smp_env.single_ipis, std::vector<int>({ 2 }));
	deliver(); /* frees this processor's record for the next call */

	cpumask_clear(&mask);
	set_cpu_online(3, false);
	cpumask_set_cpu(3, &mask);
	// The one processor in the mask is offline, so there is nobody to choose.
	EXPECT_EQ(smp_call_function_any(&mask, note, nullptr, 0), -ENXIO);
}

TEST_F(SmpTest, DrainOnAnOfflineProcessorWarnsOnceAndStillRuns)
{
	struct call_single_data a = {};
	a.func = note;
	EXPECT_EQ(smp_call_function_single_async(1, &a), 0);
	// Taken offline only after queueing, since a request to an offline processor gets -ENXIO.
	set_cpu_online(1, false);
	cpu_number = 1;
	deliver();
	EXPECT_EQ(ran.size(), 1u);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("IPI on offline CPU 1"), std::string::npos);
	bool listed = false;
	for (const auto &line : host_log_texts())
		listed |= line.find("sent to offline CPU") != std::string::npos;
	EXPECT_TRUE(listed);

	/* The dying processor's own drain does not warn. */
	set_cpu_online(1, true);
	// The sender must be processor 0 again: as processor 1 the request would be a call to itself
	// and run at once instead of being queued.
	cpu_number = 0;
	EXPECT_EQ(smp_call_function_single_async(1, &a), 0);
	set_cpu_online(1, false);
	cpu_number = 1;
	unsigned long flags;
	local_irq_save(flags);
	smpcfd_dying_cpu(1);
	local_irq_restore(flags);
	EXPECT_EQ(ran.size(), 2u);
	EXPECT_EQ(host_warnings().size(), 1u);
}

int answer(void *par)
{
	// Turns 41 into 42, which shows that both the argument and the result get through.
	return *static_cast<int *>(par) + 1;
}

TEST_F(SmpTest, CallOnCpuReturnsTheResultAndPinsOnlyWhenAsked)
{
	int v = 41;
	EXPECT_EQ(smp_call_on_cpu(2, answer, &v, false), 42);
	EXPECT_TRUE(smp_env.vcpu_pins.empty());
	EXPECT_EQ(smp_call_on_cpu(2, answer, &v, true), 42);
	// The pin to processor 2 comes before the call, and -1 takes it off afterwards.
	EXPECT_EQ(smp_env.vcpu_pins, std::vector<int>({ 2, -1 }));
	set_cpu_online(3, false);
	EXPECT_EQ(smp_call_on_cpu(3, answer, &v, false), -ENXIO);
	EXPECT_EQ(smp_call_on_cpu(4, answer, &v, false), -ENXIO);
}

TEST_F(SmpTest, WakeUpAllIdleSkipsTheCaller)
{
	wake_up_all_idle_cpus();
	EXPECT_EQ(smp_env.woken_idle, std::vector<int>({ 1, 2, 3 }));
}

/* ---- boot options ---- */

int run_option(const char *name, const char *value)
{
	// Finds the early option with exactly this name and returns its handler's result. An unknown
	// name fails the test and gives -1.
	for (const struct obs_kernel_param *p = host_smp_setup_start; p < host_smp_setup_end; p++) {
		if (!strcmp(p->str, name) && p->early) {
			// The handler gets a writable copy of the value; the + 1 takes in the terminating
			// zero.
			std::vector<char> buf(value, value + strlen(value) + 1);
			return p->setup_func(buf.data());
		}
	}
	ADD_FAILURE() << "no early option " << name;
	return -1;
}

TEST_F(SmpTest, BootOptionsSizeTheNumbering)
{
	// maxcpus=0 has the same effect as nosmp. For nr_cpus only a value from 1 up to below the
	// current 4 counts: 2 lowers the number, while 0, -1, 4 and 9 leave it alone. The handlers
	// return 0 in every row.
	const struct {
		const char *name, *value;
		unsigned int nr_cpu_ids, max_cpus;
		int disabled;
	} cases[] = {
		{ "nosmp", "", 4, 0, 1 },
		{ "maxcpus", "0", 4, 0, 1 },
		/* One processor, but SMP support stays on. */
		{ "maxcpus", "1", 4, 1, 0 },
		{ "maxcpus", "3", 4, 3, 0 },
		{ "nr_cpus", "2", 2, NR_CPUS, 0 },
		{ "nr_cpus", "0", 4, NR_CPUS, 0 },
		{ "nr_cpus", "-1", 4, NR_CPUS, 0 },
		{ "nr_cpus", "4", 4, NR_CPUS, 0 },
		{ "nr_cpus", "9", 4, NR_CPUS, 0 },
	};
	for (const auto &c : cases) {
		// The options write to globals, so each row starts again from the same values.
		nr_cpu_ids = 4;
		setup_max_cpus = NR_CPUS;
		smp_env_reset();
		EXPECT_EQ(run_option(c.name, c.value), 0);
		EXPECT_EQ(nr_cpu_ids, c.nr_cpu_ids) << c.name << "=" << c.value;
		EXPECT_EQ(setup_max_cpus, c.max_cpus) << c.name << "=" << c.value;
		EXPECT_EQ(smp_env.smp_disabled, c.disabled) << c.name << "=" << c.value;
	}
	setup_max_cpus = NR_CPUS;
}

TEST_F(SmpTest, NumberingEndsAtTheHighestPossibleProcessor)
{
	struct cpumask possible;
	cpumask_clear(&possible);
	cpumask_set_cpu(0, &possible);
	// The count is the highest number plus one, 5 + 1 = 6, although 1 to 4 are not possible
	// processors.
	cpumask_set_cpu(5, &possible);
	cpumask_copy(&__cpu_possible_mask, &possible);
	setup_nr_cpu_ids();
	EXPECT_EQ(nr_cpu_ids, 6u);
}

TEST_F(SmpTest, SmpInitBringsUpPresentProcessorsUpToTheLimit)
{
	struct cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(0, &one);
	cpumask_copy(&__cpu_online_mask, &one);

	// The limit includes processor 0, which is already online: 1 and 2 bring the number to 3, and
	// no call is made for processor 3.
	setup_max_cpus = 3;
	smp_init();
	EXPECT_EQ(smp_env.cpu_up_calls, std::vector<unsigned int>({ 1, 2 }));
	EXPECT_EQ(smp_env.cpus_done_max, 3u);
	// The limit is a global that outlives the test.
	setup_max_cpus = NR_CPUS;
}

} // namespace
