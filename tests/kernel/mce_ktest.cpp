/*
 * Machine checks in the running kernel: the grading of status words by both
 * graders, the record pool (capacity, duplicates, the decode chain), the
 * log's overflow, the exception's news leaving through the interrupt
 * work, the poller finding a record planted through the injection
 * read-back path, the poll timer's span after check_interval stores (one
 * at a time, also from several threads), a kick of it and a CPU going
 * down while its callback runs, /dev/mcelog's reads and flags,
 * a fake panic's records, and the banks a firmware-first HEST source takes
 * from the poller. Every case puts back the configuration, the
 * log and the pool as it found them.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <asm/mce.h>
#include <asm/acpi.h>
#include <varno/acpi.h>
#include <varno/apei.h>
#include <varno/smp.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/miscdevice.h>
#include <varno/cdev.h>
#include <varno/sprintf.h>
#include "ktest_log.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "../../arch/x86/kernel/cpu/mcheck/mce-internal.h"
#include "../../arch/x86/kernel/cpu/mcheck/mce-severity.h"

namespace {

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC, S = MCI_STATUS_S,
	      AR = MCI_STATUS_AR, DEFERRED = MCI_STATUS_DEFERRED;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
constexpr u8 USER_CS = 0x33;

/* A kernel address without an exception-table fix-up. */
void no_fixup_here() {}

struct GradeCase {
	const char *name;
	bool ser;
	u64 status;
	u64 mcgstatus;
	u8 cs;
	int tolerant;
	bool excp;
	int grade;
	const char *msg;
};

const GradeCase INTEL_CASES[] = {
	{ "no VAL, ser", true, EN | UC, RIPV | MCIP, __KERNEL_CS, 1, true, MCE_NO_SEVERITY, "Invalid" },
	{ "no VAL, no ser", false, UC | PCC, 0, USER_CS, 0, false, MCE_NO_SEVERITY, "Invalid" },
	{ "not enabled in handler", false, VAL | UC, RIPV | EIPV | MCIP, USER_CS, 1, true, MCE_NO_SEVERITY,
	  "Not enabled" },
	{ "context corrupt", false, VAL | EN | UC | PCC, RIPV | MCIP, USER_CS, 1, false, MCE_PANIC_SEVERITY,
	  "Processor context corrupt" },
	{ "MCIP missing", true, VAL | EN, RIPV | EIPV, USER_CS, 1, true, MCE_PANIC_SEVERITY,
	  "MCIP not set in MCA handler" },
	{ "no IP at all", true, VAL | EN, MCIP, USER_CS, 1, true, MCE_PANIC_SEVERITY,
	  "Neither restart nor error IP" },
	{ "kernel without restart IP", true, VAL | EN | UC | S, EIPV | MCIP, __KERNEL_CS, 1, true,
	  MCE_PANIC_SEVERITY, "In kernel and no restart IP" },
	{ "corrected, no ser", false, VAL | EN | 0x9f, 0, __KERNEL_CS, 1, false, MCE_KEEP_SEVERITY,
	  "Corrected error" },
	{ "uncorrected poll, no ser", false, VAL | EN | UC | 0x9f, 0, USER_CS, 1, false, MCE_UC_SEVERITY,
	  "Uncorrected" },
	{ "uncorrected in kernel, tolerant 0", false, VAL | EN | UC | 0x9f, 0, __KERNEL_CS, 0, false,
	  MCE_PANIC_SEVERITY, "Uncorrected" },
	{ "uncorrected in kernel, tolerant 1", false, VAL | EN | UC | 0x9f, 0, __KERNEL_CS, 1, false,
	  MCE_UC_SEVERITY, "Uncorrected" },
	{ "overflowed uncorrected", false, VAL | OVER | EN | UC, 0, USER_CS, 1, false, MCE_PANIC_SEVERITY,
	  "Overflowed uncorrected" },
	{ "UCNA", true, VAL | EN | UC | MISCV | ADDRV | 0x9f, 0, __KERNEL_CS, 1, false,
	  MCE_DEFERRED_SEVERITY, "Uncorrected no action required" },
	{ "UCNA with AR", true, VAL | EN | UC | AR, 0, USER_CS, 1, false, MCE_PANIC_SEVERITY,
	  "Illegal combination (UCNA with AR=1)" },
	{ "corrected, ser", true, VAL | EN | 0x9f, 0, USER_CS, 1, false, MCE_KEEP_SEVERITY,
	  "Non signalled machine check" },
	{ "AR data load, user", true, VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, RIPV | EIPV | MCIP,
	  USER_CS, 1, true, MCE_AR_SEVERITY, "Action required: data load error in a user process" },
	{ "AR instruction fetch, user", true, VAL | EN | UC | S | AR | MISCV | ADDRV | 0x150,
	  RIPV | EIPV | MCIP, USER_CS, 1, true, MCE_AR_SEVERITY,
	  "Action required: instruction fetch error in a user process" },
	{ "AR data load, kernel without fix-up", true, VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134,
	  RIPV | EIPV | MCIP, __KERNEL_CS, 1, true, MCE_PANIC_SEVERITY, "Action required: unknown MCACOD" },
	{ "AR, other thread continuable", true, VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, RIPV | MCIP, USER_CS, 1, true,
	  MCE_KEEP_SEVERITY, "Action required but unaffected thread is continuable" },
	{ "AR with lost events", true, VAL | OVER | EN | UC | S | AR, RIPV | EIPV | MCIP, USER_CS, 1, true,
	  MCE_PANIC_SEVERITY, "Action required with lost events" },
	{ "AO memory scrub", true, VAL | EN | UC | S | MISCV | ADDRV | 0xc3, RIPV | EIPV | MCIP, USER_CS, 1,
	  true, MCE_AO_SEVERITY, "Action optional: memory scrubbing error" },
	{ "AO cache write-back", true, VAL | EN | UC | S | 0x17a, RIPV | EIPV | MCIP, USER_CS, 1, true,
	  MCE_AO_SEVERITY, "Action optional: last level cache writeback error" },
	{ "AO unknown code", true, VAL | EN | UC | S | 0x55, RIPV | EIPV | MCIP, USER_CS, 1, true,
	  MCE_SOME_SEVERITY, "Action optional: unknown MCACOD" },
	{ "AO with lost events", true, VAL | OVER | EN | UC | S | 0xc0, RIPV | EIPV | MCIP, USER_CS, 1, true,
	  MCE_SOME_SEVERITY, "Action optional with lost events" },
	{ "deferred, no ser", false, VAL | EN | DEFERRED, 0, USER_CS, 1, false, MCE_DEFERRED_SEVERITY,
	  "Deferred error" },
};

