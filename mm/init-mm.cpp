/*
 * The kernel's own address space. Kernel threads and idle tasks run on it
 * until they borrow a process's; its top-level table is the kernel table
 * every other address space copies its upper half from.
 */
#include <varno/mm_space.h>
#include <varno/user_namespace.h>
#include <varno/spinlock.h>
#include <asm/pgtable.h>

extern "C" {
constinit struct mm_struct init_mm = {
	.mm_rb = { nullptr },
	.pgd = init_level4_pgt,
	/* Never torn down: the boot task's reference is never dropped. */
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.context = { .ldt = nullptr, .lock = __MUTEX_INITIALIZER(init_mm.context.lock), .perf_rdpmc_allowed = 0 },
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
	.user_ns = &init_user_ns,
};
}

/* Guards the swap code's list of address spaces (mmlist, headed by init_mm's). */
extern "C" {
DEFINE_SPINLOCK(mmlist_lock);
}
