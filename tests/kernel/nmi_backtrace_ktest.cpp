/*
 * Back traces of every processor through NMIs. Test threads keep the other
 * processors busy -- one of them spinning with interrupts off, which only an
 * NMI gets through to -- while the suite (pinned to CPU 0) asks for the back
 * traces directly and through /proc/sysrq-trigger, then reads the log back:
 * each processor must have answered, the spinning ones with their registers
 * and the function they spin in. Also the memory report and the
 * hard-lockup period.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/nmi.h>
#include <varno/page_services.h>
#include <varno/pid_namespace.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include "ktest_log.h"
#include "ktest_threads.h"

/* Named C functions, so that their names can be found in the printed back traces. */
extern "C" {
void nmi_bt_ktest_spin_irqs_off(void);
void nmi_bt_ktest_spin_preempt_off(void);
extern atomic_long_t num_poisoned_pages;
}

namespace {

int g_spinning;
bool g_release;

constexpr unsigned long X86_EFLAGS_IF_BIT = 0x200;

} // namespace

noinline void nmi_bt_ktest_spin_irqs_off(void)
{
	local_irq_disable();
	AtomicRef(g_spinning).fetch_add(1, MemoryOrder::SeqCst);
	while (!READ_ONCE(g_release))
		cpu_relax();
	local_irq_enable();
}

noinline void nmi_bt_ktest_spin_preempt_off(void)
{
	preempt_disable();
	AtomicRef(g_spinning).fetch_add(1, MemoryOrder::SeqCst);
	while (!READ_ONCE(g_release))
		cpu_relax();
	preempt_enable();
}

namespace {

int spin_irqs_off_fn(void *)
{
	nmi_bt_ktest_spin_irqs_off();
	return ktest_threads::park_until_stopped();
}

int spin_preempt_off_fn(void *)
{
	nmi_bt_ktest_spin_preempt_off();
	return ktest_threads::park_until_stopped();
}

/*
 * Spinning threads on other processors for the length of a case: the first
 * other online processor spins with interrupts off, and with all_busy every
 * further one with preemption off.
 */
class [[nodiscard]] Spinners {
public:
	Spinners(int self, bool all_busy)
	{
		int cpu, n = 0;

		g_spinning = 0;
		g_release = false;
		for_each_online_cpu(cpu) {
			if (cpu == self || (n > 0 && !all_busy) || n >= MAX)
				continue;
			auto fn = n == 0 ? spin_irqs_off_fn : spin_preempt_off_fn;
			struct task_struct *p = kthread_create(fn, nullptr, "ktest-nmibt/%d", cpu);
			if (IS_ERR(p))
				continue;
			kthread_bind(p, (unsigned int)cpu);
			wake_up_process(p);
			if (n == 0)
				irqs_off_cpu_ = cpu;
			threads_[n++] = p;
		}
		count_ = n;
		started_ = ktest_threads::yield_until(
			[&] { return AtomicRef(g_spinning).load(MemoryOrder::SeqCst) == count_; },
			10000000000ULL);
	}
	~Spinners()
	{
		WRITE_ONCE(g_release, true);
		for (int i = 0; i < count_; i++)
			kthread_stop(threads_[i]);
	}
	Spinners(const Spinners &) = delete;
	Spinners &operator=(const Spinners &) = delete;

	bool started() const { return started_; }
	int count() const { return count_; }
	int irqs_off_cpu() const { return irqs_off_cpu_; }
	bool spins(int cpu) const
	{
		for (int i = 0; i < count_; i++)
			if (task_cpu(threads_[i]) == (unsigned int)cpu)
				return true;
		return false;
	}

private:
	static constexpr int MAX = 16;
	struct task_struct *threads_[MAX] = {};
	int count_ = 0;
	int irqs_off_cpu_ = -1;
	bool started_ = false;
};

constexpr size_t TEXT_SIZE = 96 * 1024;
constexpr size_t DICT_SIZE = 4096;

/* The log text since a sequence number. */
class LogSince {
public:
	explicit LogSince(u64 seq)
		: text_(static_cast<char *>(kmalloc(TEXT_SIZE, GFP_KERNEL))),
		  dict_(static_cast<char *>(kmalloc(DICT_SIZE, GFP_KERNEL)))
	{
		if (text_ && dict_)
			ktest_log::since(seq, text_, TEXT_SIZE, dict_, DICT_SIZE);
		else if (text_)
			text_[0] = '\0';
	}
	~LogSince()
	{
		kfree(text_);
		kfree(dict_);
	}
	LogSince(const LogSince &) = delete;
	LogSince &operator=(const LogSince &) = delete;

