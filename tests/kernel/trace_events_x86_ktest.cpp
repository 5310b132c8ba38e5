/*
 * The system vectors' and page faults' events: the first of them enabled
 * puts every processor on the tracing descriptor table, the last one
 * disabled puts them back, also while the task that enables them is moved
 * from processor to processor; the handlers of self-sent vectors and of the
 * local timer record their entry and exit with the vector; a kernel read
 * of an unmapped page and a program's faults record the mode they came
 * from; register reads and writes through the accessors record the value,
 * and a read that faulted its " #GP"; a lazy processor's switch to the
 * kernel's tables from the idle routines records its flush with RCU
 * watching.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mm_space.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <varno/trace_events_irq_vectors.h>
#include <varno/trace_events_tlb.h>
#include "ktest_tracefs.h"
#include "ktest_uprog.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;
constexpr int MAX_CPUS = 8;

unsigned long idt_base[MAX_CPUS];

void read_idt(void *)
{
	struct desc_ptr d;
	store_idt(&d);
	const int cpu = smp_processor_id();
	if (cpu < MAX_CPUS)
		idt_base[cpu] = d.address;
}

/* Every online processor (of the first MAX_CPUS) runs on the table at base. */
bool all_on(unsigned long base)
{
	memset(idt_base, 0, sizeof(idt_base));
	on_each_cpu(read_idt, nullptr, 1);
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu < MAX_CPUS && idt_base[cpu] != base)
			return false;
	}
	return true;
}

/* A step: an enable file written, and the table every processor must be on after it. */
struct table_step {
	const char *path;
	const char *value;
	bool tracing;
};

void tracing_table_follows_the_events(struct ktest *t)
{
	static const table_step steps[] = {
		{ "events/irq_vectors/local_timer_entry/enable", "1", true },
		/* A second event does not load it again, and keeps it while the first goes. */
		{ "events/exceptions/page_fault_user/enable", "1", true },
		{ "events/irq_vectors/local_timer_entry/enable", "0", true },
		{ "events/exceptions/page_fault_user/enable", "0", false },
		{ "events/irq_vectors/enable", "1", true },
		{ "events/irq_vectors/enable", "0", false },
	};
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	/* The plain table is used through its read-only alias. */
	const unsigned long plain = idt_descr.address, tracing = trace_idt_descr.address;
	KTEST_ASSERT(t, all_on(plain));
	for (const table_step &s : steps) {
		KTEST_CASE_EQ(t, s.path, ktest_tracefs::write(s.path, s.value), 1L);
		KTEST_CASE_EQ(t, s.path, all_on(s.tracing ? tracing : plain), true);
	}
}

/* A processor the switch missed stays on the old table: a few looks a while apart tell. */
bool settles_on(unsigned long base)
{
	for (int i = 0; i < 20; i++) {
		if (all_on(base))
			return true;
		msleep(1);
	}
	return false;
}

void probe_vector_none(void *, int) {}

/* Moves its target from processor to processor until told to stop. */
int move_around(void *data)
{
	auto *target = static_cast<struct task_struct *>(data);
	unsigned int cpu = cpumask_first(cpu_online_mask);

	while (!kthread_should_stop()) {
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
		set_cpus_allowed_ptr(target, cpumask_of(cpu));
		udelay(20);
	}
	return 0;
}

/*
 * The first probe and the last one switch every processor, the one the
 * registering task runs on included, even while that task is moved from
 * processor to processor meanwhile: a task moved between the others'
 * switch and its own would switch a processor twice and leave its first
 * one on the old table.
 */
void tracing_table_follows_a_moving_registrar(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	const unsigned long plain = idt_descr.address, tracing = trace_idt_descr.address;
	static cpumask_t allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	struct task_struct *mover = kthread_run(move_around, current, "kt_idt_mover");
	KTEST_ASSERT(t, !IS_ERR(mover));
	int missed_on = 0, missed_off = 0, rounds = 0;
	for (; rounds < 400; rounds++) {
		if (register_trace_local_timer_entry(probe_vector_none, nullptr))
			break;
		if (!settles_on(tracing))
			missed_on++;
		unregister_trace_local_timer_entry(probe_vector_none, nullptr);
		if (!settles_on(plain))
			missed_off++;
	}
	kthread_stop(mover);
	set_cpus_allowed_ptr(current, &allowed);
	synchronize_sched();
	KTEST_EXPECT_EQ(t, rounds, 400);
	KTEST_EXPECT_EQ(t, missed_on, 0);
	KTEST_EXPECT_EQ(t, missed_off, 0);
	KTEST_EXPECT(t, all_on(plain));
}

struct vector_case {
	int vector;
	const char *name;
};

