/*
 * Secondary processors in the running kernel: every present processor came
 * up through the bring-up handshake, runs on its own APIC id with its
 * topology masks built, and is reached by the reschedule and call-function
 * interrupts. The hotplug case takes one processor down and brings it back.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <varno/sched.h>
#include <asm/apic.h>
#include <asm/current.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/apicdef.h>
#include <asm/page.h>
#include <asm/realmode.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/mc146818rtc.h>
#include <varno/spinlock.h>
#include "../../kernel/smpboot.h"
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/topology.h>

namespace {

// The cases here read what bring-up left in the cpumasks, cpu_data and per-CPU interrupt counters,
// or send an interrupt and look for its trace in a counter or in a record its callback wrote.
// Waits on another processor poll against IPI_WAIT_NS, so a dead one gives a failure instead of a
// hang. The interrupt-form and start-up failure cases point the global apic at a copy of the
// driver with some senders replaced. They must save the old pointer in real_apic first, because
// the replacements forward through it, and restore it before checking results.
constexpr u64 IPI_WAIT_NS = 10000000000ULL; /* generous: a loaded host may stall a processor for seconds */

// Filled in by the processor that runs record_where. Callers preset both fields to -1, which
// matches no processor number, so a callback that never ran shows up as a mismatch.
struct where_ran {
	int cpu;
	int apicid;
};

void record_where(void *info)
{
	auto *w = static_cast<where_ran *>(info);
	w->cpu = smp_processor_id();
	w->apicid = hard_smp_processor_id();
}

void smpboot_every_present_cpu_online(struct ktest *t)
{
	unsigned int cpu;

	KTEST_EXPECT_EQ(t, num_online_cpus(), num_present_cpus());
	for_each_present_cpu(cpu) {
		KTEST_EXPECT(t, cpu_online(cpu));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_callout_mask));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_callin_mask));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_initialized_mask));
		KTEST_EXPECT(t, cpu_data(cpu).loops_per_jiffy > 0);
		KTEST_EXPECT_EQ(t, cpu_data(cpu).cpu_index, cpu);
	}
}

void smpboot_each_cpu_runs_on_its_apic_id(struct ktest *t)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		where_ran w = { -1, -1 };
		// The final 1 makes the call wait for the callback, so w, which lives on this stack, is
		// complete when read and no longer in use when it goes out of scope.
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, record_where, &w, 1), 0);
		KTEST_EXPECT_EQ(t, w.cpu, cpu);
		// The id the processor reports for itself has to agree with two separate sources: the
		// per-CPU table and the driver's own mapping.
		KTEST_EXPECT_EQ(t, w.apicid, per_cpu(x86_cpu_to_apicid, cpu));
		KTEST_EXPECT_EQ(t, w.apicid, apic->cpu_present_to_apicid((int)cpu));
	}
}

/* Each other processor is seen running its own idle task (its idle loop). */
void smpboot_each_cpu_reaches_idle(struct ktest *t)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		// This processor is running the test thread, so its current task cannot be its idle task
		// while the loop polls.
		if ((int)cpu == raw_smp_processor_id())
			continue;
		struct task_struct *idle = idle_task((int)cpu);
		KTEST_ASSERT(t, idle != nullptr);
		KTEST_EXPECT(t, is_idle_task(idle));
		u64 start = sched_clock();
		// The other processor changes its current_task at any moment, so each pass must reload it.
		// One sighting is enough; the processor may leave idle again right after.
		while (READ_ONCE(per_cpu(current_task, cpu)) != idle) {
			if (sched_clock() - start > IPI_WAIT_NS) {
				ktest_fail(t, __FILE__, __LINE__, "CPU%u never seen idle", cpu);
				break;
			}
			cpu_relax();
		}
	}
}