	const char *text() const { return text_ ? text_ : ""; }
	bool ok() const { return text_ != nullptr; }

private:
	char *text_;
	char *dict_;
};

int count_of(const char *hay, const char *needle)
{
	int n = 0;
	size_t len = strlen(needle);

	for (const char *p = strstr(hay, needle); p; p = strstr(p + len, needle))
		n++;
	return n;
}

/* One processor's answer in the log: its header line and what follows up to the next answer. */
struct Answer {
	int full;		/* "NMI backtrace for cpu N" lines */
	int skipped;		/* "... skipped: idling at pc X" lines */
	unsigned long idle_pc;	/* X of the last one */
	const char *body;	/* after the last full header */
	size_t body_len;
};

Answer answer_of(const char *text, int cpu)
{
	char full[48], skipped[64];
	Answer a = {};

	snprintf(full, sizeof(full), "NMI backtrace for cpu %d\n", cpu);
	snprintf(skipped, sizeof(skipped), "NMI backtrace for cpu %d skipped: idling at pc ", cpu);
	a.full = count_of(text, full);
	a.skipped = count_of(text, skipped);
	if (const char *p = strstr(text, skipped)) {
		char num[24] = {};
		p += strlen(skipped);
		for (size_t i = 0; i < sizeof(num) - 1 && p[i] && p[i] != '\n'; i++)
			num[i] = p[i];
		if (kstrtoul(num, 0, &a.idle_pc))
			a.idle_pc = 0;
	}
	if (const char *p = strstr(text, full)) {
		a.body = p + strlen(full);
		const char *end = strstr(a.body, "NMI backtrace for cpu ");
		a.body_len = end ? (size_t)(end - a.body) : strlen(a.body);
	}
	return a;
}

/* Whether the answer's text contains needle. */
bool body_has(const Answer &a, const char *needle)
{
	size_t n = strlen(needle);

	if (!a.body || n > a.body_len)
		return false;
	for (size_t i = 0; i + n <= a.body_len; i++)
		if (!memcmp(a.body + i, needle, n))
			return true;
	return false;
}

/*
 * The rest of the answer's line that starts at key (up to size - 1
 * characters) into out; false when the answer has no such text.
 */
bool line_after(const Answer &a, const char *key, char *out, size_t size)
{
	size_t k = strlen(key);

	out[0] = '\0';
	if (!a.body)
		return false;
	for (size_t i = 0; i + k <= a.body_len; i++) {
		if (memcmp(a.body + i, key, k))
			continue;
		size_t n = 0;
		for (const char *p = a.body + i + k; n < size - 1 && p < a.body + a.body_len && *p != '\n'; p++)
			out[n++] = *p;
		out[n] = '\0';
		return true;
	}
	return false;
}

/* Whether the register dump's instruction pointer lies in the function fn ("name+"). */
bool rip_in(const Answer &a, const char *fn)
{
	char line[128];

	/* "RIP: 0010:[<address>] name+offset/size" */
	if (!line_after(a, "RIP: ", line, sizeof(line)))
		return false;
	const char *name = strstr(line, "] ");
	return name && !strncmp(name + 2, fn, strlen(fn));
}

/* The interrupted flags of the register dump of an answer, or ~0 when missing. */
unsigned long eflags_of(const Answer &a)
{
	char num[24];
	unsigned long v;

	if (!line_after(a, "EFLAGS: ", num, sizeof(num)))
		return ~0UL;
	return kstrtoul(num, 16, &v) ? ~0UL : v;
}

struct NmiCounts {
	unsigned int n[NR_CPUS];
};

void snapshot_nmis(NmiCounts *c)
{
	int cpu;

	for_each_possible_cpu(cpu)
		c->n[cpu] = READ_ONCE(nmi_count(cpu));
}

/*
 * Every online processor answered exactly once; the spinning ones with
 * their registers (the interrupts-off one shows IF clear and its spinning
 * function), idle ones at most skipped at a pc of the idle code.
 */
void check_answers(struct ktest *t, const char *text, const Spinners &s, int self)
{
	int cpu;

	for_each_online_cpu(cpu) {
		Answer a = answer_of(text, cpu);

		if (a.full + a.skipped != 1) {
			ktest_fail(t, __FILE__, __LINE__, "cpu %d answered %d+%d times", cpu, a.full,
				   a.skipped);
			continue;
		}
		if (a.skipped) {
			if (cpu == self || s.spins(cpu) || !cpu_in_idle(a.idle_pc))
				ktest_fail(t, __FILE__, __LINE__, "cpu %d skipped at %#lx", cpu,
					   a.idle_pc);
			continue;
		}
		/* The asking processor prints its own stack; the others their registers too. */
		if (cpu != self && !body_has(a, "RIP: "))
			ktest_fail(t, __FILE__, __LINE__, "cpu %d: no register dump", cpu);
		if (cpu == s.irqs_off_cpu()) {
			KTEST_EXPECT(t, rip_in(a, "nmi_bt_ktest_spin_irqs_off+"));
			KTEST_EXPECT_EQ(t, eflags_of(a) & X86_EFLAGS_IF_BIT, 0UL);
		} else if (s.spins(cpu)) {
			/*
			 * Interrupts stay on in this spin, so the NMI may land in an
			 * interrupt it took (a timer tick): then the spin shows only in
			 * the call trace, under the interrupt's frames, and the flags
			 * are the handler's.
			 */
			KTEST_EXPECT(t, body_has(a, " nmi_bt_ktest_spin_preempt_off+"));
			if (rip_in(a, "nmi_bt_ktest_spin_preempt_off+"))
				KTEST_EXPECT_EQ(t, eflags_of(a) & X86_EFLAGS_IF_BIT, X86_EFLAGS_IF_BIT);
		}
	}
}

/* The "Sending NMI" line names every online processor but the asking one, as a list. */
void check_sending_line(struct ktest *t, const char *text, int self)
{
	struct cpumask others;
	char line[128];

	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(self, &others);
	snprintf(line, sizeof(line), "Sending NMI from CPU %d to CPUs %*pbl:\n", self,
		 (int)nr_cpumask_bits, cpumask_bits(&others));
	KTEST_EXPECT_EQ(t, count_of(text, line), 1);
}

/*
 * Only this processor asked: its stack is printed right here, by the
 * asker, and no NMI is sent anywhere; excluding itself leaves nothing.
 */
void self_answers_without_nmi(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	NmiCounts before, after;
	int cpu = smp_processor_id();

	snapshot_nmis(&before);
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, arch_trigger_cpumask_backtrace(cpumask_of(cpu), false));
	KTEST_EXPECT(t, arch_trigger_cpumask_backtrace(cpumask_of(cpu), true));
	snapshot_nmis(&after);

