/* The memory balloon: how many pages the domain has, and wants. */
#pragma once

#include <varno/types.h>

struct page;

struct balloon_stats {
	unsigned long current_pages;
	unsigned long target_pages;
	unsigned long target_unpopulated;
	unsigned long balloon_low;
	unsigned long balloon_high;
	unsigned long total_pages;
	unsigned long schedule_delay;
	unsigned long max_schedule_delay;
	unsigned long retry_count;
	unsigned long max_retry_count;
};

extern "C" {

extern struct balloon_stats balloon_stats;
extern int xen_hotplug_unpopulated;

void balloon_set_new_target(unsigned long target);
int alloc_xenballooned_pages(int nr_pages, struct page **pages);
void free_xenballooned_pages(int nr_pages, struct page **pages);
/* One run of the balloon worker (it re-queues itself on a back-off). */
void balloon_process(struct work_struct *work);
int xen_balloon_init(void);
/* Watches the store's target once the store is up. */
void xen_balloon_init_watcher(void);
/* The sysfs device and the store's watch. */
int xen_balloon_interface_init(void);

} // extern "C"
