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