/* Saves and restores the settings the graders and the poller read. */
struct ConfigGuard {
	struct mca_config cfg = mca_cfg;
	struct mce_vendor_flags flags = mce_flags;
	~ConfigGuard()
	{
		mca_cfg = cfg;
		mce_flags = flags;
	}
};

struct mce record(u64 status, u64 mcgstatus, u8 cs)
{
	struct mce m;
	memset(&m, 0, sizeof(m));
	m.status = status;
	m.mcgstatus = mcgstatus;
	m.cs = cs;
	m.ip = (u64)(unsigned long)&no_fixup_here;
	return m;
}

void intel_grades(struct ktest *t)
{
	ConfigGuard g;

	for (const GradeCase &c : INTEL_CASES) {
		mca_cfg.ser = c.ser;
		struct mce m = record(c.status, c.mcgstatus, c.cs);
		char *msg = nullptr;
		int grade = mce_severity_intel(&m, c.tolerant, &msg, c.excp);
		if (grade != c.grade || !msg || strcmp(msg, c.msg))
			ktest_fail(t, __FILE__, __LINE__, "%s: grade %d \"%s\", expected %d \"%s\"", c.name, grade,
				   msg ? msg : "(none)", c.grade, c.msg);
	}
}

/* A matched row reads back as covered; clearing the flags empties the list until the next match. */
void intel_coverage(struct ktest *t)
{
	ConfigGuard g;
	int n = mce_severity_table_len();

	KTEST_ASSERT(t, n == 25);
	KTEST_EXPECT_STREQ(t, severities[n - 1].msg, "No match");
	for (int i = 0; i < n; i++)
		severities[i].covered = 0;

	mca_cfg.ser = true;
	struct mce m = record(VAL | EN | UC | S | 0xc0, RIPV | EIPV | MCIP, USER_CS);
	KTEST_EXPECT_EQ(t, mce_severity_intel(&m, 1, nullptr, false), MCE_AO_SEVERITY);
	for (int i = 0; i < n; i++) {
		bool want = !strcmp(severities[i].msg, "Action optional: memory scrubbing error");
		if (severities[i].covered != want)
			ktest_fail(t, __FILE__, __LINE__, "row %d (%s) covered %d", i, severities[i].msg,
				   severities[i].covered);
	}
}

void amd_grades(struct ktest *t)
{
	ConfigGuard g;
	static const struct {
		const char *name;
		bool overflow_recov;
		u64 status;
		u8 cs;
		int grade;
	} cases[] = {
		{ "context corrupt", false, VAL | EN | PCC, USER_CS, MCE_PANIC_SEVERITY },
		{ "uncorrected in user", false, VAL | EN | UC, USER_CS, MCE_UC_SEVERITY },
		{ "uncorrected overflowed in user", false, VAL | OVER | EN | UC, USER_CS, MCE_PANIC_SEVERITY },
		{ "uncorrected in kernel", false, VAL | EN | UC, __KERNEL_CS, MCE_PANIC_SEVERITY },
		{ "uncorrected, overflow recovery", true, VAL | OVER | EN | UC, USER_CS, MCE_AR_SEVERITY },
		{ "deferred", false, VAL | EN | DEFERRED, __KERNEL_CS, MCE_DEFERRED_SEVERITY },
		{ "corrected", false, VAL | EN, __KERNEL_CS, MCE_KEEP_SEVERITY },
	};

	mce_flags.smca = 0;
	for (const auto &c : cases) {
		mce_flags.overflow_recov = c.overflow_recov;
		struct mce m = record(c.status, RIPV | EIPV | MCIP, c.cs);
		char *msg = nullptr;
		int grade = mce_severity_amd(&m, 1, &msg, true);
		if (grade != c.grade)
			ktest_fail(t, __FILE__, __LINE__, "%s: grade %d, expected %d", c.name, grade, c.grade);
		KTEST_EXPECT(t, msg == nullptr);
	}
}

