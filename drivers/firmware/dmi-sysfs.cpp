/*
 * /sys/firmware/dmi/entries: one directory per structure of the SMBIOS/DMI
 * table ("type-instance"), with its header fields and raw bytes, and for
 * System Event Log structures (type 15) the log's description and the log
 * itself, read through the access method the firmware names. Every read
 * finds the structure again in the live table; nothing is copied.
 */
#define pr_fmt(fmt) "dmi-sysfs: " fmt

#include "dmi-sysfs_internal.h"
#include "dmi_scan_internal.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <asm/io.h>

namespace {

constexpr int DMI_SEL_MIN_SIZE = 22; /* a SEL structure must be longer to hold its fields */

struct dmi_sysfs_entry {
	struct dmi_header dh;
	struct kobject kobj;
	int instance;
	int position;
	struct list_head list;
	struct kobject *child;
};

constinit struct kset *dmi_kset;
constinit LIST_HEAD(entry_list);
constinit DEFINE_SPINLOCK(entry_list_lock);
constinit int instance_counts[256];
constinit int position_count;
/* Makes each index write and data read of a SEL read one step for all readers. */
constinit DEFINE_MUTEX(io_port_lock);

struct dmi_sysfs_entry *to_entry(struct kobject *kobj)
{
	return container_of(kobj, struct dmi_sysfs_entry, kobj);
}

/* The whole structure: formatted area and strings up to and including the double zero. */
size_t dmi_entry_length(const struct dmi_header *dh)
{
	const u8 *p = reinterpret_cast<const u8 *>(dh) + dh->length;
	/* The table walk only hands out structures whose double zero is inside the table. */
	while (p[0] || p[1])
		p++;
	return static_cast<size_t>(p + 2 - reinterpret_cast<const u8 *>(dh));
}

using find_callback = ssize_t (*)(struct dmi_sysfs_entry *, const struct dmi_header *, void *);

struct find_dmi_data {
	struct dmi_sysfs_entry *entry;
	find_callback callback;
	void *private_data;
	int instance_countdown;
	ssize_t ret;
};

void find_dmi_entry_helper(const struct dmi_header *dh, void *p)
{
	auto *data = static_cast<struct find_dmi_data *>(p);
	if (dh->type != data->entry->dh.type)
		return;
	if (data->instance_countdown != 0) {
		/* Not yet the one, or already found. */
		if (data->instance_countdown > 0)
			data->instance_countdown--;
		return;
	}
	data->ret = data->callback(data->entry, dh, data->private_data);
	data->instance_countdown = -1;
}

ssize_t find_dmi_entry(struct dmi_sysfs_entry *entry, find_callback callback, void *private_data)
{
	struct find_dmi_data data = { entry, callback, private_data, entry->instance, -EIO };
	if (dmi_walk(find_dmi_entry_helper, &data))
		return -EINVAL;
	return data.ret;
}

/* The entry directory's files. */

struct dmi_sysfs_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dmi_sysfs_entry *entry, char *buf);
};

ssize_t dmi_sysfs_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	auto *attr = container_of(_attr, struct dmi_sysfs_attribute, attr);
	return attr->show(to_entry(kobj), buf);
}

constinit const struct sysfs_ops dmi_sysfs_attr_ops = {
	.show = dmi_sysfs_attr_show,
	.store = nullptr,
};

#define DMI_SYSFS_ATTR(_field, _value)                                                 \
	ssize_t dmi_sysfs_show_##_field(struct dmi_sysfs_entry *entry, char *buf)      \
	{                                                                              \
		return scnprintf(buf, PAGE_SIZE, "%d\n", static_cast<int>(_value));    \
	}                                                                              \
	constinit struct dmi_sysfs_attribute dmi_sysfs_attr_##_field = {               \
		.attr = { .name = #_field, .mode = 0400 }, .show = dmi_sysfs_show_##_field \
	}

DMI_SYSFS_ATTR(type, entry->dh.type);
DMI_SYSFS_ATTR(length, entry->dh.length);
DMI_SYSFS_ATTR(handle, entry->dh.handle);
DMI_SYSFS_ATTR(instance, entry->instance);
DMI_SYSFS_ATTR(position, entry->position);