	LogSince log(seq);
	KTEST_ASSERT(t, log.ok());
	Answer a = answer_of(log.text(), cpu);
	KTEST_EXPECT_EQ(t, a.full, 1);
	KTEST_EXPECT_EQ(t, a.skipped, 0);
	/* A stack dump of the asking path itself. */
	KTEST_EXPECT(t, body_has(a, "nmi_trigger_cpumask_backtrace"));
	KTEST_EXPECT_EQ(t, count_of(log.text(), "Sending NMI from CPU"), 0);
	for_each_possible_cpu(cpu)
		if (after.n[cpu] != before.n[cpu])
			ktest_fail(t, __FILE__, __LINE__, "cpu %d took %u NMIs", cpu,
				   after.n[cpu] - before.n[cpu]);
}

/* Every other processor busy, one with interrupts off: all of them answer by NMI. */
void every_cpu_answers(struct ktest *t)
{
	/* Busy threads of other suites would take the places it counts on: its own boot runs it. */
	if (!ktest_named("nmi_backtrace"))
		KTEST_SKIP(t, "needs every processor to itself: runs in its own boot (ktest=nmi_backtrace)");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs 2 processors");

	ktest_threads::OnBootCpu pin;
	int self = smp_processor_id();
	NmiCounts before, after;
	u64 seq;
	{
		Spinners s(self, true);
		KTEST_ASSERT(t, s.started());
		KTEST_ASSERT(t, s.count() == (int)num_online_cpus() - 1);

		snapshot_nmis(&before);
		seq = ktest_log::seq_now();
		KTEST_EXPECT(t, trigger_all_cpu_backtrace());
		snapshot_nmis(&after);

		LogSince log(seq);
		KTEST_ASSERT(t, log.ok());
		check_answers(t, log.text(), s, self);
		check_sending_line(t, log.text(), self);
	}

	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == self)
			KTEST_EXPECT_EQ(t, after.n[cpu] - before.n[cpu], 0U);
		else if (after.n[cpu] == before.n[cpu])
			ktest_fail(t, __FILE__, __LINE__, "cpu %d took no NMI", cpu);
	}
}

