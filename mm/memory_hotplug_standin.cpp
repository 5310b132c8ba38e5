/*
 * STAND-IN for memory hotplug and page retirement until they land: the
 * hotplug section is a plain mutex, boot memory cannot be put off line (its
 * pages are never migrated away), nothing is on-lined that was not there at
 * boot, no section counts as removable, zone moves are refused and pages are
 * not retired.
 */
#include <varno/memory_hotplug.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/sparse.h>

bool memhp_auto_online;

static DEFINE_MUTEX(mem_hotplug_lock);

extern "C" void mem_hotplug_begin(void)
{
	mutex_lock(&mem_hotplug_lock);
}

extern "C" void mem_hotplug_done(void)
{
	mutex_unlock(&mem_hotplug_lock);
}

extern "C" int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type)
{
	return -EOPNOTSUPP;
}

extern "C" int offline_pages(unsigned long start_pfn, unsigned long nr_pages)
{
	return -EBUSY;
}

extern "C" bool is_mem_section_removable(unsigned long pfn, unsigned long nr_pages)
{
	return false;
}

extern "C" bool zone_can_shift(unsigned long pfn, unsigned long nr_pages, int target,
			       int *zone_shift)
{
	*zone_shift = 0;
	return false;
}

extern "C" int soft_offline_page(struct page *page, int flags)
{
	return -EBUSY;
}

extern "C" int memory_failure(unsigned long pfn, int trapno, int flags)
{
	return -ENXIO;
}
