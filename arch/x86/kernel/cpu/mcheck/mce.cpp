/*
 * Machine-check core: configures the error-reporting banks of every CPU,
 * handles the machine-check exception with a rendezvous of all CPUs, polls
 * the banks for corrected errors from a per-CPU timer, and decides between
 * logging, killing the current task, recovering a poisoned page and
 * panicking. The log and /dev/mcelog are in dev-mcelog.cpp, the graders in
 * mce-severity.cpp, the record pool in mce-genpool.cpp.
 */
#define pr_fmt(fmt) "mce: " fmt

#include "mce-internal.h"
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/tsc.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/jump_label.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/ctype.h>
#include <varno/cmdline.h>
#include <varno/hwpoison.h>
#include <varno/nmi.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/pm.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

/* The Sandy Bridge instruction-fetch error of bank 0 that carries no IP. */
constexpr u64 IFU_STATUS_MASK = 0x7f8000000000efffULL;
// Compared after masking with IFU_STATUS_MASK, so the bits outside that mask may have any value.
constexpr u64 IFU_STATUS_VALUE = 0x3d80000000000150ULL;

extern "C" {
// In bootlog and monarch_timeout, -1 means that no boot option set them, and the quirks may choose
// a value. A bootlog still at -1 counts as on. monarch_timeout is in microseconds, and 0 switches
// the rendezvous off.
struct mca_config mca_cfg = {
	.dont_log_ce = false,
	.cmci_disabled = false,
	.lmce_disabled = false,
	.ignore_ce = false,
	.disabled = false,
	.ser = false,
	.recovery = false,
	.bios_cmci_threshold = false,
	.banks = 0,
	.bootlog = -1,
	.tolerant = 1,
	.monarch_timeout = -1,
	.panic_timeout = 0,
	.rip_msr = 0,
};
struct mce_bank *mce_banks;
struct mce_vendor_flags mce_flags;
mce_banks_t mce_banks_ce_disabled;
// In seconds; mce_check_interval_jiffies converts and limits it.
unsigned long check_interval = 300;
unsigned long mce_need_notify;
atomic_t mce_panicked;
atomic_t mce_fake_panicked;
int cpu_missing;
int fake_panic;
void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
struct work_struct mce_work;
struct irq_work mce_irq_work;
struct static_key mcsafe_key;
BLOCKING_NOTIFIER_HEAD(x86_mce_decoder_chain);
}

// The three counters of the rendezvous: global_nwo sums the CPUs' votes for no way out, mce_callin
// hands out the order of arrival, and mce_executing says whose turn it is. They must all be back
// at 0 before the next exception.
static atomic_t global_nwo;
static atomic_t mce_callin;
static atomic_t mce_executing;

// One bit per bank. A cleared bit takes the bank out of this CPU's timer polls.
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = 0xffffffffUL;
// While its finished field is set, mce_rdmsrl and mce_wrmsrl on this CPU work on this record
// instead of the hardware.
DEFINE_PER_CPU(struct mce, injectm);
DEFINE_PER_CPU(unsigned int, mce_exception_count);
DEFINE_PER_CPU(unsigned int, mce_poll_count);
DEFINE_PER_CPU(struct hrtimer, mce_timer);

namespace {
DEFINE_PER_CPU(unsigned long, mce_next_interval);
// The worst record of each CPU in the current exception. The owner writes it, and the monarch
// reads and clears it in mce_reign.
DEFINE_PER_CPU(struct mce, mces_seen);
} // namespace

namespace {

u32 ctl_reg(int bank) { return MSR_IA32_MCx_CTL(bank); }
u32 status_reg(int bank) { return MSR_IA32_MCx_STATUS(bank); }
u32 addr_reg(int bank) { return MSR_IA32_MCx_ADDR(bank); }
u32 misc_reg(int bank) { return MSR_IA32_MCx_MISC(bank); }
u32 smca_ctl_reg(int bank) { return MSR_AMD64_SMCA_MCx_CTL(bank); }
u32 smca_status_reg(int bank) { return MSR_AMD64_SMCA_MCx_STATUS(bank); }
u32 smca_addr_reg(int bank) { return MSR_AMD64_SMCA_MCx_ADDR(bank); }
u32 smca_misc_reg(int bank) { return MSR_AMD64_SMCA_MCx_MISC(bank); }

} // namespace

extern "C" {
// Bank registers are looked up through these pointers, because __mcheck_cpu_init_vendor swaps in
// other addresses on SMCA processors.
struct mca_msr_regs msr_ops = {
	.ctl = ctl_reg,
	.status = status_reg,
	.addr = addr_reg,
	.misc = misc_reg,
};
}

/* ---- MSR access, with the read-back of an injected record ---- */

namespace {

/* The field of the injected record that stands for msr, or null. */
unsigned long long *msr_to_offset(u32 msr)
{
	struct mce *m = this_cpu_ptr(&injectm);
	// The injected record stands for a single bank, so the registers of other banks match nothing
	// below.
	unsigned int bank = m->bank;

	if (msr == mca_cfg.rip_msr)
		return &m->ip;
	if (msr == msr_ops.status((int)bank))
		return &m->status;
	if (msr == msr_ops.addr((int)bank))
		return &m->addr;
	if (msr == msr_ops.misc((int)bank))
		return &m->misc;
	if (msr == MSR_IA32_MCG_STATUS)
		return &m->mcgstatus;
	return nullptr;
}

bool injecting() { return this_cpu_ptr(&injectm)->finished != 0; }

} // namespace

// During injection a register without a field in the record reads as 0. The status of the other
// banks therefore lacks the valid bit, and the scans pass over them.
u64 mce_rdmsrl(u32 msr)
{
	if (injecting()) {
		unsigned long long *p = msr_to_offset(msr);
		return p ? *p : 0;
	}
	u64 v;
	// A failed read warns once and gives 0, which for a status register means no error.
	if (rdmsrl_safe(msr, &v)) {
		WARN_ONCE(1, "mce: Unable to read MSR 0x%x!\n", msr);
		v = 0;
	}
	return v;
}

void mce_wrmsrl(u32 msr, u64 v)
{
	// Clearing a bank during injection changes only the record; the real register isn't written.
	if (injecting()) {
		unsigned long long *p = msr_to_offset(msr);
		if (p)
			*p = v;
		return;
	}
	wrmsrl(msr, v);
}

/* ---- records ---- */