/* Leaving oneself out: the others answer, the asker prints nothing of its own. */
void all_but_self(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs 2 processors");

	ktest_threads::OnBootCpu pin;
	int self = smp_processor_id();
	Spinners s(self, false);
	KTEST_ASSERT(t, s.started());

	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, trigger_allbutself_cpu_backtrace());
	LogSince log(seq);
	KTEST_ASSERT(t, log.ok());

	Answer mine = answer_of(log.text(), self);
	KTEST_EXPECT_EQ(t, mine.full + mine.skipped, 0);
	Answer spinner = answer_of(log.text(), s.irqs_off_cpu());
	KTEST_EXPECT_EQ(t, spinner.full, 1);
	KTEST_EXPECT(t, rip_in(spinner, "nmi_bt_ktest_spin_irqs_off+"));
	check_sending_line(t, log.text(), self);
}

/* SysRq-l written to /proc/sysrq-trigger, with a processor spinning with interrupts off. */
void sysrq_l_shows_every_cpu(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	if (!mnt)
		KTEST_SKIP(t, "no proc mount");

	ktest_threads::OnBootCpu pin;
	int self = smp_processor_id();
	Spinners s(self, false);
	KTEST_ASSERT(t, s.started());

	struct file *f = file_open_root(mnt->mnt_root, mnt, "sysrq-trigger", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	u64 seq = ktest_log::seq_now();
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "l\n", 2, &pos), 2);
	fput(f);

	LogSince log(seq);
	KTEST_ASSERT(t, log.ok());
	KTEST_EXPECT_EQ(t, count_of(log.text(), "Show backtrace of all active CPUs"), 1);
	check_answers(t, log.text(), s, self);
	if (num_online_cpus() > 1)
		check_sending_line(t, log.text(), self);
}

/* The number after prefix on the line that ends with suffix, or -1. */
long long number_before(const char *text, const char *suffix)
{
	const char *p = strstr(text, suffix);
	if (!p)
		return -1;
	const char *start = p;
	while (start > text && start[-1] >= '0' && start[-1] <= '9')
		start--;
	if (start == p)
		return -1;
	char num[24] = {};
	for (size_t i = 0; i < sizeof(num) - 1 && start + i < p; i++)
		num[i] = start[i];
	unsigned long long v;
	return kstrtoull(num, 10, &v) ? -1 : (long long)v;
}

/* The report's page counts agree with the nodes' sizes and the allocator's total. */
void show_mem_counts(struct ktest *t)
{
	unsigned long node_pages = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		node_pages += pgdat->node_present_pages;

	u64 seq = ktest_log::seq_now();
	show_mem(0);
	LogSince log(seq);
	KTEST_ASSERT(t, log.ok());

	KTEST_EXPECT(t, strncmp(log.text(), "Mem-Info:\n", 10) == 0);
	long long ram = number_before(log.text(), " pages RAM\n");
	long long reserved = number_before(log.text(), " pages reserved\n");
	KTEST_EXPECT_EQ(t, ram, (long long)node_pages);
	KTEST_EXPECT_EQ(t, ram - reserved, (long long)totalram_pages);
	KTEST_EXPECT_EQ(t, number_before(log.text(), " pages HighMem/MovableOnly\n"), 0LL);
	KTEST_EXPECT_EQ(t, number_before(log.text(), " pages hwpoisoned\n"),
			(long long)atomic_long_read(&num_poisoned_pages));
}

/* The hard-lockup period in cycles does not overflow for fast processors. */
void sample_period_cycles(struct ktest *t)
{
	unsigned int saved = cpu_khz;

	WRITE_ONCE(cpu_khz, 2000000U);
	u64 period = hw_nmi_get_sample_period(10);
	WRITE_ONCE(cpu_khz, saved);
	KTEST_EXPECT_EQ(t, period, 20000000000ULL);
}

} // namespace

KTEST_SUITE(nmi_backtrace, KTEST_CASE(self_answers_without_nmi), KTEST_CASE(every_cpu_answers),
	    KTEST_CASE(all_but_self), KTEST_CASE(sysrq_l_shows_every_cpu),
	    KTEST_CASE(show_mem_counts), KTEST_CASE(sample_period_cycles));
