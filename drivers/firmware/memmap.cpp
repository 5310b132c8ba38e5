/*
 * The firmware memory map as the firmware handed it over, before the kernel
 * edits its own copy: one read-only directory per range under
 * /sys/firmware/memmap, numbered in the order the ranges were published,
 * each with its "start", "end" (inclusive) and "type". The boot-time ranges
 * are recorded before sysfs exists and published by a late initcall; memory
 * hot-add and hot-remove add and drop ranges at run time.
 *
 * The boot-time entries sit in boot memory, which is never given back: when
 * such a range is removed its entry goes on map_entries_bootmem, and adding
 * the same range again takes it from there instead of allocating.
 */
#include <varno/firmware-map.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/device/class.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct firmware_map_entry {
	u64 start;		/* first byte */
	u64 end;		/* last byte */
	const char *type;	/* the caller's constant, not copied */
	struct list_head list;
	struct kobject kobj;
};

struct memmap_attribute {
	struct attribute attr;
	ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

/* The recorded ranges, in the order they were recorded. */
LIST_HEAD(map_entries);
DEFINE_SPINLOCK(map_entries_lock);
/* Boot-memory entries whose ranges were removed, kept for reuse. */
LIST_HEAD(map_entries_bootmem);
DEFINE_SPINLOCK(map_entries_bootmem_lock);

/* /sys/firmware/memmap, made on first use; the number of the next directory. */
constinit struct kset *mmap_kset;
constinit int map_entries_nr;

inline struct firmware_map_entry *to_memmap_entry(struct kobject *kobj)
{
	return container_of(kobj, struct firmware_map_entry, kobj);
}

void release_firmware_map_entry(struct kobject *kobj)
{
	struct firmware_map_entry *entry = to_memmap_entry(kobj);

	if (PageReserved(virt_to_page(entry))) {
		/* Boot memory cannot be freed: keep the entry for a later hot-add of its range. */
		SpinLock guard(map_entries_bootmem_lock);
		list_add(&entry->list, &map_entries_bootmem);
		return;
	}
	kfree(entry);
}

ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
	return sprintf(buf, "0x%llx\n", (unsigned long long)entry->start);
}

ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
	return sprintf(buf, "0x%llx\n", (unsigned long long)entry->end);
}

ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
	return sprintf(buf, "%s\n", entry->type);
}

constinit struct memmap_attribute memmap_start_attr = { { "start", 0444 }, start_show };
constinit struct memmap_attribute memmap_end_attr = { { "end", 0444 }, end_show };
constinit struct memmap_attribute memmap_type_attr = { { "type", 0444 }, type_show };

struct attribute *def_attrs[] = {
	&memmap_start_attr.attr,
	&memmap_end_attr.attr,
	&memmap_type_attr.attr,
	nullptr,
};

ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct memmap_attribute *memmap_attr = container_of(attr, struct memmap_attribute, attr);

	return memmap_attr->show(to_memmap_entry(kobj), buf);
}

const struct sysfs_ops memmap_attr_ops = {
	.show = memmap_attr_show,
};

const struct kobj_type memmap_ktype = {
	.release = release_firmware_map_entry,
	.sysfs_ops = &memmap_attr_ops,
	.default_attrs = def_attrs,
};

/*
 * Records [start, end) in an entry the caller allocated, without a directory.
 * An empty or reversed range has no last byte and is refused.
 */
int firmware_map_add_entry(u64 start, u64 end, const char *type, struct firmware_map_entry *entry)
{
	if (WARN_ON(start >= end))
		return -EINVAL;
	entry->start = start;
	entry->end = end - 1;
	entry->type = type;
	INIT_LIST_HEAD(&entry->list);
	kobject_init(&entry->kobj, &memmap_ktype);

	SpinLock guard(map_entries_lock);
	list_add_tail(&entry->list, &map_entries);
	return 0;
}

/*
 * Gives a recorded entry its directory. One whose directory cannot be added
 * stays recorded without it (still listed, so it is neither freed nor
 * reused here); the number it was to have is not given out again.
 */
int add_sysfs_fw_map_entry(struct firmware_map_entry *entry)
{
	if (entry->kobj.state_in_sysfs)
		return -EEXIST;
	if (!mmap_kset) {
		mmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
		if (!mmap_kset)
			return -ENOMEM;
	}
	entry->kobj.kset = mmap_kset;
	kobject_add(&entry->kobj, nullptr, "%d", map_entries_nr++);
	return 0;
}

/* The listed entry with this first byte, last byte and type text; the caller keeps the list still. */
struct firmware_map_entry *firmware_map_find_entry_in_list(u64 start, u64 end, const char *type,
							   struct list_head *list)
{
	struct firmware_map_entry *entry;

	list_for_each_entry(entry, list, list) {
		if (entry->start == start && entry->end == end && !strcmp(entry->type, type))
			return entry;
	}
	return nullptr;
}

/* A kept boot-memory entry for this range, taken off its list and cleared, or null. */
struct firmware_map_entry *firmware_map_take_bootmem_entry(u64 start, u64 end, const char *type)
{
	SpinLock guard(map_entries_bootmem_lock);
	struct firmware_map_entry *entry =
		firmware_map_find_entry_in_list(start, end, type, &map_entries_bootmem);

	if (entry) {
		list_del(&entry->list);
		memset(entry, 0, sizeof(*entry));
	}
	return entry;
}

} // namespace

extern "C" {

int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
	auto *entry = static_cast<struct firmware_map_entry *>(
		memblock_virt_alloc_nopanic(sizeof(struct firmware_map_entry), 0));

	if (WARN_ON(!entry))
		return -ENOMEM;
	return firmware_map_add_entry(start, end, type, entry);
}

/*
 * Memory hot-add: records and publishes [start, end) unless the same range
 * with the same type is already listed. The hot-plug paths are serialised by
 * their callers, which keeps the list from changing under the search.
 */
int firmware_map_add_hotplug(u64 start, u64 end, const char *type)
{
	if (start >= end)
		return -EINVAL;
	if (firmware_map_find_entry_in_list(start, end - 1, type, &map_entries))
		return 0;

	struct firmware_map_entry *entry = firmware_map_take_bootmem_entry(start, end - 1, type);

	if (!entry) {
		entry = static_cast<struct firmware_map_entry *>(
			kzalloc(sizeof(struct firmware_map_entry), GFP_ATOMIC));
		if (!entry)
			return -ENOMEM;
	}
	int ret = firmware_map_add_entry(start, end, type, entry);

	if (ret)
		return ret;
	add_sysfs_fw_map_entry(entry);
	return 0;
}

/* Memory hot-remove: drops the entry of [start, end) with this type; -EINVAL when none is listed. */
int firmware_map_remove(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	if (start >= end)
		return -EINVAL;
	{
		SpinLock guard(map_entries_lock);
		entry = firmware_map_find_entry_in_list(start, end - 1, type, &map_entries);
		if (!entry)
			return -EINVAL;
		list_del(&entry->list);
	}
	kobject_put(&entry->kobj);
	return 0;
}

} // extern "C"

/*
 * Publishes the ranges recorded so far. Readers of the memory-hotplug lock
 * keep a concurrent hot-add or hot-remove from changing the list under the
 * walk; an entry already published by a hot-add answers -EEXIST and is left.
 */
static int __init firmware_memmap_init(void)
{
	struct firmware_map_entry *entry;

	get_online_mems();
	list_for_each_entry(entry, &map_entries, list)
		add_sysfs_fw_map_entry(entry);
	put_online_mems();
	return 0;
}
late_initcall(firmware_memmap_init);