bool mce_boot_cpu_is_intel() { return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL; }
bool mce_boot_cpu_is_amd() { return boot_cpu_data.x86_vendor == X86_VENDOR_AMD; }

// The caller must not move to another CPU meanwhile, since the CPU number, the time stamp and the
// capability register all have to come from the same one.
void mce_setup(struct mce *m)
{
	unsigned int cpu = smp_processor_id();

	memset(m, 0, sizeof(*m));
	// Eight bits only: CPU 300 is stored as 44 here, while extcpu keeps 300.
	m->cpu = (u8)cpu;
	m->extcpu = cpu;
	m->tsc = rdtsc();
	m->time = (u64)ktime_get_real_seconds();
	m->cpuvendor = boot_cpu_data.x86_vendor;
	m->cpuid = cpuid_eax(1);
	m->socketid = cpu_data(cpu).phys_proc_id;
	m->apicid = cpu_data(cpu).initial_apicid;
	m->mcgcap = mce_rdmsrl(MSR_IA32_MCG_CAP);
}

int mce_available(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return 0;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

// Goes by the vendor in the record. On Intel the masks leave out bit 12 and the low detail bits:
// code 0x9f gives 0x80 under 0xef80, a memory controller error, and 0x134 gives 0x100 under
// 0xef00, a cache error.
bool mce_is_memory_error(struct mce *m)
{
	if (m->cpuvendor == X86_VENDOR_AMD) {
		u64 xec = XEC(m->status, 0x1f);
		return xec == 0x0 || xec == 0x8;
	}
	if (m->cpuvendor == X86_VENDOR_INTEL) {
		return (m->status & 0xef80) == 0x80 || (m->status & 0xef00) == 0x100 ||
		       (m->status & 0xeffc) == 0xc;
	}
	return false;
}
EXPORT_SYMBOL_GPL(mce_is_memory_error);

bool mce_usable_address(struct mce *m)
{
	if (!(m->status & MCI_STATUS_MISCV) || !(m->status & MCI_STATUS_ADDRV))
		return false;
	if (!mce_boot_cpu_is_intel())
		return true;
	// The lowest valid address bit must lie within a page, or the address doesn't name one page.
	// With 4096-byte pages a value of 6 passes and 13, an 8192-byte span, doesn't.
	if (MCI_MISC_ADDR_LSB(m->misc) > PAGE_SHIFT)
		return false;
	return MCI_MISC_ADDR_MODE(m->misc) == MCI_MISC_ADDR_PHYS;
}

namespace {

// Needs m->status filled in already, since its bits say which registers hold anything. MISC is
// read before ADDR because it tells how many low address bits to drop.
void mce_read_aux(struct mce *m, int i)
{
	if (m->status & MCI_STATUS_MISCV)
		m->misc = mce_rdmsrl(msr_ops.misc(i));

	if (m->status & MCI_STATUS_ADDRV) {
		m->addr = mce_rdmsrl(msr_ops.addr(i));
		/* Bits below the least significant valid bit are not part of the address. */
		if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
			// With a shift of 6, address 0x12345678 becomes 0x12345640.
			u8 shift = MCI_MISC_ADDR_LSB(m->misc);
			m->addr >>= shift;
			m->addr <<= shift;
		}
		if (mce_flags.smca) {
			// Read before the mask below changes addr. With lsb 12 the mask keeps bits 12 to 55.
			u8 lsb = MCI_ADDR_SMCA_LSB(m->addr);
			m->addr &= (~0ULL >> 8) & ~((1ULL << lsb) - 1);
		}
	}

	if (mce_flags.smca) {
		m->ipid = mce_rdmsrl(MSR_AMD64_SMCA_MCx_IPID(i));
		if (m->status & MCI_STATUS_SYNDV)
			m->synd = mce_rdmsrl(MSR_AMD64_SMCA_MCx_SYND(i));
	}
}

/* Serialises the processor: later bank reads see the clears above. */
void mce_sync_core()
{
	u32 a, b, c, d;
	cpuid(0, &a, &b, &c, &d);
}

/* Whether the error is one the exception handler owns (it signalled #MC). */
bool signalled_error(u64 status)
{
	// With software recovery an uncorrected error without the S bit raised no exception and is
	// left to the poller. Without it, UC alone decides.
	return mca_cfg.ser ? (status & MCI_STATUS_S) : (status & MCI_STATUS_UC);
}

/* Starts m over for bank i with the bank's status; whether that status holds an error. */
bool mce_read_bank_status(struct mce *m, int i)
{
	// The same record serves bank after bank, and mce_read_aux fills these fields only when the
	// status says so; the previous bank's values would otherwise stay.
	m->misc = 0;
	m->addr = 0;
	m->bank = (u8)i;
	m->status = mce_rdmsrl(msr_ops.status(i));
	return m->status & MCI_STATUS_VAL;
}

} // namespace

void mce_schedule_work(void)
{
	// Early in boot there is no workqueue yet. The records then wait in the pool until
	// mcheck_late_init calls this again.
	if (!mce_gen_pool_empty() && system_wq)
		schedule_work(&mce_work);
}

/* ---- polling ---- */

bool machine_check_poll(enum mcp_flags flags, mce_banks_t *b)
{
	bool error_seen = false;
	struct mce m;

	this_cpu_inc(mce_poll_count);
	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);

	for (int i = 0; i < mca_cfg.banks; i++) {
		// A bank with an empty control mask is switched off, and one outside the caller's mask is
		// not this caller's to read.
		if (!mce_banks[i].ctl || !mce_bank_in(b, i))
			continue;

		if (!mce_read_bank_status(&m, i))
			continue;

		// Skipped with its status intact, so that the exception handler still finds it. The
		// start-up scan passes MCP_UC and takes these too.
		if (!(flags & MCP_UC) && signalled_error(m.status))
			continue;

		error_seen = true;
		mce_read_aux(&m, i);
		// Without the flag the moment of the error is unknown, as for errors left from before a
		// reset, so the time stamp of this poll would mislead.
		if (!(flags & MCP_TIMESTAMP))
			m.tsc = 0;

		int severity = mce_severity(&m, mca_cfg.tolerant, nullptr, false);
		// Only a deferred memory error with an address gets its grade stored, for the notifiers
		// that look at the severity.
		if (severity == MCE_DEFERRED_SEVERITY && mce_is_memory_error(&m) &&
		    (m.status & MCI_STATUS_ADDRV))
			m.severity = (u8)severity;

		if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce) {
			mce_log(&m);
		} else if (mce_usable_address(&m)) {
			/*
			 * Not logged, but the decode chain still sees it. The
			 * threshold interrupt polls too: the work is queued from
			 * the interrupt work, as the log does.
			 */
			if (!mce_gen_pool_add(&m))
				irq_work_queue(&mce_irq_work);
		}

		// Comes after the auxiliary registers are read, because a cleared bank is free to take the
		// next error, which could replace them.
		mce_wrmsrl(msr_ops.status(i), 0);
	}

	// One serialising step after the loop covers the clears of all banks.
	mce_sync_core();
	return error_seen;
}
EXPORT_SYMBOL_GPL(machine_check_poll);