/* Empties the pool, handing its records back. */
void drain_pool()
{
	struct llist_node *n = mce_gen_pool_prepare_records();
	while (n) {
		struct llist_node *next = n->next;
		mce_gen_pool_free(container_of(n, struct mce_evt_llist, llnode));
		n = next;
	}
}

void pool_capacity_and_duplicates(struct ktest *t)
{
	flush_work(&mce_work);
	drain_pool();

	struct mce m = record(VAL | EN, 0, 0);
	int added = 0;
	for (int i = 0; i < 70; i++) {
		m.addr = (u64)i;
		if (mce_gen_pool_add(&m) == 0)
			added++;
		else
			break;
	}
	KTEST_EXPECT_EQ(t, added, 64);
	KTEST_EXPECT_EQ(t, mce_gen_pool_add(&m), -ENOMEM);
	drain_pool();
	KTEST_EXPECT(t, mce_gen_pool_empty());

	/* Two CPUs report the same shared-bank error: the oldest copy is kept, order is oldest first. */
	struct mce a = record(VAL | EN | UC, 0, 0), b = a;
	a.bank = 4;
	a.addr = 0x1000;
	a.cpu = 1;
	b.bank = 5;
	struct mce a2 = a;
	a2.cpu = 2;
	KTEST_ASSERT(t, mce_gen_pool_add(&a) == 0);
	KTEST_ASSERT(t, mce_gen_pool_add(&b) == 0);
	KTEST_ASSERT(t, mce_gen_pool_add(&a2) == 0);
	struct llist_node *n = mce_gen_pool_prepare_records();
	u8 seen[4] = {};
	int count = 0;
	for (; n; count++) {
		struct llist_node *next = n->next;
		struct mce_evt_llist *e = container_of(n, struct mce_evt_llist, llnode);
		if (count < 4)
			seen[count] = (u8)(e->mce.bank * 16 + e->mce.cpu);
		mce_gen_pool_free(e);
		n = next;
	}
	KTEST_EXPECT_EQ(t, count, 2);
	KTEST_EXPECT_EQ(t, seen[0], 4 * 16 + 1);
	KTEST_EXPECT_EQ(t, seen[1], 5 * 16 + 0);
}

struct ChainSeen {
	struct notifier_block nb;
	int count;
	u64 addrs[4];
};

ChainSeen chain_seen;

int chain_cb(struct notifier_block *nb, unsigned long val, void *data)
{
	ChainSeen *s = container_of(nb, ChainSeen, nb);
	struct mce *m = (struct mce *)data;
	(void)val;
	if (m && m->bank == 77 && s->count < 4)
		s->addrs[s->count++] = m->addr;
	return NOTIFIER_RESULT_OK;
}

/* Pooled records reach the decode chain oldest first; a top-priority decoder goes below the recovery one. */
void decode_chain_order(struct ktest *t)
{
	chain_seen = {};
	chain_seen.nb.notifier_call = chain_cb;
	chain_seen.nb.priority = MCE_PRIO_SRAO;
	mce_register_decode_chain(&chain_seen.nb);
	KTEST_EXPECT_EQ(t, chain_seen.nb.priority, MCE_PRIO_SRAO - 1);

	struct mce m = record(VAL | EN, 0, 0);
	m.bank = 77;
	for (u64 i = 1; i <= 3; i++) {
		m.addr = i;
		KTEST_EXPECT_EQ(t, mce_gen_pool_add(&m), 0);
	}
	mce_gen_pool_process(nullptr);
	mce_unregister_decode_chain(&chain_seen.nb);

	KTEST_EXPECT_EQ(t, chain_seen.count, 3);
	KTEST_EXPECT_EQ(t, chain_seen.addrs[0], 1);
	KTEST_EXPECT_EQ(t, chain_seen.addrs[1], 2);
	KTEST_EXPECT_EQ(t, chain_seen.addrs[2], 3);
	KTEST_EXPECT(t, mce_gen_pool_empty());
}

/*
 * The exception tells of its records through the interrupt work only: the
 * record work's queue takes a lock that sleeps, and the code the exception
 * stopped may hold it. The work comes once the interrupt work has run.
 */
