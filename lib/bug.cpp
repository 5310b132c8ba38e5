/*
 * Turning a trapped assertion or warning site back into its report.
 *
 * The sites are ud2 instructions with an out-of-line record each (see
 * <varno/bug.h>); the invalid-opcode trap hands the trapping address here.
 * Lookups are linear: they only happen when an assertion or warning fires.
 * The image's table is searched first, then each loaded module's.
 */
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/module_elf.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/string.h>

/* Modules with trap records (possibly none), newest first; read under RCU from trap handlers. */
static LIST_HEAD(module_bug_list);

/*
 * The module's records are its "__bug_table" section, found by name among
 * the file's sections. The loader serialises additions and removals.
 */
extern "C" void module_bug_finalize(const struct Elf_Ehdr *hdr, const struct Elf_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (struct bug_entry *)sechdrs[i].sh_addr;
		mod->num_bugs = (unsigned int)(sechdrs[i].sh_size / sizeof(struct bug_entry));
		break;
	}
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

extern "C" void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

static struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct bug_entry *found = nullptr;

	rcu_read_lock_sched();
	for (struct list_head *pos = rcu_dereference_raw(module_bug_list.next); pos != &module_bug_list && !found;
	     pos = rcu_dereference_raw(pos->next)) {
		struct module *mod = container_of(pos, struct module, bug_list);
		for (unsigned int i = 0; i < mod->num_bugs && !found; i++)
			if (bug_addr(&mod->bug_table[i]) == bugaddr)
				found = &mod->bug_table[i];
	}
	rcu_read_unlock_sched();
	return found;
}

extern "C" struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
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