/* ---- the exception ---- */

namespace {

/* Spins until the panic that another CPU started stops the machine. */
[[noreturn]] void wait_for_panic_impl()
{
	long timeout = 5 * USEC_PER_SEC;

	// The task must stay on this CPU, but interrupts are on, so that the panicking CPU's request
	// to stop can get in during the five seconds.
	preempt_disable();
	local_irq_enable();
	while (timeout-- > 0)
		udelay(1);
	// A reboot delay that is already set wins over the one from the quirks.
	if (panic_timeout == 0)
		panic_timeout = mca_cfg.panic_timeout;
	panic("Panicing machine check CPU died");
}

/* 1 when the budget is spent, 0 while waiting may go on. */
int mce_timed_out(u64 *t, const char *msg)
{
	mce_sync_core();
	// Checked in each waiting round: once another CPU panics, the rendezvous can't complete.
	if (atomic_read(&mce_panicked))
		wait_for_panic_impl();
	// A zero time-out sets no limit, so the caller goes on waiting.
	if (!mca_cfg.monarch_timeout)
		goto out;
	// The budget is in nanoseconds, and each round costs the 100 that the callers delay. The
	// one-second default, 1000000 microseconds, becomes 1000000000 and lasts for ten million
	// rounds.
	if ((s64)*t < 100) {
		if (mca_cfg.tolerant <= 1)
			mce_panic(msg, nullptr, nullptr);
		// Only at tolerance 2 or more does the CPU note the absence and go on without the others.
		cpu_missing = 1;
		return 1;
	}
	*t -= 100;
out:
	touch_nmi_watchdog();
	return 0;
}

// Runs before the grading in mce_no_way_out. With neither flag set the table would panic with
// "Neither restart nor error IP"; with EIPV, ip and cs filled in, a hit in user mode can reach the
// row for instruction fetch errors and cost only the task.
void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
	if (bank != 0)
		return;
	if (m->mcgstatus & (MCG_STATUS_EIPV | MCG_STATUS_RIPV))
		return;
	if ((m->status & IFU_STATUS_MASK) != IFU_STATUS_VALUE)
		return;
	m->mcgstatus |= MCG_STATUS_EIPV;
	m->ip = regs->ip;
	m->cs = (u8)regs->cs;
}

void mce_gather_info(struct mce *m, struct pt_regs *regs)
{
	mce_setup(m);
	m->mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (regs) {
		// Without either flag the saved registers have no known link to the error, so ip and cs
		// stay 0.
		if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
			m->ip = regs->ip;
			m->cs = (u8)regs->cs;
		}
		// The register holds the exact address of the error and replaces ip even when neither flag
		// is set.
		if (mca_cfg.rip_msr)
			m->ip = mce_rdmsrl(mca_cfg.rip_msr);
	}
}

// A first pass that reads and grades without clearing or logging, so that this CPU's vote is ready
// before mce_start. It marks the valid banks in validp for the main loop; when several banks are
// fatal, the last one's message stays.
int mce_no_way_out(struct mce *m, char **msg, unsigned long *validp, struct pt_regs *regs)
{
	int ret = 0;
	char *tmp = nullptr;

	for (int i = 0; i < mca_cfg.banks; i++) {
		m->status = mce_rdmsrl(msr_ops.status(i));
		if (!(m->status & MCI_STATUS_VAL))
			continue;
		__set_bit(i, validp);
		// Before the grading, since it may change the flags, ip and cs that the grade depends on.
		if (quirk_no_way_out)
			quirk_no_way_out(i, m, regs);
		if (mce_severity(m, mca_cfg.tolerant, &tmp, true) >= MCE_PANIC_SEVERITY) {
			*msg = tmp;
			ret = 1;
		}
	}
	return ret;
}

/* The monarch grades every CPU's worst record and decides for all. */
void mce_reign()
{
	struct mce *m = nullptr;
	int global_worst = 0;
	char *msg = nullptr;
	char *nmsg = nullptr;
	int cpu;

	// Covers all possible CPUs, not just those that came. An empty record has no valid bit and
	// grades as MCE_NO_SEVERITY, so it can't become the worst.
	for_each_possible_cpu(cpu) {
		int severity = mce_severity(&per_cpu(mces_seen, cpu), mca_cfg.tolerant, &nmsg, true);
		// Message and record are taken together, so the panic text describes the record printed
		// with it.
		if (severity > global_worst) {
			msg = nmsg;
			global_worst = severity;
			m = &per_cpu(mces_seen, cpu);
		}
	}

	if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check", m, msg);

	// All CPUs were called in, yet none holds an error that explains it, so the cause is unknown
	// and going on would be a guess.
	if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check from unknown source", nullptr, nullptr);

	// Leaves nothing for the next exception to grade again. The other CPUs still wait in mce_end
	// and copied their record to the stack before, so they lose nothing.
	for_each_possible_cpu(cpu)
		memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

/* Call-in order of this CPU (1 = monarch), or -1 without a rendezvous. */
int mce_start(int *no_way_out)
{
	u64 timeout = (u64)mca_cfg.monarch_timeout * NSEC_PER_USEC;
	int cpus = (int)num_online_cpus();
	int order;

	// Without a time-out there is no rendezvous: the CPU handles its banks alone, and mce_end
	// takes -1 as the sign for that.
	if (!timeout)
		return -1;

	// The vote goes in before the call-in, so a CPU that sees the full count also sees all votes.
	// The read barrier after the loop keeps that order on the reading side.
	atomic_add(*no_way_out, &global_nwo);
	order = atomic_inc_return(&mce_callin);

	while (atomic_read(&mce_callin) != cpus) {
		if (mce_timed_out(&timeout, "Timeout: Not all CPUs entered broadcast exception handler")) {
			// Drops the votes gathered so far; this CPU goes on alone with its own verdict.
			atomic_set(&global_nwo, 0);
			return -1;
		}
		ndelay(100);
	}

	smp_rmb();

	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		// The CPUs scan their banks one at a time, so one error in a shared bank isn't logged by
		// several. With four CPUs the monarch sets 1 and each mce_end adds one: the CPU with order
		// 3 starts at 3, and 5 tells the monarch that all are done.
		while (atomic_read(&mce_executing) < order) {
			if (mce_timed_out(&timeout,
					  "Timeout: Subject CPUs unable to finish machine check processing")) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			ndelay(100);
		}
	}

	*no_way_out = atomic_read(&global_nwo);
	return order;
}