void exception_report_deferred(struct ktest *t)
{
	flush_work(&mce_work);
	irq_work_sync(&mce_irq_work);
	drain_pool();

	chain_seen = {};
	chain_seen.nb.notifier_call = chain_cb;
	chain_seen.nb.priority = MCE_PRIO_SRAO;
	mce_register_decode_chain(&chain_seen.nb);

	struct mce m = record(VAL | EN, 0, 0);
	m.bank = 77;
	m.addr = 5;
	KTEST_EXPECT_EQ(t, mce_gen_pool_add(&m), 0);

	/* Interrupts off, as in the exception. */
	unsigned long flags;
	local_irq_save(flags);
	mce_report_event();
	bool queued = work_pending(&mce_work);
	local_irq_restore(flags);
	KTEST_EXPECT(t, !queued);

	irq_work_sync(&mce_irq_work);
	flush_work(&mce_work);
	mce_unregister_decode_chain(&chain_seen.nb);
	KTEST_EXPECT_EQ(t, chain_seen.count, 1);
	KTEST_EXPECT_EQ(t, chain_seen.addrs[0], 5);
	KTEST_EXPECT(t, mce_gen_pool_empty());
	drain_pool();
}

/* 33 records: the first 32 stay, the overflow flag is set, nothing is overwritten. */
void log_overflow(struct ktest *t)
{
	mce_log_reset();
	struct mce m = record(VAL | EN, 0, 0);
	for (int i = 0; i < 33; i++) {
		m.addr = 0x100 + (u64)i;
		mce_log(&m);
	}
	KTEST_EXPECT_EQ(t, mcelog.next, 32);
	KTEST_EXPECT_EQ(t, mcelog.flags & 1, 1);
	KTEST_EXPECT_EQ(t, mcelog.entry[0].addr, 0x100);
	KTEST_EXPECT_EQ(t, mcelog.entry[31].addr, 0x100 + 31);
	for (int i = 0; i < 32; i++)
		KTEST_EXPECT_EQ(t, mcelog.entry[i].finished, 1);
	KTEST_EXPECT(t, !memcmp(mcelog.signature, "MACHINECHECK", 12));
	KTEST_EXPECT_EQ(t, mcelog.recordlen, 104);
	flush_work(&mce_work);
	mce_log_reset();
	drain_pool();
}

/*
 * The poller reads the banks through the injected record of this CPU: a
 * corrected error is logged and its bank cleared; an error the exception
 * handler owns is left alone unless the poll asks for uncorrected ones.
 */
void poll_planted_record(struct ktest *t)
{
	ConfigGuard g;
	static const struct {
		const char *name;
		bool ser;
		u64 status;
		int flags;
		bool dont_log_ce;
		bool seen;
		bool logged;
		bool cleared;
	} cases[] = {
		{ "corrected", true, VAL | EN | MISCV | ADDRV | 0x9f, 0, false, true, true, true },
		{ "signalled, ser", true, VAL | EN | UC | S | 0x134, 0, false, false, false, false },
		{ "uncorrected, no ser", false, VAL | EN | UC | 0x9f, 0, false, false, false, false },
		{ "uncorrected with MCP_UC", false, VAL | EN | UC | 0x9f, MCP_UC, false, true, true, true },
		{ "not valid", true, EN | 0x9f, 0, false, false, false, false },
		{ "corrected, DONTLOG", true, VAL | EN | 0x9f, MCP_DONTLOG, false, true, false, true },
		{ "corrected, dont_log_ce", true, VAL | EN | 0x9f, 0, true, true, false, true },
	};

	if (!mca_cfg.banks || !mce_banks)
		KTEST_SKIP(t, "no machine-check banks");
	int bank = mca_cfg.banks > 1 ? 1 : 0;
	if (!mce_banks[bank].ctl)
		KTEST_SKIP(t, "bank switched off");

	for (const auto &c : cases) {
		mce_log_reset();
		mca_cfg.ser = c.ser;
		mca_cfg.dont_log_ce = c.dont_log_ce;
		mce_banks_t mask = 1UL << bank;
		unsigned long flags;

		local_irq_save(flags);
		struct mce *inj = this_cpu_ptr(&injectm);
		memset(inj, 0, sizeof(*inj));
		inj->bank = (u8)bank;
		inj->status = c.status;
		inj->misc = 0x86;       /* physical address mode, valid from bit 6 */
		inj->addr = 0x12345678;
		inj->finished = 1;
		bool seen = machine_check_poll((enum mcp_flags)c.flags, &mask);
		u64 left = inj->status;
		memset(inj, 0, sizeof(*inj));
		local_irq_restore(flags);

		unsigned int logged = mcelog.next;
		if (seen != c.seen || (logged == 1) != c.logged || (left == 0) != c.cleared)
			ktest_fail(t, __FILE__, __LINE__, "%s: seen %d logged %u left %llx", c.name, seen, logged,
				   (unsigned long long)left);
		if (c.logged && logged == 1) {
			struct mce *e = &mcelog.entry[0];
			KTEST_EXPECT_EQ(t, e->bank, bank);
			KTEST_EXPECT_EQ(t, e->status, c.status);
			KTEST_EXPECT_EQ(t, e->tsc, 0);
			KTEST_EXPECT_EQ(t, e->addr, (c.status & ADDRV) ? 0x12345678 & ~0x3fULL : 0);
			KTEST_EXPECT_EQ(t, e->misc, (c.status & MISCV) ? 0x86 : 0);
		}
	}
	flush_work(&mce_work);
	mce_log_reset();
	drain_pool();
}