constinit struct attribute *dmi_sysfs_entry_attrs[] = {
	&dmi_sysfs_attr_type.attr,     &dmi_sysfs_attr_length.attr,   &dmi_sysfs_attr_handle.attr,
	&dmi_sysfs_attr_instance.attr, &dmi_sysfs_attr_position.attr, nullptr,
};

void dmi_sysfs_entry_release(struct kobject *kobj)
{
	struct dmi_sysfs_entry *entry = to_entry(kobj);
	spin_lock(&entry_list_lock);
	list_del_init(&entry->list);
	spin_unlock(&entry_list_lock);
	kfree(entry);
}

constinit const struct kobj_type dmi_sysfs_entry_ktype = {
	.release = dmi_sysfs_entry_release,
	.sysfs_ops = &dmi_sysfs_attr_ops,
	.default_attrs = dmi_sysfs_entry_attrs,
};

/* "raw" */

struct dmi_read_state {
	char *buf;
	loff_t pos;
	size_t count;
};

ssize_t dmi_entry_raw_read_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh, void *p)
{
	auto *state = static_cast<struct dmi_read_state *>(p);
	return memory_read_from_buffer(state->buf, state->count, &state->pos, dh, dmi_entry_length(dh));
}

ssize_t dmi_entry_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
			   size_t count)
{
	struct dmi_read_state state = { buf, pos, count };
	return find_dmi_entry(to_entry(kobj), dmi_entry_raw_read_helper, &state);
}

constinit struct bin_attribute dmi_entry_raw_attr = {
	.attr = { .name = "raw", .mode = 0400 },
	.size = 0,
	.private_ = nullptr,
	.read = dmi_entry_raw_read,
	.write = nullptr,
	.mmap = nullptr,
};

/* The "system_event_log" directory of type-15 entries. */

u16 sel_u16(const struct dmi_header *dh, int at)
{
	const u8 *p = reinterpret_cast<const u8 *>(dh) + at;
	return static_cast<u16>(p[0] | p[1] << 8);
}

u32 sel_u32(const struct dmi_header *dh, int at)
{
	return sel_u16(dh, at) | static_cast<u32>(sel_u16(dh, at + 2)) << 16;
}

u8 sel_u8(const struct dmi_header *dh, int at)
{
	return reinterpret_cast<const u8 *>(dh)[at];
}

struct dmi_sel_attribute {
	struct attribute attr;
	int offset;
	int width; /* 1, 2 or 4 bytes */
};

struct sel_show_state {
	const struct dmi_sel_attribute *attr;
	char *buf;
};

ssize_t dmi_entry_attr_show_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh, void *p)
{
	auto *state = static_cast<struct sel_show_state *>(p);
	if (dmi_entry_length(dh) <= DMI_SEL_MIN_SIZE)
		return -EIO;
	const struct dmi_sel_attribute *a = state->attr;
	u32 v = a->width == 1 ? sel_u8(dh, a->offset) : a->width == 2 ? sel_u16(dh, a->offset) : sel_u32(dh, a->offset);
	return scnprintf(state->buf, PAGE_SIZE, "%u\n", v);
}

ssize_t dmi_entry_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	/* The log directory's parent is the structure's entry. */
	struct dmi_sysfs_entry *entry = to_entry(kobj->parent);
	struct sel_show_state state = { container_of(attr, struct dmi_sel_attribute, attr), buf };
	return find_dmi_entry(entry, dmi_entry_attr_show_helper, &state);
}

constinit const struct sysfs_ops dmi_sysfs_sel_ops = {
	.show = dmi_entry_attr_show,
	.store = nullptr,
};

#define DMI_SEL_ATTR(_name, _offset, _width)                                               \
	constinit struct dmi_sel_attribute dmi_sel_attr_##_name = {                        \
		.attr = { .name = #_name, .mode = 0400 }, .offset = _offset, .width = _width \
	}

DMI_SEL_ATTR(area_length, 4, 2);
DMI_SEL_ATTR(header_start_offset, 6, 2);
DMI_SEL_ATTR(data_start_offset, 8, 2);
DMI_SEL_ATTR(access_method, 10, 1);
DMI_SEL_ATTR(status, 11, 1);
DMI_SEL_ATTR(change_token, 12, 4);
DMI_SEL_ATTR(access_method_address, 16, 4);
DMI_SEL_ATTR(header_format, 20, 1);
DMI_SEL_ATTR(type_descriptors_supported_count, 21, 1);
DMI_SEL_ATTR(per_log_type_descriptor_length, 22, 1);