int mce_end(int order)
{
	int ret = -1;
	u64 timeout = (u64)mca_cfg.monarch_timeout * NSEC_PER_USEC;

	// Without a completed call-in there is nobody to wait for, and the counters are reset at once.
	// The result stays -1, so the caller falls back on its own findings.
	if (!timeout || order < 0)
		goto reset;

	// Passes the turn to the next CPU in call-in order.
	atomic_inc(&mce_executing);

	if (order == 1) {
		int cpus = (int)num_online_cpus();

		while (atomic_read(&mce_executing) <= cpus) {
			if (mce_timed_out(&timeout,
					  "Timeout: Monarch CPU unable to finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		// Runs while the others still wait below, so their records in mces_seen can't change under
		// it.
		mce_reign();
		barrier();
		ret = 0;
	} else {
		while (atomic_read(&mce_executing) != 0) {
			if (mce_timed_out(&timeout,
					  "Timeout: Monarch CPU did not finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		// Leaves the counters alone; the monarch has just reset them, and a late reset here could
		// destroy the count of a new exception.
		return 0;
	}

// mce_executing goes last, because its 0 releases the waiting CPUs, which may enter a new
// rendezvous at once and need the other two counters clear by then.
reset:
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	barrier();
	atomic_set(&mce_executing, 0);
	return ret;
}

void mce_clear_state(unsigned long *toclear)
{
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (test_bit(i, toclear))
			mce_wrmsrl(msr_ops.status(i), 0);
	}
}

/* The context a record was taken in (user, recoverable kernel code, kernel). */
} // namespace

/*
 * The exception may have stopped any code of this processor, interrupts on
 * or not, a holder of the workqueue's lock among them, and that lock
 * sleeps: the reader's notice and the record work wait for the interrupt
 * work, whose callback runs where a lock may be waited for.
 */
void mce_report_event(void)
{
	irq_work_queue(&mce_irq_work);
}

void wait_for_panic(void)
{
	wait_for_panic_impl();
}

void do_machine_check(struct pt_regs *regs, long error_code)
{
	struct mca_config *cfg = &mca_cfg;
	struct mce m, *final;
	int worst = 0;
	int order = -1;
	int no_way_out = 0;
	int kill_it = 0;
	unsigned long toclear[BITS_TO_LONGS(MAX_NR_BANKS)] = {};
	unsigned long valid_banks[BITS_TO_LONGS(MAX_NR_BANKS)] = {};
	char *msg = const_cast<char *>("Unknown");
	int lmce = 1;
	(void)error_code;

	/* An offline CPU that can go on: clear the state and leave. */
	if (!cpu_online(smp_processor_id())) {
		u64 mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
		if (mcgstatus & MCG_STATUS_RIPV) {
			// Ends the exception for the hardware. An offline CPU isn't counted by num_online_cpus
			// and must not join the rendezvous.
			mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
			return;
		}
	}

	ist_enter(regs);
	this_cpu_inc(mce_exception_count);

	if (!cfg->banks)
		goto out;

	mce_gather_info(&m, regs);
	// Points to the shared per-CPU record and is filled at once, so the monarch can't grade one
	// from an earlier exception.
	final = this_cpu_ptr(&mces_seen);
	*final = m;

	no_way_out = mce_no_way_out(&m, &msg, valid_banks, regs);

	barrier();

	// The interrupted code can't be resumed, so the task has to go even if no bank asks for it.
	if (!(m.mcgstatus & MCG_STATUS_RIPV))
		kill_it = 1;

	// Only Intel processors report whether the exception is local. For other vendors lmce stays 1,
	// and they never enter the rendezvous.
	if (m.cpuvendor == X86_VENDOR_INTEL)
		lmce = (m.mcgstatus & MCG_STATUS_LMCES) != 0;

	if (!lmce)
		order = mce_start(&no_way_out);

	for (int i = 0; i < cfg->banks; i++) {
		__clear_bit(i, toclear);
		if (!test_bit(i, valid_banks))
			continue;
		if (!mce_banks[i].ctl)
			continue;

		if (!mce_read_bank_status(&m, i))
			continue;

		/* Errors the poller owns stay for it unless this is the end. */
		if (!signalled_error(m.status) && !no_way_out)
			continue;

		add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);

		int severity = mce_severity(&m, cfg->tolerant, nullptr, true);
		// Stays in the bank, with no bit in toclear, for the poller to log later.
		if ((severity == MCE_KEEP_SEVERITY || severity == MCE_UCNA_SEVERITY) && !no_way_out)
			continue;
		// Set before the next test, so a bank whose error isn't worth logging is still cleared.
		__set_bit(i, toclear);
		if (severity == MCE_NO_SEVERITY)
			continue;

		mce_read_aux(&m, i);
		m.severity = (u8)severity;
		mce_log(&m);

		// Strictly greater, so the first of several equally bad errors is kept.
		if (severity > worst) {
			*final = m;
			worst = severity;
		}
	}

	// Must come before mce_end, where the monarch clears the shared record; everything below works
	// on this copy.
	m = *final;

	// On the way to a panic the banks keep their contents, so the start-up scan after a reset can
	// find the errors.
	if (!no_way_out)
		mce_clear_state(toclear);

	if (!lmce) {
		// Without a common verdict, this CPU's own worst error decides.
		if (mce_end(order) < 0)
			no_way_out = worst >= MCE_PANIC_SEVERITY;
	} else {
		// A local exception skipped mce_reign, so its panic test is made here.
		if (worst >= MCE_PANIC_SEVERITY && cfg->tolerant < 3)
			mce_panic("Machine check from unknown source", nullptr, nullptr);
	}

	// Tolerance 3 goes on at any price: no kill for a lost restart address and no panic for a
	// fatal grade.
	if (cfg->tolerant == 3)
		kill_it = 0;
	else if (no_way_out)
		mce_panic("Fatal machine check on current CPU", &m, msg);

	if (worst > 0)
		mce_report_event();
	// Clears the mark of a machine check in progress. A second one arriving while it is set shuts
	// the processor down, so it comes as soon as the banks are dealt with.
	mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
out:
	mce_sync_core();

	// Also the way out for a CPU without banks: worst and kill_it are still 0, so the record m,
	// never filled in that case, isn't touched.
	if (worst != MCE_AR_SEVERITY && !kill_it)
		goto out_ist;

	if (user_mode(regs)) {
		// Having come from user mode, the handler holds nothing of the kernel's and may leave
		// atomic context, which the signal and the page recovery need because they can sleep.
		ist_begin_non_atomic(regs);
		local_irq_enable();

		if (kill_it) {
			force_sig(SIGBUS, current);
		} else {
			int flags = MF_ACTION_REQUIRED;
			pr_err("Uncorrected hardware memory error in user-access at %llx\n",
			       (unsigned long long)m.addr);
			// Only reachable at tolerance 3; below that, the lost restart address has already set
			// kill_it.
			if (!(m.mcgstatus & MCG_STATUS_RIPV))
				flags |= MF_MUST_KILL;
			// Takes a page frame number: with 4096-byte pages, address 0x12345640 becomes frame
			// 0x12345.
			if (memory_failure((unsigned long)(m.addr >> PAGE_SHIFT), MCE_VECTOR, flags) < 0) {
				pr_err("Memory error not recovered\n");
				force_sig(SIGBUS, current);
			}
		}
		local_irq_disable();
		ist_end_non_atomic();
	} else {
		// Redirects regs to the fixup of the interrupted instruction. Without a table entry there
		// is no place to go on from.
		if (!fixup_exception(regs, X86_TRAP_MC))
			mce_panic("Failed kernel mode recovery", &m, nullptr);
	}

out_ist:
	ist_exit(regs);
}
EXPORT_SYMBOL_GPL(do_machine_check);

namespace {

void unexpected_machine_check(struct pt_regs *regs, long error_code)
{
	(void)regs;
	(void)error_code;
	pr_err("CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}

} // namespace

extern "C" {
// Only reports the exception until mcheck_cpu_init puts the real handler here.
void (*machine_check_vector)(struct pt_regs *regs, long error_code) = unexpected_machine_check;
}

void do_mce(struct pt_regs *regs, long error_code)
{
	machine_check_vector(regs, error_code);
}

/* ---- notification ---- */

int mce_notify_irq(void)
{
	// Test and clear are one atomic step, so of several callers only one gets 1 for the same news.
	// The timer uses that result to shorten its interval.
	if (test_and_clear_bit(0, &mce_need_notify)) {
		if (notify_work_ready)
			swork_queue(&notify_work);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(mce_notify_irq);

namespace {

void mce_irq_work_cb(struct irq_work *entry)
{
	(void)entry;
	mce_notify_irq();
	mce_schedule_work();
}

void mce_process_work(struct work_struct *work)
{
	mce_gen_pool_process(work);
}

} // namespace

/* ---- the poll timer ---- */

namespace {

unsigned long mce_adjust_timer_default(unsigned long interval)
{
	return interval;
}

} // namespace

/*
 * An interval in jiffies as a timer span, in 64 bits: the 32-bit
 * microsecond count wraps from 4295 seconds on, and a check_interval that
 * long would poll every few milliseconds. Spans beyond the clock's range
 * wait for ever.
 */
ktime_t mce_jiffies_ktime(unsigned long j)
{
	// With HZ at 250 a jiffy is 4000 microseconds, or 4000000 nanoseconds, so 300 seconds, 75000
	// jiffies, give 300000000000.
	constexpr u64 NS_PER_JIFFY = (USEC_PER_SEC / HZ) * NSEC_PER_USEC;

	if (j > (u64)KTIME_MAX / NS_PER_JIFFY)
		return KTIME_MAX;
	return (ktime_t)((u64)j * NS_PER_JIFFY);
}

/*
 * check_interval in jiffies. Seconds beyond the clock's range count as its
 * end, so that neither the product nor the poll timer's doubling wraps.
 */
unsigned long mce_check_interval_jiffies(void)
{
	// Read once, because the value is compared and then multiplied, and a change in between would
	// get past the limit.
	unsigned long secs = READ_ONCE(check_interval);
	constexpr unsigned long MAX_SECS = (unsigned long)(KTIME_MAX / NSEC_PER_SEC);

	return (secs < MAX_SECS ? secs : MAX_SECS) * HZ;
}

namespace {

// Polls this CPU's banks and arms itself again. With HZ at 1000 the default interval is 300000
// jiffies; a poll with news makes it 150000, and further ones halve it down to no less than 10.
// Quiet polls double it back up to check_interval.
enum hrtimer_restart mce_timer_fn(struct hrtimer *timer)
{
	unsigned long iv = __this_cpu_read(mce_next_interval);

	if (mce_available(this_cpu_ptr(&cpu_info))) {
		machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
		// While this reports true, the vendor's function sets the interval, and the halving and
		// doubling below are skipped.
		if (mce_intel_cmci_poll()) {
			iv = mce_adjust_timer(iv);
			goto done;
		}
	}

	/* Halve the interval while errors keep arriving, double it back when none do. */
	if (mce_notify_irq())
		iv = max(iv / 2, (unsigned long)HZ / 100);
	else
		iv = min(iv * 2, round_jiffies_relative(mce_check_interval_jiffies()));

done:
	__this_cpu_write(mce_next_interval, iv);
	// An interval of 0 ends the timer; it runs again only when something starts it anew.
	if (!iv)
		return HRTIMER_NORESTART;

	hrtimer_forward_now(timer, mce_jiffies_ktime(iv));
	return HRTIMER_RESTART;
}

void mce_start_timer(struct hrtimer *t)
{
	unsigned long iv = mce_check_interval_jiffies();

	// The timer is initialised by now but not queued, so a later cancel finds a valid timer.
	if (mca_cfg.ignore_ce || !iv)
		return;

	this_cpu_write(mce_next_interval, iv);
	hrtimer_start(t, mce_jiffies_ktime(iv), HRTIMER_MODE_REL_PINNED);
}

void mce_init_timer()
{
	struct hrtimer *t = this_cpu_ptr(&mce_timer);

	hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t->function = mce_timer_fn;
	mce_start_timer(t);
}

} // namespace

extern "C" {
unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;
}

void mce_timer_kick(unsigned long interval)
{
	struct hrtimer *t = this_cpu_ptr(&mce_timer);
	unsigned long iv = __this_cpu_read(mce_next_interval);

	if (interval) {
		ktime_t when = mce_jiffies_ktime(interval);
		/*
		 * This runs in the corrected-error interrupt, and the timer's
		 * callback runs in the softirq thread, perhaps the very one
		 * interrupted here: it is not waited for. A running callback
		 * arms the timer again itself.
		 */
		if ((!hrtimer_is_queued(t) || hrtimer_get_expires(t) <= ktime_get()) &&
		    hrtimer_try_to_cancel(t) >= 0)
			hrtimer_start(t, when, HRTIMER_MODE_REL_PINNED);
	}
	// Can only shorten the stored interval. An interval of 0 arms nothing, but stored here it lets
	// the next callback end the timer unless new errors raise it again.
	if (interval < iv)
		__this_cpu_write(mce_next_interval, interval);
}

void mce_timer_delete_all(void)
{
	int cpu;

	// Waits for callbacks that are running, so it must be called where sleeping is allowed.
	for_each_online_cpu(cpu)
		hrtimer_cancel(&per_cpu(mce_timer, cpu));
}

/* ---- per-CPU set-up ---- */

namespace {

int __mcheck_cpu_mce_banks_init()
{
	// The array is shared by all CPUs and allocated once, by the first CPU that gets here. All
	// banks start with every error type enabled, and the quirks then take some away.
	int num_banks = mca_cfg.banks;
	struct mce_bank *b = (struct mce_bank *)kcalloc((size_t)num_banks, sizeof(*b), GFP_KERNEL);

	if (!b)
		return -ENOMEM;
	for (int i = 0; i < num_banks; i++) {
		b[i].ctl = ~0ULL;
		b[i].init = 1;
	}
	mce_banks = b;
	return 0;
}

int __mcheck_cpu_cap_init()
{
	u64 cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	unsigned int b = (unsigned int)(cap & MCG_BANKCNT_MASK);

	if (!mca_cfg.banks)
		pr_info("CPU supports %d MCE banks\n", b);

	// The bank bitmaps in do_machine_check are sized by this limit, so a higher count would run
	// past them.
	if (b > MAX_NR_BANKS) {
		pr_warn("Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
		b = MAX_NR_BANKS;
	}

	/* Asymmetric configurations are not supported. */
	WARN_ON(mca_cfg.banks != 0 && b != mca_cfg.banks);
	mca_cfg.banks = (u8)b;

	if (!mce_banks) {
		int err = __mcheck_cpu_mce_banks_init();
		if (err)
			return err;
	}

	// The register with the exact address only exists if the processor has at least nine of the
	// extended ones. Otherwise rip_msr stays 0 and ip comes from the saved registers.
	if ((cap & MCG_EXT_P) && MCG_EXT_CNT(cap) >= 9)
		mca_cfg.rip_msr = MSR_IA32_MCG_EIP;

	if (cap & MCG_SER_P)
		mca_cfg.ser = true;

	return 0;
}

void __mcheck_cpu_init_generic()
{
	// The start-up scan looks at all banks, whatever this CPU's mce_poll_banks says.
	mce_banks_t all_banks = 0xffffffffUL;
	enum mcp_flags m_fl = MCP_UC;

	// Leftover errors are still read and cleared, only not logged. The unset value -1 counts as
	// logging.
	if (!mca_cfg.bootlog)
		m_fl = (enum mcp_flags)(MCP_UC | MCP_DONTLOG);

	/* Errors left from before the reset. */
	machine_check_poll(m_fl, &all_banks);

	// The exception is enabled only after the leftovers have been collected.
	cr4_set_bits(X86_CR4_MCE);

	u64 cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	if (cap & MCG_CTL_P)
		wrmsr(MSR_IA32_MCG_CTL, 0xffffffff, 0xffffffff);
}

void __mcheck_cpu_init_clear_banks()
{
	for (int i = 0; i < mca_cfg.banks; i++) {
		struct mce_bank *b = &mce_banks[i];
		// A quirk excluded this bank, so neither its control nor its status register is written.
		if (!b->init)
			continue;
		wrmsrl(msr_ops.ctl(i), b->ctl);
		wrmsrl(msr_ops.status(i), 0);
	}
}

/* 0 to go on, -EOPNOTSUPP for an unknown vendor. */
int __mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
	struct mca_config *cfg = &mca_cfg;

	if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
		pr_info("unknown CPU type - not enabling MCE support\n");
		return -EOPNOTSUPP;
	}

	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 15 && cfg->banks > 4) {
			/* GART table-walk errors are reported by a separate path. */
			clear_bit(10, (unsigned long *)&mce_banks[4].ctl);
		}
		// On these older families leftovers aren't logged unless a boot option asked for it; an
		// explicit 1 isn't negative and stays.
		if (c->x86 < 17 && cfg->bootlog < 0)
			cfg->bootlog = 0;
		if (c->x86 == 6 && cfg->banks > 0)
			mce_banks[0].ctl = 0;
		if (c->x86 == 0x15 && c->x86_model <= 0xf)
			mce_flags.overflow_recov = 1;
		if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f) {
			u64 hwcr;
			rdmsrl(MSR_K7_HWCR, hwcr);
			// The two registers below accept the change only while this bit is set. It is put back
			// afterwards if it was clear before.
			bool changed = !(hwcr & MSR_K7_HWCR_MCSTATUSWREN);
			if (changed)
				wrmsrl(MSR_K7_HWCR, hwcr | MSR_K7_HWCR_MCSTATUSWREN);
			msr_clear_bit(MSR_AMD64_MC4_MISC0, 62);
			msr_clear_bit(MSR_AMD64_MC4_MISC1, 62);
			if (changed)
				wrmsrl(MSR_K7_HWCR, hwcr);
		}
	}

	if (c->x86_vendor == X86_VENDOR_INTEL) {
		// Bank 0 then stays as the firmware set it up, here and when a CPU goes offline or comes
		// back.
		if (c->x86 == 6 && c->x86_model < 0x1A && cfg->banks > 0)
			mce_banks[0].init = 0;
		// From family 6 model 0xe on, the rendezvous gets a limit of one second unless a boot
		// option chose another value.
		if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && cfg->monarch_timeout < 0)
			cfg->monarch_timeout = USEC_PER_SEC;
		if (c->x86 == 6 && c->x86_model <= 13 && cfg->bootlog < 0)
			cfg->bootlog = 0;
		if (c->x86 == 6 && c->x86_model == 45)
			quirk_no_way_out = quirk_sandybridge_ifu;
	}

	// Must not stay negative: mce_start and mce_end convert it to an unsigned 64-bit number, where
	// -1 would become an enormous time-out instead of none.
	if (cfg->monarch_timeout < 0)
		cfg->monarch_timeout = 0;
	if (cfg->bootlog != 0)
		cfg->panic_timeout = 30;
	return 0;
}

void __mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_INTEL:
		mce_intel_feature_init(c);
		mce_adjust_timer = cmci_intel_adjust_timer;
		break;
	case X86_VENDOR_AMD: {
		u32 ebx = 0;
		// Without this leaf ebx stays 0 and no feature is found. An ebx of 0xb has bits 0, 1 and 3
		// set and turns on all three flags.
		if (c->extended_cpuid_level >= 0x80000007) {
			u32 a, cc, d;
			cpuid(0x80000007, &a, &ebx, &cc, &d);
		}
		// Keeps a flag that the quirks have set for a processor that doesn't report the feature
		// itself.
		if (!mce_flags.overflow_recov)
			mce_flags.overflow_recov = ebx & 1;
		mce_flags.succor = (ebx >> 1) & 1;
		mce_flags.smca = (ebx >> 3) & 1;
		if (mce_flags.smca) {
			msr_ops.ctl = smca_ctl_reg;
			msr_ops.status = smca_status_reg;
			msr_ops.addr = smca_addr_reg;
			msr_ops.misc = smca_misc_reg;
		}
		mce_amd_feature_init(c);
		break;
	}
	default:
		break;
	}
}

} // namespace