/* How often the kernel log since seq holds needle. */
int log_count(u64 seq, const char *needle)
{
	static char text[16384], dict[512];
	int n = 0;

	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

constexpr const char *CHECK_INTERVAL = "devices/system/machinecheck/machinecheck0/check_interval";

/* Whether the machinecheck files can be reached; a reason to skip when not. */
const char *sysfs_missing()
{
	if (!mca_cfg.banks || !mce_banks || mca_cfg.ignore_ce)
		return "no polled machine-check banks";
	if (!ktest_sysfs::mounted() || !ktest_sysfs::exists(CHECK_INTERVAL))
		return "no machinecheck sysfs files";
	return nullptr;
}

/* Puts check_interval back through the file, so that every timer is set up anew. */
struct IntervalGuard {
	char saved[32] = {};
	IntervalGuard() { ktest_sysfs::read_at(CHECK_INTERVAL, saved, sizeof(saved)); }
	~IntervalGuard() { ktest_sysfs::write_at(CHECK_INTERVAL, saved, strlen(saved)); }
};

/*
 * A store to check_interval re-arms every CPU's poll timer that many
 * seconds ahead: also past 4295 seconds, where a 32-bit microsecond count
 * wraps, and for the largest number the file takes. 0 leaves them stopped.
 */
void check_interval_spans(struct ktest *t)
{
	if (const char *why = sysfs_missing())
		KTEST_SKIP(t, why);
	IntervalGuard g;
	static const struct {
		const char *text;
		s64 min_s; /* the span left, in seconds; -1: no timer */
		s64 max_s;
	} cases[] = {
		{ "300", 290, 300 },
		{ "5000", 4990, 5000 },
		{ "86400\n", 86390, 86400 },
		{ "0", -1, -1 },
		{ "18446744073709551615", 200LL * 365 * 86400, KTIME_MAX / NSEC_PER_SEC },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(CHECK_INTERVAL, c.text, strlen(c.text)),
				(ssize_t)strlen(c.text));
		int cpu;
		for_each_online_cpu(cpu) {
			struct hrtimer *timer = &per_cpu(mce_timer, cpu);
			bool active = hrtimer_active(timer);
			s64 left = active ? (s64)hrtimer_get_remaining(timer) / (s64)NSEC_PER_SEC : -1;
			if (active != (c.min_s >= 0) || left < c.min_s || left > c.max_s)
				ktest_fail(t, __FILE__, __LINE__, "check_interval %s: CPU %d timer %s, %lld s left",
					   c.text, cpu, active ? "armed" : "stopped", (long long)left);
		}
	}
	KTEST_EXPECT_EQ(t, mce_check_interval_jiffies(), (KTIME_MAX / NSEC_PER_SEC) * HZ);
}

struct StoreThread {
	const char *rel;
	const char *values[2];
	int rounds;
	ssize_t bad;
	bool done;
};