void smpboot_topology_masks(struct ktest *t)
{
	unsigned int cpu, other;

	for_each_online_cpu(cpu) {
		const struct cpuinfo_x86 *c = &cpu_data(cpu);

		KTEST_EXPECT(t, cpumask_test_cpu(cpu, topology_sibling_cpumask(cpu)));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, topology_core_cpumask(cpu)));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_coregroup_mask((int)cpu)));
		KTEST_EXPECT(t, cpumask_test_cpu(cpu, &cpu_sibling_setup_mask));
		KTEST_EXPECT(t, c->booted_cores >= 1);
		// Looking the package up by physical id must lead back to the logical id stored in the
		// processor's own data.
		KTEST_EXPECT_EQ(t, topology_phys_to_logical_pkg(c->phys_proc_id), c->logical_proc_id);
		/* Siblings share a core and a package; core-map members share the package. */
		for_each_cpu(other, topology_sibling_cpumask(cpu)) {
			KTEST_EXPECT_EQ(t, cpu_data(other).phys_proc_id, c->phys_proc_id);
			KTEST_EXPECT_EQ(t, cpu_data(other).cpu_core_id, c->cpu_core_id);
			// Sibling masks must be symmetric: if 0 lists 1, then 1 must list 0.
			KTEST_EXPECT(t, cpumask_test_cpu(cpu, topology_sibling_cpumask(other)));
		}
		for_each_cpu(other, topology_core_cpumask(cpu))
			KTEST_EXPECT_EQ(t, cpu_data(other).phys_proc_id, c->phys_proc_id);
		KTEST_EXPECT(t, (int)cpumask_weight(topology_sibling_cpumask(cpu)) <= __max_smt_threads);
	}
}

// Returns true once the counter differs from before, false after IPI_WAIT_NS. Testing for a
// difference, not for a larger value, keeps it right when the counter wraps. The caller must
// sample before ahead of sending: with 41 sampled, a count of 42 ends the wait, but sampling 42
// after the interrupt landed would wait for one that never comes.
bool wait_for_change(const unsigned int *counter, unsigned int before)
{
	u64 start = sched_clock();

	while (AtomicRef(*counter).load(MemoryOrder::Relaxed) == before) {
		if (sched_clock() - start > IPI_WAIT_NS)
			return false;
		cpu_relax();
	}
	return true;
}

void smpboot_reschedule_ipi_reaches_each_cpu(struct ktest *t)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		const unsigned int *count = &per_cpu(irq_stat, cpu).irq_resched_count;
		unsigned int before = AtomicRef(*count).load(MemoryOrder::Relaxed);

		preempt_disable();
		smp_send_reschedule((int)cpu);
		preempt_enable();
		if (!wait_for_change(count, before))
			ktest_fail(t, __FILE__, __LINE__, "no reschedule interrupt on CPU%u", cpu);
	}
}

// Callbacks on several processors update these at the same time, hence the atomic count. The count
// and the mask are checked together: the count alone would not notice one processor running the
// callback twice and another not at all.
constinit atomic_t calls = ATOMIC_INIT(0);
constinit struct cpumask called;

void count_call(void *info)
{
	atomic_inc(&calls);
	cpumask_set_cpu((unsigned int)smp_processor_id(), &called);
}

void smpboot_call_function_ipi_reaches_each_cpu(struct ktest *t)
{
	struct cpumask others;
	unsigned int cpu;

	atomic_set(&calls, 0);
	cpumask_clear(&called);
	// Preemption stays off from here through the send, so the processor removed from the mask is
	// still the sending one. With four online and the test on 2, others is {0, 1, 3} and calls
	// must end at 3.
	preempt_disable();
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &others);
	// Interrupt counts are sampled only for processors below 64, which bounds the array on the
	// stack. Higher ones are still covered by calls and called.
	unsigned int before[NR_CPUS > 64 ? 64 : NR_CPUS] = {};
	for_each_cpu(cpu, &others)
		if (cpu < 64)
			before[cpu] = per_cpu(irq_stat, cpu).irq_call_count;
	// The true argument waits until every callback has finished, so calls and called are final
	// when checked below.
	smp_call_function_many(&others, count_call, nullptr, true);
	preempt_enable();

	KTEST_EXPECT_EQ(t, atomic_read(&calls), cpumask_weight(&others));
	KTEST_EXPECT(t, cpumask_equal(&called, &others));
	/*
	 * The handler counts its interrupt after it has drained the queue, so
	 * the call may be seen done a little before its count.
	 */
	for_each_cpu(cpu, &others)
		if (cpu < 64 && !wait_for_change(&per_cpu(irq_stat, cpu).irq_call_count, before[cpu]))
			ktest_fail(t, __FILE__, __LINE__, "no call-function interrupt counted on CPU%u", cpu);
}