void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	if (c->x86 == 5 && (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR))
		return;
	if (!mce_available(c))
		return;

	// In this order, because the quirks edit mce_banks, which the first call allocates. The
	// configuration is shared, so a failure switches machine checks off for CPUs that come up
	// later too.
	if (__mcheck_cpu_cap_init() < 0 || __mcheck_cpu_apply_quirks(c) < 0) {
		mca_cfg.disabled = true;
		return;
	}

	if (mce_gen_pool_init()) {
		mca_cfg.disabled = true;
		pr_emerg("Couldn't allocate MCE records pool!\n");
		return;
	}

	// The pool is ready by now, since the handler logs into it, and the handler is in place before
	// __mcheck_cpu_init_generic enables the exception.
	machine_check_vector = do_machine_check;

	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(c);
	__mcheck_cpu_init_clear_banks();
	mce_init_timer();
}

void mcheck_cpu_clear(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	if (!mce_available(c))
		return;
	if (c->x86_vendor == X86_VENDOR_INTEL)
		mce_intel_feature_clear(c);
}

/* ---- banks switched off, records from elsewhere ---- */

namespace {

void __mce_disable_bank(void *arg)
{
	int bank = *(int *)arg;
	// Only this CPU's copy changes, which is why the caller runs this on each CPU.
	__clear_bit(bank, (unsigned long *)this_cpu_ptr(&mce_poll_banks));
	cmci_disable_bank(bank);
}

} // namespace

