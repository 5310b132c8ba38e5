/*
 * Grading of machine-check records: Intel-style processors by a first-match
 * table of status bit patterns, AMD processors by a short fixed rule. The
 * grade decides between ignoring, logging, killing and panicking.
 */
#include "mce-internal.h"
#include "mce-severity.h"
#include <asm/extable.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/seq_file.h>
#include <varno/fs.h>

/*
 * First match wins; the last row matches everything. The columns are the
 * status bits tested and their value, the MCG_STATUS bits and their value,
 * whether software error recovery must (not) be there, the context and
 * whether the grading runs in the exception handler.
 */
struct severity severities[] = {
	{ 0x8000000000000000ULL, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, 0, 0, "Invalid" },
	{ 0x1000000000000000ULL, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, EXCP_CONTEXT, 0, "Not enabled" },
	{ 0x0200000000000000ULL, 0x0200000000000000ULL, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, 0,
	  "Processor context corrupt" },
	{ 0, 0, MCE_PANIC_SEVERITY, 0x4, 0, 0, 0, EXCP_CONTEXT, 0, "MCIP not set in MCA handler" },
	{ 0, 0, MCE_PANIC_SEVERITY, 0x3, 0, 0, 0, EXCP_CONTEXT, 0, "Neither restart nor error IP" },
	{ 0, 0, MCE_PANIC_SEVERITY, 0x1, 0, 0, IN_KERNEL, EXCP_CONTEXT, 0, "In kernel and no restart IP" },
	{ 0, 0, MCE_PANIC_SEVERITY, 0x1, 0, 0, IN_KERNEL_RECOV, EXCP_CONTEXT, 0,
	  "In kernel and no restart IP" },
	{ 0x2000180000000000ULL, 0x0000100000000000ULL, MCE_DEFERRED_SEVERITY, 0, 0, NO_SER, 0, 0, 0,
	  "Deferred error" },
	{ 0x2000000000000000ULL, 0, MCE_KEEP_SEVERITY, 0, 0, NO_SER, 0, 0, 0, "Corrected error" },
	{ 0x2180000000000000ULL, 0x2000000000000000ULL, MCE_DEFERRED_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Uncorrected no action required" },
	{ 0x6180000000000000ULL, 0x2080000000000000ULL, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Illegal combination (UCNA with AR=1)" },
	{ 0x0100000000000000ULL, 0, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Non signalled machine check" },
	{ 0x6180000000000000ULL, 0x6180000000000000ULL, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action required with lost events" },
	{ 0x6d80000000000000ULL, 0x2d80000000000000ULL, MCE_KEEP_SEVERITY, 0x3, 0x1, SER_REQUIRED, 0, 0, 0,
	  "Action required but unaffected thread is continuable" },
	{ 0x6d8000000000efffULL, 0x2d80000000000134ULL, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED,
	  IN_KERNEL_RECOV, 0, 0, "Action required: data load in error recoverable area of kernel" },
	{ 0x6d8000000000efffULL, 0x2d80000000000134ULL, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, 0,
	  "Action required: data load error in a user process" },
	{ 0x6d8000000000efffULL, 0x2d80000000000150ULL, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, 0,
	  "Action required: instruction fetch error in a user process" },
	{ 0x6180000000000000ULL, 0x2180000000000000ULL, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action required: unknown MCACOD" },
	{ 0x618000000000eff0ULL, 0x21000000000000c0ULL, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action optional: memory scrubbing error" },
	{ 0x618000000000efffULL, 0x210000000000017aULL, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action optional: last level cache writeback error" },
	{ 0x6180000000000000ULL, 0x2100000000000000ULL, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action optional: unknown MCACOD" },
	{ 0x6180000000000000ULL, 0x6100000000000000ULL, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	  "Action optional with lost events" },
	{ 0x6000000000000000ULL, 0x6000000000000000ULL, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, 0,
	  "Overflowed uncorrected" },
	{ 0x2000000000000000ULL, 0x2000000000000000ULL, MCE_UC_SEVERITY, 0, 0, 0, 0, 0, 0, "Uncorrected" },
	{ 0, 0, MCE_SOME_SEVERITY, 0, 0, 0, 0, 0, 0, "No match" },
};

// The header declares severities without a size, so ARRAY_SIZE works only in this file and other
// code has to ask here. The count includes the catch-all last row.
int mce_severity_table_len(void)
{
	return (int)ARRAY_SIZE(severities);
}

namespace {

// Works out where the error hit from the cs and ip saved in the record. When nobody filled cs in,
// as in the poller's records, the privilege bits are 0 and the record can't count as user mode.
int error_context(struct mce *m)
{
	// The low two bits of a code selector are the privilege level: 0x33 gives 3, user mode, and
	// 0x10 gives 0, the kernel.
	if ((m->cs & 3) == 3)
		return IN_USER;
	// Both flags are needed: EIPV ties ip to the error and RIPV allows execution to go on there.
	// Only then does an exception table entry for ip say that this very access can be recovered
	// through its fixup.
	if ((m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) == (MCG_STATUS_RIPV | MCG_STATUS_EIPV) &&
	    ex_has_fault_handler((unsigned long)m->ip))
		return IN_KERNEL_RECOV;
	return IN_KERNEL;
}

} // namespace

// Tries the rows from the top and takes the first whose conditions all hold, so the order of the
// table is part of the rule: a broad row placed above a narrow one hides it.
int mce_severity_intel(struct mce *m, int tolerant, char **msg, bool is_excp)
{
	int excp = is_excp ? EXCP_CONTEXT : NO_EXCP;
	int ctx = error_context(m);
	struct severity *s;

	// The loop has no bound. It ends because the last row tests no bits and sets no condition;
	// without that row it would run off the table, and a row added after it is never reached.
	for (s = severities;; s++) {
		// Example from the poller without software recovery: status 0x9400000000000000 is valid
		// and enabled, so the first two rows fail; PCC is clear, the exception rows don't apply,
		// and UC is clear, which ends at "Corrected error".
		if ((m->status & s->mask) != s->result)
			continue;
		if ((m->mcgstatus & s->mcgmask) != s->mcgres)
			continue;
		// A zero in the ser, context or excp column means that the row doesn't care, which is why
		// those enumerators start at 1.
		if (s->ser == SER_REQUIRED && !mca_cfg.ser)
			continue;
		if (s->ser == NO_SER && mca_cfg.ser)
			continue;
		if (s->context && ctx != s->context)
			continue;
		if (s->excp && excp != s->excp)
			continue;
		break;
	}
	// The poller passes null here. The text belongs to the table, so the caller must neither
	// change nor free it.
	if (msg)
		*msg = const_cast<char *>(s->msg);
	// The mark stays until somebody writes to the coverage file.
	s->covered = 1;
	// Raises grades from MCE_UC_SEVERITY up to a panic when plain kernel code was hit.
	// IN_KERNEL_RECOV is exempt, so do_machine_check can still try the fixup.
	if (s->sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL) {
		if (panic_on_oops || tolerant < 1)
			return MCE_PANIC_SEVERITY;
	}
	return s->sev;
}

// Uses no table, so it leaves msg as the caller set it and marks no coverage.
int mce_severity_amd(struct mce *m, int tolerant, char **msg, bool is_excp)
{
	int ctx = error_context(m);
	(void)tolerant;
	(void)msg;
	(void)is_excp;

	// Tested before the rest, because corrupt processor context rules out going on whatever the
	// other bits say.
	if (m->status & MCI_STATUS_PCC)
		return MCE_PANIC_SEVERITY;

	// An uncorrected error in plain kernel code is fatal at once; the recovery flags only matter
	// for user mode and for kernel code with a fixup.
	if (m->status & MCI_STATUS_UC) {
		if (ctx == IN_KERNEL)
			return MCE_PANIC_SEVERITY;
		if (mce_flags.overflow_recov) {
			if (mce_flags.smca) {
				u64 cfg;
				if (mce_flags.succor &&
				    !rdmsrl_safe(MSR_AMD64_SMCA_MCx_CONFIG(m->bank), &cfg))
					return MCE_AR_SEVERITY;
				return MCE_PANIC_SEVERITY;
			}
			return MCE_AR_SEVERITY;
		}
		// Without overflow recovery a set overflow bit means that another error was lost, so
		// killing one task may not contain the damage.
		return (m->status & MCI_STATUS_OVER) ? MCE_PANIC_SEVERITY : MCE_UC_SEVERITY;
	}

	if (m->status & MCI_STATUS_DEFERRED)
		return MCE_DEFERRED_SEVERITY;

	return MCE_KEEP_SEVERITY;
}

extern "C" {
// The table serves until mcheck_vendor_init_severity runs, and afterwards for vendors other than
// AMD.
int (*mce_severity)(struct mce *m, int tolerant, char **msg, bool is_excp) = mce_severity_intel;
}

void __init mcheck_vendor_init_severity(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		mce_severity = mce_severity_amd;
}

/* ---- the coverage file ---- */

namespace {

void *s_start(struct seq_file *f, loff_t *pos)
{
	(void)f;
	if (*pos >= (loff_t)ARRAY_SIZE(severities))
		return nullptr;
	return &severities[*pos];
}

// Steps the position first and lets s_start turn it into a row; null past the last row ends the
// listing.
void *s_next(struct seq_file *f, void *data, loff_t *pos)
{
	(void)data;
	if (++(*pos) >= (loff_t)ARRAY_SIZE(severities))
		return nullptr;
	return s_start(f, pos);
}

// Nothing to release, since s_start takes no lock and allocates nothing.
void s_stop(struct seq_file *f, void *data)
{
	(void)f;
	(void)data;
}

int s_show(struct seq_file *f, void *data)
{
	const struct severity *ser = (const struct severity *)data;
	seq_printf(f, "%d\t%s\n", ser->covered, ser->msg);
	return 0;
}

const struct seq_operations severities_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

int severities_coverage_open(struct inode *inode, struct file *file)
{
	(void)inode;
	return seq_open(file, &severities_seq_ops);
}

// A write of any content clears the marks of all rows. Returning the full count tells the writer
// that everything was consumed, so it doesn't write again.
ssize_t severities_coverage_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	(void)file;
	(void)ubuf;
	(void)ppos;
	for (size_t i = 0; i < ARRAY_SIZE(severities); i++)
		severities[i].covered = 0;
	return (ssize_t)count;
}

const struct file_operations severities_coverage_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = severities_coverage_write,
	.open = severities_coverage_open,
	.release = seq_release,
};

int __init severities_debugfs_init()
{
	struct dentry *dmce = mce_get_debugfs_dir();
	if (!dmce)
		return -ENOMEM;
	if (!debugfs_create_file("severities-coverage", 0444, dmce, nullptr, &severities_coverage_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(severities_debugfs_init);

} // namespace