/* The call-function sender picks the all-but-self shorthand only for exactly all others. */
struct ipi_record {
	int allbutself, mask;
};
constinit ipi_record ipi_seen;
constinit struct apic *real_apic;

// Counts call-function sends only, then forwards every vector. It must go through real_apic: apic
// points at the recorder during the measurement, and using it would call this function again.
void rec_allbutself(int vector)
{
	if (vector == CALL_FUNCTION_VECTOR)
		ipi_seen.allbutself++;
	real_apic->send_IPI_allbutself(vector);
}

void rec_mask(const struct cpumask *mask, int vector)
{
	if (vector == CALL_FUNCTION_VECTOR)
		ipi_seen.mask++;
	real_apic->send_IPI_mask(mask, vector);
}

void smpboot_call_function_ipi_form(struct ktest *t)
{
	struct cpumask others, one;
	unsigned long flags;

	// With two processors the single other one is also all the others, so both table rows would
	// hold the same mask and the second could not expect a different form.
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three processors");

	// With interrupts off the thread cannot move, so others keeps meaning all but this processor,
	// and no handler here can send through the recorder in the middle of a measurement.
	local_irq_save(flags);
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &others);
	cpumask_clear(&one);
	cpumask_set_cpu(cpumask_first(&others), &one);

	static struct apic recorder;
	real_apic = apic;
	recorder = *apic;
	recorder.send_IPI_allbutself = rec_allbutself;
	recorder.send_IPI_mask = rec_mask;

	struct {
		const struct cpumask *target;
		int allbutself, mask;
	} const table[] = {
		{ &others, 1, 0 },
		{ &one, 0, 1 },
	};
	int results[2][2];
	for (int i = 0; i < 2; i++) {
		ipi_seen = {};
		apic = &recorder;
		// The sender is called directly and this case queues no function; only the choice of
		// sending method is measured.
		native_send_call_func_ipi(table[i].target);
		apic = real_apic;
		results[i][0] = ipi_seen.allbutself;
		results[i][1] = ipi_seen.mask;
	}
	local_irq_restore(flags);

	// Results are compared only now, so failure reports are not made with interrupts off or
	// through the recorder.
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, results[i][0], table[i].allbutself);
		KTEST_EXPECT_EQ(t, results[i][1], table[i].mask);
	}
}

/* A processor taken down leaves every mask and comes back through the trampoline. */
void smpboot_cpu_down_and_up(struct ktest *t)
{
	// With online processors numbered from 0 without gaps this is the last one, for example 3 of
	// four. Zero means there is only one, which cannot be taken down.
	unsigned int cpu = num_online_cpus() - 1;

	if (cpu == 0)
		KTEST_SKIP(t, "needs a second processor");

	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	KTEST_EXPECT(t, !cpu_online(cpu));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, cpu_callin_mask));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, cpu_callout_mask));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, &cpu_sibling_setup_mask));
	// Even its own bit must be gone, the one smpboot_topology_masks requires of every online
	// processor.
	KTEST_EXPECT_EQ(t, cpumask_weight(topology_sibling_cpumask(cpu)), 0);
	unsigned int other;
	for_each_online_cpu(other)
		KTEST_EXPECT(t, !cpumask_test_cpu(cpu, topology_core_cpumask(other)));

	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	KTEST_EXPECT(t, cpu_online(cpu));
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_callin_mask));
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, topology_sibling_cpumask(cpu)));

	// Mask bits alone do not prove that the processor executes code again; running a function on
	// it does.
	where_ran w = { -1, -1 };
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, record_where, &w, 1), 0);
	KTEST_EXPECT_EQ(t, w.cpu, cpu);
}

/* Start-up failures, with the APIC driver's senders counted. */
constinit int wakeups, icr_writes;

// Returning success sends native_cpu_up on to wait for the processor, which is the path the
// timeout case measures.
int silent_wakeup(int apicid, unsigned long start_eip)
{
	wakeups++;
	return 0; /* reported as sent; nothing reaches the processor */
}

// The write is passed on, so interrupts the running kernel sends in the meantime still go out.
void counting_icr_write(u32 low, u32 high)
{
	icr_writes++;
	real_apic->icr_write(low, high);
}