/* Vectors whose handlers have nothing to do when sent to this processor out of turn. */
const vector_case self_sent[] = {
	{ SPURIOUS_APIC_VECTOR, "spurious_apic" },	     { RESCHEDULE_VECTOR, "reschedule" },
	{ CALL_FUNCTION_VECTOR, "call_function" },	     { CALL_FUNCTION_SINGLE_VECTOR, "call_function_single" },
	{ X86_PLATFORM_IPI_VECTOR, "x86_platform_ipi" },
};

struct irq_work work;
int work_ran;
void work_fn(struct irq_work *) { WRITE_ONCE(work_ran, 1); }

void vector_lines_pair_entry_and_exit(struct ktest *t)
{
	if (disable_apic || !boot_cpu_has(X86_FEATURE_APIC) || apic == &apic_noop)
		KTEST_SKIP(t, "no local APIC");
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/irq_vectors/enable", "1") == 1);
	for (const vector_case &v : self_sent) {
		unsigned long flags;
		local_irq_save(flags);
		apic->send_IPI_self(v.vector);
		local_irq_restore(flags);
		udelay(100);
	}
	init_irq_work(&work, work_fn);
	work_ran = 0;
	irq_work_queue(&work);
	for (int i = 0; i < 100000 && !READ_ONCE(work_ran); i++)
		udelay(1);
	/* Ticks taken while sleeping. */
	schedule_timeout_uninterruptible(3);
	ktest_tracefs::write("events/irq_vectors/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, READ_ONCE(work_ran), 1);

	char l[2][64];
	for (const vector_case &v : self_sent) {
		snprintf(l[0], sizeof(l[0]), "%s_entry: vector=%d\n", v.name, v.vector);
		snprintf(l[1], sizeof(l[1]), "%s_exit: vector=%d\n", v.name, v.vector);
		const char *const lines[] = { l[0], l[1] };
		KTEST_CASE_EQ(t, v.name, ktest_tracefs::in_order(buf, lines, 2), true);
	}
	const char *const work_lines[] = { "irq_work_entry: vector=246\n", "irq_work_exit: vector=246\n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, work_lines, 2));
	const char *const timer_lines[] = { "local_timer_entry: vector=239\n", "local_timer_exit: vector=239\n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, timer_lines, 2));

	ktest_tracefs::read("events/irq_vectors/spurious_apic_exit/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int vector;\toffset:16;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"vector=%d\", REC->vector") != nullptr);
	kfree(buf);
}

/*
 * A kernel read of a vmalloc area's guard page faults in kernel mode with a
 * read of a page not present (error code 0); a program's own faults come
 * from user mode (bit 2 of the code).
 */
void page_fault_lines_tell_the_mode(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	u8 *area = static_cast<u8 *>(vmalloc(4096));
	KTEST_ASSERT(t, buf && area);
	u64 v = 0;
	long got = 0;
	int ran = -1;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/exceptions/enable", "1") == 1);
	got = probe_kernel_read(&v, area + 4096, sizeof(v));
	{
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		static const char *const args[] = { "comm", "exec_target", nullptr };
		if (runner.ok())
			ran = runner.run("exec_target", args, &r);
	}
	ktest_tracefs::write("events/exceptions/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	vfree(area);
	KTEST_EXPECT(t, got < 0);
	KTEST_EXPECT_EQ(t, ran, 0);

	char want[96];
	snprintf(want, sizeof(want), "page_fault_kernel: address=%pf ip=", area + 4096);
	const char *at = strstr(buf, want);
	KTEST_EXPECT(t, at != nullptr);
	if (at) {
		const char *eol = strchr(at, '\n');
		const char *code = strstr(at, " error_code=0x0\n");
		KTEST_EXPECT(t, code && code < eol + 1 && code + 16 == eol + 1);
	}
	const char user[] = "page_fault_user: address=";
	at = strstr(buf, user);
	KTEST_EXPECT(t, at != nullptr);
	if (at) {
		const char *code = strstr(at, "error_code=0x");
		KTEST_ASSERT(t, code);
		unsigned long ec = simple_strtoul(code + strlen("error_code=0x"), nullptr, 16);
		KTEST_EXPECT_EQ(t, ec & 4, 4UL);
	}
	ktest_tracefs::read("events/exceptions/page_fault_user/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long error_code;\toffset:32;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"address=%pf ip=%pf error_code=0x%lx\", (void *)REC->address, "
				    "(void *)REC->ip, REC->error_code") != nullptr);
	kfree(buf);
}

/*
 * A register number outside every documented range: its read faults on
 * real processors, though an emulator may answer it (QEMU's TCG reads 0).
 * The recorders are also called by hand, as an accessor whose access
 * faulted calls them.
 */
constexpr u32 NO_SUCH_MSR = 0x1fffffffU;

void msr_lines_show_value_and_fault(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	u64 cs = 0, missing = 1;
	int read_err = 0;
	unsigned long flags;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/msr/enable", "1") == 1);
	local_irq_save(flags);
	rdmsrl(MSR_SYSENTER_CS, cs);
	/* The same value back: nothing changes. */
	wrmsrl(MSR_SYSENTER_CS, cs);
	read_err = rdmsrl_safe(NO_SUCH_MSR, &missing);
	local_irq_restore(flags);
	do_trace_write_msr(NO_SUCH_MSR, 0x42, -EIO);
	do_trace_rdpmc(1, 0x1234, 0);
	ktest_tracefs::write("events/msr/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT(t, read_err == 0 || (read_err == -EIO && missing == 0));

	char l[5][64];
	snprintf(l[0], sizeof(l[0]), "read_msr: 174, value %llx\n", (unsigned long long)cs);
	snprintf(l[1], sizeof(l[1]), "write_msr: 174, value %llx\n", (unsigned long long)cs);
	/* A faulted read records the value 0. */
	snprintf(l[2], sizeof(l[2]), "read_msr: %x, value %llx%s\n", NO_SUCH_MSR,
		 read_err ? 0ULL : (unsigned long long)missing, read_err ? " #GP" : "");
	snprintf(l[3], sizeof(l[3]), "write_msr: %x, value 42 #GP\n", NO_SUCH_MSR);
	snprintf(l[4], sizeof(l[4]), "rdpmc: 1, value 1234\n");
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));

	ktest_tracefs::read("events/msr/read_msr/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned msr;\toffset:16;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:int failed;\toffset:32;\tsize:4;\tsigned:1;") != nullptr);
	kfree(buf);
}

