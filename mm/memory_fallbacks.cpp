/*
 * Weak fallbacks for services the fault and reverse-map code calls in parts
 * of the system not built yet (page migration, NUMA balancing in the
 * scheduler). Each is the least its callers need while its subsystem is
 * absent; the real definition overrides it.
 */
#include <varno/compiler.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include "memory_internal.h"

extern "C" {

/* Without page migration nothing moves: the page stays where it is. */
__weak int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node)
{
	put_page(page);
	return 0;
}

/* Without NUMA balancing in the scheduler the fault is not recorded. */
__weak void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags) {}

/* Without migration no migration entry is ever installed. */
__weak void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address) {}

} // extern "C"
