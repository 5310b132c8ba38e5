/*
 * Turning a trapped assertion or warning site back into its report.
 *
 * The sites are ud2 instructions with an out-of-line record each (see
 * <varno/bug.h>); the invalid-opcode trap hands the trapping address here.
 * Lookups are linear: they only happen when an assertion or warning fires.
 */
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/printk.h>

/*
 * STAND-IN for the trap code's fault-protected check: a plain read. The
 * address reaching us is the instruction the processor just trapped on, so it
 * is mapped; the trap code's own definition (a probing read) replaces this.
 */
extern "C" __weak int is_valid_bugaddr(unsigned long addr)
{
	/* Instructions need not be aligned: compare byte by byte. */
	const volatile u8 *insn = reinterpret_cast<const volatile u8 *>(addr);
	return insn[0] == 0x0f && insn[1] == 0x0b;
}

extern "C" struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bug_addr(bug) == bugaddr)
			return bug;
	/*
	 * FIXME: the records of loaded modules are searched next
	 * (module_find_bug over module_bug_list) once the module loader exists.
	 */
	return nullptr;
}

extern "C" enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	const bug_entry *bug = find_bug(bugaddr);
	if (!bug) {
		printk(KERN_DEFAULT "------------[ cut here ]------------\n");
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n",
		       reinterpret_cast<void *>(bugaddr));
		return BUG_TRAP_TYPE_BUG;
	}

	const char *file = bug_file(bug);
	unsigned int line = bug->line;

	if (bug->flags & BUGFLAG_WARNING) {
		/* The report and the taint are the warning path's; the caller resumes. */
		__warn(file, static_cast<int>(line), reinterpret_cast<void *>(bugaddr),
		       BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_DEFAULT "------------[ cut here ]------------\n");
	if (file)
		printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	else
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n",
		       reinterpret_cast<void *>(bugaddr));
	return BUG_TRAP_TYPE_BUG;
}