/* Counts only the flushes of the watched processor while armed: others switch tasks meanwhile. */
struct flush_watch {
	int cpu;
	bool armed;
	int calls;
	int unwatched;
	int reason;
	unsigned long pages;
};

void probe_flush_watch(void *data, int reason, unsigned long pages)
{
	auto *w = static_cast<flush_watch *>(data);

	if (!READ_ONCE(w->armed) || (int)raw_smp_processor_id() != w->cpu)
		return;
	w->calls++;
	w->reason = reason;
	w->pages = pages;
	if (!rcu_is_watching())
		w->unwatched++;
}

/*
 * An idle state that loses the translation cache drops the borrowed
 * address space first (leave_mm) while RCU is not watching: the flush it
 * records must make RCU watch, or a probe could run on a freed table. The
 * processor is made lazy on a stand-in address space for the call, and
 * put back on its own afterwards.
 */
void lazy_leave_records_with_rcu_watching(struct ktest *t)
{
	static struct mm_struct stand_in;
	flush_watch w = {};
	unsigned long flags;

	KTEST_ASSERT(t, register_trace_tlb_flush(probe_flush_watch, &w) == 0);
	local_irq_save(flags);
	const int cpu = (int)smp_processor_id();
	w.cpu = cpu;
	struct mm_struct *const mm = this_cpu_read(cpu_tlbstate.active_mm);
	const int state = this_cpu_read(cpu_tlbstate.state);
	cpumask_clear(mm_cpumask(&stand_in));
	cpumask_set_cpu((unsigned int)cpu, mm_cpumask(&stand_in));
	this_cpu_write(cpu_tlbstate.active_mm, &stand_in);
	this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
	rcu_idle_enter();
	const bool idle = !rcu_is_watching();
	WRITE_ONCE(w.armed, true);
	leave_mm(cpu);
	WRITE_ONCE(w.armed, false);
	rcu_idle_exit();
	const bool left = !cpumask_test_cpu((unsigned int)cpu, mm_cpumask(&stand_in));
	this_cpu_write(cpu_tlbstate.active_mm, mm);
	this_cpu_write(cpu_tlbstate.state, state);
	load_new_mm_cr3(mm->pgd);
	local_irq_restore(flags);
	unregister_trace_tlb_flush(probe_flush_watch, &w);
	synchronize_sched();
	KTEST_EXPECT(t, idle);
	KTEST_EXPECT(t, left);
	KTEST_EXPECT_EQ(t, w.calls, 1);
	KTEST_EXPECT_EQ(t, w.reason, (int)TLB_FLUSH_ON_TASK_SWITCH);
	KTEST_EXPECT_EQ(t, w.pages, TLB_FLUSH_ALL);
	KTEST_EXPECT_EQ(t, w.unwatched, 0);
}

} // namespace

KTEST_SUITE(trace_events_x86, KTEST_CASE(tracing_table_follows_the_events),
	    KTEST_CASE(tracing_table_follows_a_moving_registrar),
	    KTEST_CASE(vector_lines_pair_entry_and_exit), KTEST_CASE(page_fault_lines_tell_the_mode),
	    KTEST_CASE(msr_lines_show_value_and_fault), KTEST_CASE(lazy_leave_records_with_rcu_watching));
