/*
 * Committed memory: one global count of the pages private writable
 * mappings, stacks and shared objects have promised to back, charged
 * before each promise and returned when it ends, and the overcommit policy
 * that decides whether a new charge is allowed.
 *
 * The tunables live under /proc/sys/vm (kernel/sysctl_tables.cpp); the
 * handlers below keep the rule that the last written of overcommit_ratio
 * and overcommit_kbytes is the one in force.
 */
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/mman.h>
#include <varno/hugetlb.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/mmzone.h>
#include <varno/slab.h>
#include <varno/vmstat.h>

extern "C" {
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
/* The default reserves: 1/32 of free memory, at most 128 MiB for users and 8 MiB for the administrator. */
constexpr unsigned long USER_RESERVE_MAX_KB = 1UL << 17;
constexpr unsigned long ADMIN_RESERVE_MAX_KB = 1UL << 13;
unsigned long sysctl_user_reserve_kbytes = USER_RESERVE_MAX_KB;
unsigned long sysctl_admin_reserve_kbytes = ADMIN_RESERVE_MAX_KB;
struct percpu_counter vm_committed_as;
}

namespace {

long positive(long v) { return v < 0 ? 0 : v; }

} // namespace

extern "C" {

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;

	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> 2;
	else
		allowed = (totalram_pages - hugetlb_total_pages()) * (unsigned long)sysctl_overcommit_ratio / 100;
	return allowed + (unsigned long)total_swap_pages;
}

unsigned long vm_memory_committed(void) { return (unsigned long)percpu_counter_read_positive(&vm_committed_as); }
EXPORT_SYMBOL(vm_memory_committed);

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);

	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;

	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		/* What could be freed: free pages, page cache, swap, reclaimable slab. */
		long free = positive((long)global_page_state(NR_FREE_PAGES));
		free += positive((long)global_node_page_state(NR_FILE_PAGES));
		free -= positive((long)global_node_page_state(NR_SHMEM));
		free += positive(get_nr_swap_pages());
		free += positive((long)global_page_state(NR_SLAB_RECLAIMABLE));

		if (free <= (long)totalreserve_pages)
			goto error;
		free -= (long)totalreserve_pages;
		if (!cap_sys_admin)
			free -= (long)(sysctl_admin_reserve_kbytes >> 2);
		if (free > pages)
			return 0;
		goto error;
	}

	{
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> 2);
		/* Leave the last pages to the user's recovery, not to one process. */
		if (mm) {
			long reserve = (long)(sysctl_user_reserve_kbytes >> 2);
			allowed -= min((long)(mm->total_vm / 32), reserve);
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
error:
	vm_unacct_memory(pages);
	return -ENOMEM;
}

/* The "overcommit_memory" tunable's handler: one of the three policies. */
int overcommit_memory_handler(int write, int *value)
{
	if (!write) {
		*value = sysctl_overcommit_memory;
		return 0;
	}
	if (*value < OVERCOMMIT_GUESS || *value > OVERCOMMIT_NEVER)
		return -EINVAL;
	sysctl_overcommit_memory = *value;
	return 0;
}

/*
 * The two limit rows "overcommit_ratio" and "overcommit_kbytes" (the row's
 * data is the variable): a successful write puts the other one out of force,
 * so the last written is the one the commit limit follows.
 */
int overcommit_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

void __init mmap_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	BUG_ON(percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL));
}

} // extern "C"

namespace {

/* The area cache and the commit counter, before the first address space is made. */
int __init mmap_core_init(void)
{
	mmap_init();
	return 0;
}
core_initcall(mmap_core_init);

unsigned long free_kbytes(void) { return global_page_state(NR_FREE_PAGES) << 2; }

/* Also called again by the hot-plug notifier below: not init-only. */
int init_user_reserve(void)
{
	sysctl_user_reserve_kbytes = min(free_kbytes() / 32, USER_RESERVE_MAX_KB);
	return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve(void)
{
	sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, ADMIN_RESERVE_MAX_KB);
	return 0;
}
subsys_initcall(init_admin_reserve);

/*
 * Memory coming on line raises the reserves with it unless the operator set
 * them to 0 or to the default maximum and beyond; memory going off line
 * lowers a reserve that no longer fits in what is free.
 */
int reserve_mem_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	switch (action) {
	case MEM_ONLINE:
		if (sysctl_user_reserve_kbytes > 0 && sysctl_user_reserve_kbytes < USER_RESERVE_MAX_KB)
			init_user_reserve();
		if (sysctl_admin_reserve_kbytes > 0 && sysctl_admin_reserve_kbytes < ADMIN_RESERVE_MAX_KB)
			init_admin_reserve();
		break;
	case MEM_OFFLINE:
		if (sysctl_user_reserve_kbytes > free_kbytes()) {
			init_user_reserve();
			pr_info("mmap: vm.user_reserve_kbytes reset to %lu\n", sysctl_user_reserve_kbytes);
		}
		if (sysctl_admin_reserve_kbytes > free_kbytes()) {
			init_admin_reserve();
			pr_info("mmap: vm.admin_reserve_kbytes reset to %lu\n", sysctl_admin_reserve_kbytes);
		}
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

struct notifier_block reserve_mem_nb = { reserve_mem_notifier, nullptr, 0 };

int __init init_reserve_notifier(void)
{
	if (register_memory_notifier(&reserve_mem_nb))
		pr_err("mmap: Failed registering memory add/remove notifier for admin reserve\n");
	return 0;
}
subsys_initcall(init_reserve_notifier);

} // namespace