// The copy keeps the driver's other methods working, and apic is switched last, once the hooks and
// counters are ready. The caller supplies the storage and must set apic back to real_apic before
// installing again; otherwise real_apic would become the recorder and counting_icr_write would
// call itself.
struct apic *install_recorder(struct apic *recorder)
{
	real_apic = apic;
	*recorder = *apic;
	recorder->wakeup_secondary_cpu = silent_wakeup;
	recorder->icr_write = counting_icr_write;
	wakeups = icr_writes = 0;
	apic = recorder;
	return real_apic;
}

/* A processor without an APIC id is refused before any interrupt is sent. */
void smpboot_cpu_without_apic_id_is_refused(struct ktest *t)
{
	static struct apic recorder;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		if (apic->cpu_present_to_apicid((int)cpu) == (int)BAD_APICID)
			break;
	// The loop ran out without a break: every possible processor has an APIC id.
	if (cpu >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a possible processor the firmware does not list");

	install_recorder(&recorder);
	int ret = native_cpu_up(cpu, current);
	apic = real_apic;
	KTEST_EXPECT_EQ(t, ret, -EINVAL);
	KTEST_EXPECT_EQ(t, wakeups, 0);
	KTEST_EXPECT_EQ(t, icr_writes, 0);
	KTEST_EXPECT(t, !cpu_online(cpu));
}

/* A processor that never runs: -EIO after ten seconds, warm-reset state cleared. */
void smpboot_silent_cpu_times_out(struct ktest *t)
{
	static struct apic recorder;
	// Starting from -1 makes the search include processor 0. With four present and maxcpus=2,
	// online is {0, 1} and this gives 2.
	unsigned int cpu = (unsigned int)cpumask_next_zero(-1, cpu_online_mask);

	if (!ktest_named("smpboot_fail"))
		KTEST_SKIP(t, "waits ten seconds by design: run it by name");
	if (cpu >= nr_cpu_ids || !cpu_present(cpu))
		KTEST_SKIP(t, "needs a present processor left offline (maxcpus=)");
	// native_cpu_up is called directly here and takes the idle task as an argument, so it has to
	// be fetched first.
	struct task_struct *idle = idle_thread_get(cpu);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(idle));

	u64 start = sched_clock();
	install_recorder(&recorder);
	int ret = native_cpu_up(cpu, idle);
	apic = real_apic;
	u64 waited = sched_clock() - start;

	KTEST_EXPECT_EQ(t, ret, -EIO);
	KTEST_EXPECT_EQ(t, wakeups, 1);
	// The bound is a second below the nominal ten, leaving slack between the clocks that time the
	// wait.
	KTEST_EXPECT(t, waited >= 9000000000ULL);
	KTEST_EXPECT(t, !cpu_online(cpu));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, cpu_callout_mask));

	unsigned long flags;
	// A CMOS read selects a register and then reads its data, so the lock keeps another user from
	// changing the selection in between.
	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char shutdown_status = CMOS_READ(0x0f);
	spin_unlock_irqrestore(&rtc_lock, flags);
	KTEST_EXPECT_EQ(t, shutdown_status, 0);
	// These are physical addresses reached through the kernel's direct mapping; volatile forces a
	// real load from memory.
	KTEST_EXPECT_EQ(t, *(volatile u32 *)__va(0x467), 0);
	KTEST_EXPECT_EQ(t, *(volatile u32 *)__va((unsigned long)real_mode_header->trampoline_status), 0);
}

} // namespace

KTEST_SUITE(smpboot,
	    KTEST_CASE(smpboot_every_present_cpu_online),
	    KTEST_CASE(smpboot_each_cpu_runs_on_its_apic_id),
	    KTEST_CASE(smpboot_each_cpu_reaches_idle),
	    KTEST_CASE(smpboot_topology_masks),
	    KTEST_CASE(smpboot_reschedule_ipi_reaches_each_cpu),
	    KTEST_CASE(smpboot_call_function_ipi_reaches_each_cpu),
	    KTEST_CASE(smpboot_call_function_ipi_form));

KTEST_SUITE(smpboot_hotplug, KTEST_CASE(smpboot_cpu_down_and_up));

/* Ten seconds of waiting by design: run by name. */
KTEST_SUITE(smpboot_fail, KTEST_CASE(smpboot_cpu_without_apic_id_is_refused),
	    KTEST_CASE(smpboot_silent_cpu_times_out));
