/*
 * Display devices tell power management whether they need the console
 * switched to a text console around suspend and resume. The records are
 * kept for the suspend path; a device without a record is taken not to
 * care.
 */
#include <varno/pm.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/export.h>

namespace {

struct pm_vt_switch {
	struct list_head head;
	struct device *dev;
	bool required;
};

constinit LIST_HEAD(pm_vt_switch_list);
constinit DEFINE_MUTEX(vt_switch_mutex);

} // namespace

void pm_vt_switch_required(struct device *dev, bool required)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev) {
			entry->required = required;
			return;
		}
	}
	entry = static_cast<struct pm_vt_switch *>(kmalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return;
	entry->required = required;
	entry->dev = dev;
	list_add(&entry->head, &pm_vt_switch_list);
}
EXPORT_SYMBOL(pm_vt_switch_required);

void pm_vt_switch_unregister(struct device *dev)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev) {
			list_del(&entry->head);
			kfree(entry);
			return;
		}
	}
}
EXPORT_SYMBOL(pm_vt_switch_unregister);