void mce_disable_bank(int bank)
{
	if (bank < 0 || bank >= mca_cfg.banks) {
		pr_warn("[Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
		return;
	}
	set_bit(bank, (unsigned long *)&mce_banks_ce_disabled);
	// The last argument makes the call wait for all CPUs; they read bank through a pointer into
	// this stack frame.
	on_each_cpu(__mce_disable_bank, &bank, 1);
}

void mce_log_therm_throt_event(u64 status)
{
	struct mce m;

	mce_setup(&m);
	m.bank = MCE_THERMAL_BANK;
	m.status = status;
	mce_log(&m);
}

void mce_inject_log(struct mce *m)
{
	MutexGuard guard(mce_chrdev_read_mutex);
	mce_log(m);
}
EXPORT_SYMBOL_GPL(mce_inject_log);

/* ---- the decode chain ---- */

namespace {

int srao_decode_notifier(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *mce = (struct mce *)data;
	(void)nb;
	(void)val;

	if (!mce)
		return NOTIFIER_RESULT_DONE;
	// Acts only on errors graded as action optional. No task is waiting on the page, so the flags
	// are 0 and nothing is marked as required.
	if (mce_usable_address(mce) && mce->severity == MCE_AO_SEVERITY)
		memory_failure((unsigned long)(mce->addr >> PAGE_SHIFT), MCE_VECTOR, 0);
	return NOTIFIER_RESULT_OK;
}

struct notifier_block mce_srao_nb = {
	.notifier_call = srao_decode_notifier,
	.next = nullptr,
	.priority = MCE_PRIO_SRAO,
};

} // namespace

void mce_register_decode_chain(struct notifier_block *nb)
{
	/* The recovery notifier stays first. */
	if (nb != &mce_srao_nb && nb->priority == MCE_PRIO_SRAO)
		nb->priority -= 1;
	blocking_notifier_chain_register(&x86_mce_decoder_chain, nb);
}
EXPORT_SYMBOL_GPL(mce_register_decode_chain);

void mce_unregister_decode_chain(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}
EXPORT_SYMBOL_GPL(mce_unregister_decode_chain);

/* ---- restart, hotplug, suspend ---- */

namespace {

void mce_cpu_restart(void *data)
{
	(void)data;
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_clear_banks();
	mce_init_timer();
}

void mce_disable_error_reporting()
{
	// Some of Intel's bank registers are shared between CPUs, so clearing them for one that leaves
	// would silence the others as well.
	if (mce_boot_cpu_is_intel())
		return;
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (mce_banks[i].init)
			wrmsrl(msr_ops.ctl(i), 0);
	}
}

void mce_disable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;

	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	/* The notifier cancelled the timer already; this call may not wait for its callback. */
	hrtimer_try_to_cancel(this_cpu_ptr(&mce_timer));
	// Skipped when tasks are frozen for a suspend; mce_reenable_cpu makes the same test, so the
	// two stay in step.
	if (!(action & CPU_TASKS_FROZEN))
		cmci_clear();
	mce_disable_error_reporting();
}

