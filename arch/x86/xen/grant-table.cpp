/*
 * Mapping the grant table's machine frames into the kernel, for a guest that
 * is not auto-translated.
 */
#include <varno/xen/grant_table.h>
#include <varno/errno.h>

extern "C" int arch_gnttab_map_shared(unsigned long *frames, unsigned long nr_gframes,
				      unsigned long max_nr_gframes, void **shared)
{
	/*
	 * FIXME: mapping machine frames needs the paravirtual page-table
	 * operations; until they exist only auto-translated guests have a table.
	 */
	return -ENOSYS;
}

extern "C" void arch_gnttab_unmap(void *shared, unsigned long nr_gframes) {}