int store_thread(void *arg)
{
	auto *st = (StoreThread *)arg;
	for (int i = 0; i < st->rounds; i++) {
		const char *v = st->values[i & 1];
		ssize_t n = ktest_sysfs::write_at(st->rel, v, strlen(v));
		if (n != (ssize_t)strlen(v))
			st->bad = n;
	}
	ktest_threads::set_done(st->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Stores that re-arm the poll timers, from several threads on several
 * CPUs at once: each re-arms every CPU's timer, and afterwards every timer
 * is armed once, within the last interval stored.
 */
void concurrent_restarts(struct ktest *t)
{
	if (const char *why = sysfs_missing())
		KTEST_SKIP(t, why);
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs several processors");
	IntervalGuard g;
	u64 seq = ktest_log::seq_now();
	char bank_rel[96], bank_val[3][32] = {};
	int bank = mca_cfg.banks - 1;
	snprintf(bank_rel, sizeof(bank_rel), "devices/system/machinecheck/machinecheck0/bank%d", bank);
	snprintf(bank_val[0], sizeof(bank_val[0]), "%#llx", (unsigned long long)mce_banks[bank].ctl);

	StoreThread st[3] = {
		{ CHECK_INTERVAL, { "200", "250" }, 150, 0, false },
		{ CHECK_INTERVAL, { "260", "210" }, 150, 0, false },
		{ bank_rel, { bank_val[0], bank_val[0] }, 150, 0, false },
	};
	struct task_struct *tasks[3] = {};
	for (int i = 0; i < 3; i++) {
		tasks[i] = kthread_run(store_thread, &st[i], "mce_store%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
	}
	for (int i = 0; i < 3; i++) {
		bool done = ktest_threads::yield_until([&] { return ktest_threads::is_done(st[i].done); },
						       60ULL * NSEC_PER_SEC);
		KTEST_EXPECT(t, done);
	}
	for (int i = 0; i < 3; i++) {
		kthread_stop(tasks[i]);
		KTEST_EXPECT_EQ(t, st[i].bad, 0);
	}
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(CHECK_INTERVAL, "280", 3), 3);
	int cpu;
	for_each_online_cpu(cpu) {
		struct hrtimer *timer = &per_cpu(mce_timer, cpu);
		s64 left = (s64)hrtimer_get_remaining(timer) / (s64)NSEC_PER_SEC;
		if (!hrtimer_active(timer) || left < 270 || left > 280)
			ktest_fail(t, __FILE__, __LINE__, "CPU %d: timer %s, %lld s left", cpu,
				   hrtimer_active(timer) ? "armed" : "stopped", (long long)left);
	}
	/* A timer set up while queued shows as a warning of the timer queue. */
	KTEST_EXPECT_EQ(t, log_count(seq, "WARNING:"), 0);
}

struct SlowCallback {
	bool started;
	bool release;
	bool finished;
};

SlowCallback slow_cb;

/* Stands in for the poll: runs in the softirq thread and sleeps until released (half a second at most). */
enum hrtimer_restart slow_poll(struct hrtimer *timer)
{
	(void)timer;
	ktest_threads::set_done(slow_cb.started);
	u64 start = local_clock();
	while (!ktest_threads::is_done(slow_cb.release) && local_clock() - start < NSEC_PER_SEC / 2)
		msleep(1);
	ktest_threads::set_done(slow_cb.finished);
	return HRTIMER_NORESTART;
}

/*
 * The corrected-error interrupt speeds up this CPU's poll (mce_timer_kick)
 * while the poll timer's callback sleeps in the softirq thread: the kick
 * comes back at once, with interrupts off, instead of waiting for the
 * callback it interrupted.
 */
void kick_during_poll(struct ktest *t)
{
	if (const char *why = sysfs_missing())
		KTEST_SKIP(t, why);
	IntervalGuard g; /* its store sets every timer up anew, with the poll as callback */
	ktest_threads::OnBootCpu pin;
	struct hrtimer *timer = this_cpu_ptr(&mce_timer);

	slow_cb = {};
	hrtimer_cancel(timer);
	timer->function = slow_poll;
	hrtimer_start(timer, 1000, HRTIMER_MODE_REL_PINNED);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(slow_cb.started); }));

	unsigned long flags;
	local_irq_save(flags);
	u64 start = local_clock();
	mce_timer_kick(HZ / 100);
	u64 took = local_clock() - start;
	bool done_meanwhile = ktest_threads::is_done(slow_cb.finished);
	local_irq_restore(flags);

	ktest_threads::set_done(slow_cb.release);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(slow_cb.finished); }));
	KTEST_EXPECT(t, !done_meanwhile);
	if (took > 100 * NSEC_PER_MSEC)
		ktest_fail(t, __FILE__, __LINE__, "the kick took %llu ms", (unsigned long long)(took / NSEC_PER_MSEC));
}

/* On the CPU, from a call: its poll timer armed with the slow stand-in. */
void arm_slow_poll(void *arg)
{
	(void)arg;
	struct hrtimer *timer = this_cpu_ptr(&mce_timer);
	if (hrtimer_try_to_cancel(timer) < 0)
		return;
	timer->function = slow_poll;
	hrtimer_start(timer, 1000, HRTIMER_MODE_REL_PINNED);
}

/*
 * A CPU goes down while its poll timer's callback sleeps in its softirq
 * thread: the timer is cancelled where waiting for that callback may
 * sleep, not in the call made on the CPU, and the CPU goes and comes back.
 */
void cpu_down_during_poll(struct ktest *t)
{
	if (const char *why = sysfs_missing())
		KTEST_SKIP(t, why);
	int victim = ktest_threads::other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs several processors");
	IntervalGuard g;
	u64 seq = ktest_log::seq_now();

	slow_cb = {};
	smp_call_function_single(victim, arm_slow_poll, nullptr, 1);
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(slow_cb.started); }));
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT(t, ktest_threads::is_done(slow_cb.finished));
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, log_count(seq, "BUG"), 0);
	KTEST_EXPECT_EQ(t, log_count(seq, "WARNING:"), 0);
}

constexpr const char *MCELOG_NODE = "/ktest_mcelog";

/* /dev/mcelog's node, made where the suite can open it; false when it cannot be. */
bool make_mcelog_node()
{
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, MCELOG_NODE);
	return do_mknodat(AT_FDCWD, MCELOG_NODE, S_IFCHR | 0600, (MISC_MAJOR << 8) | MCELOG_MINOR) == 0;
}

long mcelog_ioctl(struct file *f, unsigned int cmd, void *arg)
{
	return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg);
}

ssize_t mcelog_read(struct file *f, void *buf, size_t len)
{
	ktest_user::KernelAccess ka;
	loff_t pos = 0;
	return f->f_op->read(f, (char __user *)buf, len, &pos);
}

/*
 * 33 records: a whole-log read gives the first 32 (a buffer one byte short
 * is refused), the overflow flag reads 1 once and then 0; a caller whose
 * buffer for the flags faults gets -EFAULT and leaves the flag for the
 * next caller. A second, exclusive open is refused while the first is open.
 */
