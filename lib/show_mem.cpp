/*
 * The memory report of the system-request key and of failed allocations:
 * the free areas of every zone, then how much RAM the nodes hold and how
 * much of it the page allocator never got.
 */
#include <varno/atomic.h>
#include <varno/mmzone.h>
#include <varno/page_services.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

extern "C" atomic_long_t num_poisoned_pages;

void show_mem(unsigned int filter)
{
	struct pglist_data *pgdat;
	unsigned long total = 0, reserved = 0;

	printk("Mem-Info:\n");
	show_free_areas(filter);

	for_each_online_pgdat(pgdat) {
		/* Memory hot-plug resizes zones under this lock. */
		SpinLockIrqSave guard(pgdat->node_size_lock);

		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];

			if (!populated_zone(zone))
				continue;
			total += zone->present_pages;
			reserved += zone->present_pages - zone->managed_pages;
		}
	}

	printk("%lu pages RAM\n", total);
	/* No high memory on 64-bit, and no movable-only zone is counted apart. */
	printk("%lu pages HighMem/MovableOnly\n", 0UL);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages hwpoisoned\n", (unsigned long)atomic_long_read(&num_poisoned_pages));
}