void mce_reenable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;

	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	if (!(action & CPU_TASKS_FROZEN))
		cmci_reenable();
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (mce_banks[i].init)
			wrmsrl(msr_ops.ctl(i), mce_banks[i].ctl);
	}
	mce_init_timer();
}

int mce_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	(void)nb;

	// The flag is masked off so that the suspend variants take the same cases, while the callbacks
	// still get the full action.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		mce_device_create(cpu);
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		break;
	case CPU_DOWN_PREPARE:
		/*
		 * The poll timer's callback runs in the CPU's softirq thread:
		 * cancelled here, where waiting for it may sleep.
		 */
		if (mce_available(&cpu_data(cpu)))
			hrtimer_cancel(&per_cpu(mce_timer, cpu));
		// Has to run on the CPU that leaves, because the bank registers can only be written there.
		// It waits, so the pointer to action stays valid.
		smp_call_function_single(cpu, mce_disable_cpu, &action, 1);
		break;
	case CPU_DOWN_FAILED:
		// The CPU stays after all: its control registers and its timer, stopped in the case above,
		// are set up again.
		smp_call_function_single(cpu, mce_reenable_cpu, &action, 1);
		break;
	case CPU_DEAD:
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		mce_device_remove(cpu);
		mce_intel_hcpu_update(cpu);
		if (!(action & CPU_TASKS_FROZEN))
			cmci_rediscover();
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