void device_reads_and_flags(struct ktest *t)
{
	static struct mce buf[MCE_LOG_LEN + 1];
	flush_work(&mce_work);
	drain_pool();
	mce_log_reset();
	if (!make_mcelog_node())
		KTEST_SKIP(t, "no node for /dev/mcelog");

	struct file *f = filp_open(MCELOG_NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct file *excl = filp_open(MCELOG_NODE, O_RDONLY | O_EXCL, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(excl) ? PTR_ERR(excl) : 0, -EBUSY);
	if (!IS_ERR(excl))
		filp_close(excl, nullptr);

	struct mce m = record(VAL | EN, 0, 0);
	for (int i = 0; i < 33; i++) {
		m.addr = 0x200 + (u64)i;
		mce_log(&m);
	}

	KTEST_EXPECT_EQ(t, mcelog_read(f, buf, MCE_LOG_LEN * sizeof(struct mce) - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, mcelog_read(f, buf, sizeof(buf)), (ssize_t)(MCE_LOG_LEN * sizeof(struct mce)));
	KTEST_EXPECT_EQ(t, buf[0].addr, 0x200);
	KTEST_EXPECT_EQ(t, buf[31].addr, 0x200 + 31);
	KTEST_EXPECT_EQ(t, mcelog_read(f, buf, sizeof(buf)), 0);

	{
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		up.limit_at_end();
		int *ok = (int *)up.page(), *beyond = (int *)up.end();
		*ok = -1;
		KTEST_EXPECT_EQ(t, mcelog_ioctl(f, MCE_IOC_GETCLEAR_FLAGS, beyond), -EFAULT);
		KTEST_EXPECT_EQ(t, mcelog_ioctl(f, MCE_IOC_GETCLEAR_FLAGS, ok), 0);
		KTEST_EXPECT_EQ(t, *ok, 1 << MCE_OVERFLOW);
		KTEST_EXPECT_EQ(t, mcelog_ioctl(f, MCE_IOC_GETCLEAR_FLAGS, ok), 0);
		KTEST_EXPECT_EQ(t, *ok, 0);
		KTEST_EXPECT_EQ(t, mcelog_ioctl(f, MCE_IOC_LOG_LEN, ok), 0);
		KTEST_EXPECT_EQ(t, *ok, MCE_LOG_LEN);
	}
	filp_close(f, nullptr);
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, MCELOG_NODE);
	}
	flush_work(&mce_work);
	mce_log_reset();
	drain_pool();
}

/*
 * A fake panic prints the pending records (a final record equal to a
 * pending one once, last) and the system goes on: every pooled record,
 * the dropped duplicates among them, is back in the pool afterwards.
 */
void fake_panic_returns_records(struct ktest *t)
{
	flush_work(&mce_work);
	irq_work_sync(&mce_irq_work);
	drain_pool();

	int old_fake = fake_panic;
	fake_panic = 1;
	atomic_set(&mce_fake_panicked, 0);

	struct mce a = record(VAL | EN | UC | 0x9f, 0, 0), b = record(VAL | EN | 0x9f, 0, 0);
	a.bank = 6;
	a.addr = 0xabc000;
	b.bank = 7;
	struct mce a2 = a;
	a2.cpu = 1;
	u64 seq = ktest_log::seq_now();
	KTEST_ASSERT(t, mce_gen_pool_add(&a) == 0);
	KTEST_ASSERT(t, mce_gen_pool_add(&b) == 0);
	KTEST_ASSERT(t, mce_gen_pool_add(&a2) == 0);
	mce_panic("ktest fake panic", &a, nullptr);

	char line[64];
	snprintf(line, sizeof(line), "Bank 6: %016llx", (unsigned long long)a.status);
	KTEST_EXPECT_EQ(t, log_count(seq, line), 1);
	KTEST_EXPECT_EQ(t, log_count(seq, "Bank 7: "), 1);
	KTEST_EXPECT_EQ(t, log_count(seq, "Fake kernel panic: ktest fake panic"), 1);
	KTEST_EXPECT(t, mce_gen_pool_empty());

	int added = 0;
	struct mce m = record(VAL | EN, 0, 0);
	for (int i = 0; i < 64 && mce_gen_pool_add(&m) == 0; i++)
		added++;
	KTEST_EXPECT_EQ(t, added, 64);
	drain_pool();

	atomic_set(&mce_fake_panicked, 0);
	fake_panic = old_fake;
}


/* The poll masks of every processor, read and written on each. */
mce_banks_t poll_masks[NR_CPUS];

void save_poll_mask(void *) { poll_masks[smp_processor_id()] = *this_cpu_ptr(&mce_poll_banks); }
void restore_poll_mask(void *) { *this_cpu_ptr(&mce_poll_banks) = poll_masks[smp_processor_id()]; }

/* The banks some online processor no longer polls, against the saved masks. */
mce_banks_t unpolled_banks()
{
	mce_banks_t saved[NR_CPUS], gone = 0;
	unsigned int cpu;

	memcpy(saved, poll_masks, sizeof(saved));
	on_each_cpu(save_poll_mask, nullptr, 1);
	for_each_online_cpu(cpu)
		gone |= saved[cpu] & ~poll_masks[cpu];
	memcpy(poll_masks, saved, sizeof(saved));
	return gone;
}