constinit struct attribute *dmi_sysfs_sel_attrs[] = {
	&dmi_sel_attr_area_length.attr,
	&dmi_sel_attr_header_start_offset.attr,
	&dmi_sel_attr_data_start_offset.attr,
	&dmi_sel_attr_access_method.attr,
	&dmi_sel_attr_status.attr,
	&dmi_sel_attr_change_token.attr,
	&dmi_sel_attr_access_method_address.attr,
	&dmi_sel_attr_header_format.attr,
	&dmi_sel_attr_type_descriptors_supported_count.attr,
	&dmi_sel_attr_per_log_type_descriptor_length.attr,
	nullptr,
};

void dmi_entry_free(struct kobject *kobj)
{
	kfree(kobj);
}

constinit const struct kobj_type dmi_system_event_log_ktype = {
	.release = dmi_entry_free,
	.sysfs_ops = &dmi_sysfs_sel_ops,
	.default_attrs = dmi_sysfs_sel_attrs,
};

/* One byte of the log through an index/data port pair: the index as the method writes it. */
u8 read_sel_byte(int method, u16 index_port, u16 data_port, u16 index)
{
	mutex_lock(&io_port_lock);
	switch (method) {
	case 0: /* read_sel_8bit_indexed_io */
		outb(static_cast<u8>(index), index_port);
		break;
	case 1: /* read_sel_2x8bit_indexed_io */
		outb(static_cast<u8>(index), index_port);
		outb(static_cast<u8>(index >> 8), static_cast<u16>(index_port + 1));
		break;
	default: /* read_sel_16bit_indexed_io */
		outw(index, index_port);
		break;
	}
	u8 v = inb(data_port);
	mutex_unlock(&io_port_lock);
	return v;
}

ssize_t dmi_sel_raw_read_io(const struct dmi_header *dh, int method, struct dmi_read_state *state)
{
	u16 area_length = sel_u16(dh, 4);
	u16 index_port = sel_u16(dh, 16), data_port = sel_u16(dh, 18);
	ssize_t wrote = 0;
	while (static_cast<size_t>(wrote) < state->count && state->pos < area_length) {
		state->buf[wrote++] = static_cast<char>(read_sel_byte(method, index_port, data_port,
								       static_cast<u16>(state->pos)));
		state->pos++;
	}
	return wrote;
}

ssize_t dmi_sel_raw_read_phys32(const struct dmi_header *dh, struct dmi_read_state *state)
{
	u16 area_length = sel_u16(dh, 4);
	u8 *area = static_cast<u8 *>(ioremap(sel_u32(dh, 16), area_length));
	if (!area)
		return -EIO;
	ssize_t wrote = 0;
	while (static_cast<size_t>(wrote) < state->count && state->pos < area_length)
		state->buf[wrote++] = static_cast<char>(readb(area + state->pos++));
	iounmap(area);
	return wrote;
}

ssize_t dmi_sel_raw_read_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh, void *p)
{
	auto *state = static_cast<struct dmi_read_state *>(p);
	if (dmi_entry_length(dh) <= DMI_SEL_MIN_SIZE)
		return -EIO;
	u8 method = sel_u8(dh, 10);
	switch (method) {
	case 0:
	case 1:
	case 2:
		return dmi_sel_raw_read_io(dh, method, state);
	case 3:
		return dmi_sel_raw_read_phys32(dh, state);
	case 4:
		pr_info("GPNV support missing.\n");
		return -EIO;
	default:
		pr_info("Unknown access method %02x\n", method);
		return -EIO;
	}
}

ssize_t dmi_sel_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
			 size_t count)
{
	struct dmi_read_state state = { buf, pos, count };
	return find_dmi_entry(to_entry(kobj->parent), dmi_sel_raw_read_helper, &state);
}

constinit struct bin_attribute dmi_sel_raw_attr = {
	.attr = { .name = "raw_event_log", .mode = 0400 },
	.size = 0,
	.private_ = nullptr,
	.read = dmi_sel_raw_read,
	.write = nullptr,
	.mmap = nullptr,
};