int mce_syscore_suspend()
{
	mce_disable_error_reporting();
	return 0;
}

void mce_syscore_shutdown()
{
	mce_disable_error_reporting();
}

void mce_syscore_resume()
{
	// The same three steps in the same order as at boot, since the registers may have lost their
	// contents during the suspend.
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(this_cpu_ptr(&cpu_info));
	__mcheck_cpu_init_clear_banks();
}

} // namespace

extern "C" {
struct notifier_block mce_cpu_notifier = {
	.notifier_call = mce_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

struct syscore_ops mce_syscore_ops = {
	.node = LIST_HEAD_INIT(mce_syscore_ops.node),
	.suspend = mce_syscore_suspend,
	.resume = mce_syscore_resume,
	.shutdown = mce_syscore_shutdown,
};
}

void mce_restart(void)
{
	// The timers go first, because mce_cpu_restart initialises them again, which must not happen
	// to one that is queued or running.
	mce_timer_delete_all();
	on_each_cpu(mce_cpu_restart, nullptr, 1);
}

void mce_disable_cmci(void *data)
{
	(void)data;
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_clear();
}

// A non-null argument also starts the poll timer anew, so that timer must not be queued at the
// time.
void mce_enable_ce(void *all)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_reenable();
	cmci_recheck();
	if (all)
		mce_init_timer();
}

/* ---- start-up ---- */

int __init mcheck_init(void)
{
	mcheck_intel_therm_init();
	mce_register_decode_chain(&mce_srao_nb);
	mcheck_vendor_init_severity();
	INIT_WORK(&mce_work, mce_process_work);
	init_irq_work(&mce_irq_work, mce_irq_work_cb);
	return 0;
}

namespace {

struct dentry *mce_debugfs_dir;

int fake_panic_get(void *data, u64 *val)
{
	(void)data;
	*val = (u64)fake_panic;
	return 0;
}

int fake_panic_set(void *data, u64 val)
{
	(void)data;
	// A write of any value also resets the panic marks and the rendezvous counters, so the next
	// exception starts from 0.
	atomic_set(&mce_fake_panicked, 0);
	cpu_missing = 0;
	atomic_set(&mce_executing, 0);
	atomic_set(&mce_callin, 0);
	atomic_set(&global_nwo, 0);
	fake_panic = (int)val;
	return 0;
}

DEFINE_SIMPLE_ATTRIBUTE(fake_panic_fops, fake_panic_get, fake_panic_set, "%llu\n");

int __init mcheck_late_init()
{
	if (mca_cfg.recovery)
		static_key_slow_inc(&mcsafe_key);

	struct dentry *dmce = mce_get_debugfs_dir();
	if (dmce)
		debugfs_create_file("fake_panic", 0444, dmce, nullptr, &fake_panic_fops);

	// Picks up the records that were pooled before the workqueue existed.
	mce_schedule_work();
	return 0;
}
late_initcall(mcheck_late_init);

} // namespace

struct dentry *mce_get_debugfs_dir(void)
{
	// Created on first use, so the late initcalls that need the directory may run in any order. A
	// failed creation is tried again by the next caller if it gave null.
	if (!mce_debugfs_dir)
		mce_debugfs_dir = debugfs_create_dir("mce", nullptr);
	return mce_debugfs_dir;
}

/* ---- boot options ---- */

namespace {

int __init mcheck_disable(char *str)
{
	(void)str;
	mca_cfg.disabled = true;
	return 1;
}
__setup("nomce", mcheck_disable);

/* One word per "mce" option; a leading number sets the tolerance (and the monarch time-out). */
int __init mcheck_enable(char *str)
{
	struct mca_config *cfg = &mca_cfg;

	// A bare "mce" is accepted and changes nothing.
	if (*str == 0) {
		return 1;
	}
	if (*str == '=')
		str++;
	// The whole rest of the string is compared, so "off,recovery" matches neither word.
	if (!strcmp(str, "off")) {
		cfg->disabled = true;
	} else if (!strcmp(str, "no_cmci")) {
		cfg->cmci_disabled = true;
	} else if (!strcmp(str, "no_lmce")) {
		cfg->lmce_disabled = true;
	} else if (!strcmp(str, "dont_log_ce")) {
		cfg->dont_log_ce = true;
	} else if (!strcmp(str, "ignore_ce")) {
		cfg->ignore_ce = true;
	} else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog")) {
		cfg->bootlog = (str[0] == 'b') ? 1 : 0;
	} else if (!strcmp(str, "bios_cmci_threshold")) {
		cfg->bios_cmci_threshold = true;
	} else if (!strcmp(str, "recovery")) {
		cfg->recovery = true;
	} else if (isdigit(*str)) {
		// get_option returns 2 when a comma follows the number: "mce=2,500000" sets the tolerance
		// to 2 and the time-out to 500000 microseconds, while "mce=2" leaves the time-out to the
		// quirks.
		if (get_option(&str, &cfg->tolerant) == 2)
			get_option(&str, &cfg->monarch_timeout);
	} else if (*str) {
		pr_info("mce argument %s ignored. Please use /sys\n", str);
		return 0;
	}
	return 1;
}
__setup("mce", mcheck_enable);

} // namespace