/*
 * A HEST corrected-machine-check source that firmware handles first: the
 * banks it lists are switched off on every processor and in the
 * corrected-error mask, and the walk ends there; a source not enabled is
 * passed over, one without the flag or without banks ends the walk with
 * nothing switched off.
 */
void hest_firmware_first_banks(struct ktest *t)
{
	int cmci_banks;
	if (mca_cfg.banks < 4 || !mce_banks)
		KTEST_SKIP(t, "fewer than four machine-check banks");
	if (cmci_supported(&cmci_banks))
		KTEST_SKIP(t, "corrected-error interrupts could not be put back");

	struct Case {
		const char *name;
		bool nmi_first;
		u8 flags, enabled;
		u8 banks[3];
		u8 nbanks;
		int want_ret;
		mce_banks_t want_off;
		bool want_msg;
	};
	const u8 last = (u8)(mca_cfg.banks - 1);
	const Case cases[] = {
		{ "firmware first, three banks", false, 0x1, 1, { 0, 2, last }, 3, 1,
		  1UL | 1UL << 2 | 1UL << last, true },
		{ "after another source", true, 0x1, 1, { 1, 0, 0 }, 1, 1, 1UL << 1, true },
		{ "not enabled", false, 0x1, 0, { 1, 2, 3 }, 3, 0, 0, false },
		{ "without the firmware-first flag", false, 0x0, 1, { 1, 2, 3 }, 3, 1, 0, false },
		{ "firmware first without banks", false, 0x1, 1, { 0, 0, 0 }, 0, 1, 0, false },
		{ "a bank the processor lacks", false, 0x1, 1, { (u8)mca_cfg.banks, 0, 0 }, 1, 1, 0, true },
	};

	static u8 buf[256];
	const mce_banks_t old_disabled = mce_banks_ce_disabled;
	on_each_cpu(save_poll_mask, nullptr, 1);
	for (const Case &c : cases) {
		memset(buf, 0, sizeof(buf));
		u32 len = 36 + 4, count = 0;
		if (c.nmi_first) {
			u16 type = ACPI_HEST_TYPE_IA32_NMI;
			memcpy(buf + len, &type, 2);
			len += 20;
			count++;
		}
		u8 *e = buf + len;
		u16 type = ACPI_HEST_TYPE_IA32_CORRECTED_CHECK, id = 7;
		memcpy(e, &type, 2);
		memcpy(e + 2, &id, 2);
		e[6] = c.flags;
		e[7] = c.enabled;
		e[44] = c.nbanks;
		for (unsigned int b = 0; b < c.nbanks; b++)
			e[48 + 28 * b] = c.banks[b];
		len += 48 + 28 * c.nbanks;
		count++;
		auto *h = reinterpret_cast<struct acpi_table_header *>(buf);
		memcpy(h->signature, "HEST", 4);
		h->length = len;
		memcpy(buf + 36, &count, 4);

		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, apei_hest_walk(h, arch_apei_enable_cmcff, nullptr), c.want_ret);
		KTEST_CASE_EQ(t, c.name, mce_banks_ce_disabled & ~old_disabled, c.want_off);
		KTEST_CASE_EQ(t, c.name, unpolled_banks(), c.want_off);
		KTEST_CASE_EQ(t, c.name,
			      log_count(seq, "HEST: Enabling Firmware First mode for corrected errors.") == 1,
			      c.want_msg);

		mce_banks_ce_disabled = old_disabled;
		on_each_cpu(restore_poll_mask, nullptr, 1);
	}
}

} // namespace

KTEST_SUITE(mce, KTEST_CASE(intel_grades), KTEST_CASE(intel_coverage), KTEST_CASE(amd_grades),
	    KTEST_CASE(pool_capacity_and_duplicates), KTEST_CASE(decode_chain_order),
	    KTEST_CASE(exception_report_deferred), KTEST_CASE(log_overflow),
	    KTEST_CASE(poll_planted_record), KTEST_CASE(check_interval_spans),
	    KTEST_CASE(concurrent_restarts), KTEST_CASE(kick_during_poll),
	    KTEST_CASE(cpu_down_during_poll), KTEST_CASE(device_reads_and_flags),
	    KTEST_CASE(fake_panic_returns_records), KTEST_CASE(hest_firmware_first_banks));

namespace {

/* Booted with "mce=2,500000 mce=dont_log_ce mce=foo": the first two took effect, the unknown word changed nothing. */
void boot_options(struct ktest *t)
{
	if (!ktest_named("mce_options"))
		KTEST_SKIP(t, "needs the boot options of its own boot");
	KTEST_EXPECT_EQ(t, mca_cfg.tolerant, 2);
	KTEST_EXPECT_EQ(t, mca_cfg.monarch_timeout, 500000);
	KTEST_EXPECT(t, mca_cfg.dont_log_ce);
	KTEST_EXPECT(t, !mca_cfg.disabled);
	KTEST_EXPECT(t, !mca_cfg.ignore_ce);
}

} // namespace

KTEST_SUITE(mce_options, KTEST_CASE(boot_options));