int dmi_system_event_log(struct dmi_sysfs_entry *entry)
{
	auto *child = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!child)
		return -ENOMEM;
	int ret = kobject_init_and_add(child, &dmi_system_event_log_ktype, &entry->kobj, "system_event_log");
	if (ret) {
		kobject_put(child);
		return ret;
	}
	ret = sysfs_create_bin_file(child, &dmi_sel_raw_attr);
	if (ret) {
		kobject_del(child);
		kobject_put(child);
		return ret;
	}
	entry->child = child;
	return 0;
}

/* Drops the entry's log directory and the entry itself. */
void dmi_sysfs_release_entry(struct dmi_sysfs_entry *entry)
{
	if (entry->child) {
		kobject_del(entry->child);
		kobject_put(entry->child);
		entry->child = nullptr;
	}
	kobject_del(&entry->kobj);
	kobject_put(&entry->kobj);
}

void cleanup_entry_list(void)
{
	struct dmi_sysfs_entry *entry, *next;
	/* Only start-up and removal change the list; the release takes the lock itself. */
	list_for_each_entry_safe(entry, next, &entry_list, list)
		dmi_sysfs_release_entry(entry);
}

} // namespace

extern "C" void dmi_sysfs_register_handle(const struct dmi_header *dh, void *p)
{
	int *ret = static_cast<int *>(p);
	/* A failure stops the registration of everything after it. */
	if (*ret)
		return;

	auto *entry = static_cast<struct dmi_sysfs_entry *>(kzalloc(sizeof(struct dmi_sysfs_entry), GFP_KERNEL));
	if (!entry) {
		*ret = -ENOMEM;
		return;
	}
	memcpy(&entry->dh, dh, sizeof(*dh));
	entry->instance = instance_counts[dh->type]++;
	entry->position = position_count++;
	INIT_LIST_HEAD(&entry->list);
	entry->kobj.kset = dmi_kset;
	*ret = kobject_init_and_add(&entry->kobj, &dmi_sysfs_entry_ktype, nullptr, "%d-%d", dh->type, entry->instance);
	if (*ret) {
		kobject_put(&entry->kobj);
		return;
	}

	spin_lock(&entry_list_lock);
	list_add_tail(&entry->list, &entry_list);
	spin_unlock(&entry_list_lock);

	if (dh->type == 15)
		*ret = dmi_system_event_log(entry);
	if (!*ret)
		*ret = sysfs_create_bin_file(&entry->kobj, &dmi_entry_raw_attr);
	if (*ret)
		dmi_sysfs_release_entry(entry);
}

extern "C" void dmi_sysfs_remove_handle(const struct dmi_header *dh, int instance)
{
	struct dmi_sysfs_entry *found = nullptr;
	spin_lock(&entry_list_lock);
	struct dmi_sysfs_entry *entry;
	list_for_each_entry(entry, &entry_list, list) {
		if (entry->dh.type == dh->type && entry->instance == instance) {
			found = entry;
			break;
		}
	}
	spin_unlock(&entry_list_lock);
	if (found)
		dmi_sysfs_release_entry(found);
}

namespace {

int __init dmi_sysfs_init(void)
{
	int error, val = 0;

	if (!dmi_kobj) {
		pr_err("dmi entry is absent.\n");
		return -ENODATA;
	}
	dmi_kset = kset_create_and_add("entries", nullptr, dmi_kobj);
	if (!dmi_kset)
		return -ENOMEM;

	error = dmi_walk(dmi_sysfs_register_handle, &val);
	if (error) {
		error = -EINVAL;
		goto err;
	}
	if (val) {
		error = val;
		goto err;
	}
	pr_debug("loaded.\n");
	return 0;
err:
	cleanup_entry_list();
	kset_unregister(dmi_kset);
	dmi_kset = nullptr;
	return error;
}

} // namespace

device_initcall(dmi_sysfs_init);

extern "C" void dmi_sysfs_exit(void)
{
	pr_debug("unloading.\n");
	cleanup_entry_list();
	kset_unregister(dmi_kset);
	dmi_kset = nullptr;
}
