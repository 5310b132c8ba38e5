/*
 * /sys/kernel/boot_params: the zero page the boot loader filled, and one
 * directory per record of its setup_data list. The records stay in
 * physical memory; every read maps its own view and finds its record again
 * by index, so readers share no state.
 */
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/memremap.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

/* A cached mapping of a record's header, or of len bytes from pa; unmapped on scope exit. */
class PhysMap {
public:
	PhysMap(u64 pa, unsigned long len) : p_(memremap(pa, len, MEMREMAP_WB)) {}
	~PhysMap()
	{
		if (p_)
			memunmap(p_);
	}
	PhysMap(const PhysMap &) = delete;
	PhysMap &operator=(const PhysMap &) = delete;
	struct setup_data *header() const { return static_cast<struct setup_data *>(p_); }
	u8 *bytes() const { return static_cast<u8 *>(p_); }
	explicit operator bool() const { return p_ != nullptr; }

private:
	void *p_;
};

ssize_t version_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", boot_params.hdr.version);
}

ssize_t boot_params_data_read(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf,
			      loff_t off, size_t count)
{
	memcpy(buf, reinterpret_cast<const u8 *>(&boot_params) + off, count);
	return (ssize_t)count;
}

struct kobj_attribute boot_params_version_attr = __ATTR(version, 0444, version_show, nullptr);

struct bin_attribute boot_params_data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.size = sizeof(boot_params),
	.read = boot_params_data_read,
};

struct attribute *boot_params_version_attrs[] = { &boot_params_version_attr.attr, nullptr };
struct bin_attribute *boot_params_data_attrs[] = { &boot_params_data_attr, nullptr };

const struct attribute_group boot_params_attr_group = {
	.attrs = boot_params_version_attrs,
	.bin_attrs = boot_params_data_attrs,
};

} // namespace

extern "C" int get_setup_data_paddr(int nr, u64 *paddr)
{
	u64 pa_data = boot_params.hdr.setup_data;

	for (int i = 0; pa_data; i++) {
		if (i == nr) {
			*paddr = pa_data;
			return 0;
		}
		PhysMap m(pa_data, sizeof(struct setup_data));
		if (!m)
			return -ENOMEM;
		pa_data = m.header()->next;
	}
	return -EINVAL;
}

namespace {

/* The physical address of the record a node directory stands for (its name is the index). */
int node_paddr(struct kobject *kobj, u64 *paddr)
{
	int nr;
	int ret = kstrtoint(kobject_name(kobj), 10, &nr);
	if (ret)
		return ret;
	return get_setup_data_paddr(nr, paddr);
}

ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	u64 paddr;
	int ret = node_paddr(kobj, &paddr);
	if (ret)
		return ret;
	PhysMap m(paddr, sizeof(struct setup_data));
	if (!m)
		return -ENOMEM;
	return sprintf(buf, "0x%x\n", m.header()->type);
}

ssize_t setup_data_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
			     loff_t off, size_t count)
{
	u64 paddr;
	int ret = node_paddr(kobj, &paddr);
	if (ret)
		return ret;

	u32 len;
	{
		PhysMap m(paddr, sizeof(struct setup_data));
		if (!m)
			return -ENOMEM;
		len = m.header()->len;
	}
	if (off < 0 || (u64)off > len)
		return -EINVAL;
	if ((u64)off == len || !count)
		return 0;
	if (count > len - (u64)off)
		count = len - (size_t)off;

	PhysMap body(paddr + sizeof(struct setup_data), len);
	if (!body)
		return -ENOMEM;
	memcpy(buf, body.bytes() + off, count);
	return (ssize_t)count;
}

struct kobj_attribute setup_data_type_attr = __ATTR(type, 0444, type_show, nullptr);

/* Its size is set to each record's length just before that node's files are made. */
struct bin_attribute setup_data_data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.size = 0,
	.read = setup_data_data_read,
};

struct attribute *setup_data_type_attrs[] = { &setup_data_type_attr.attr, nullptr };
struct bin_attribute *setup_data_data_attrs[] = { &setup_data_data_attr, nullptr };

const struct attribute_group setup_data_attr_group = {
	.attrs = setup_data_type_attrs,
	.bin_attrs = setup_data_data_attrs,
};

int get_setup_data_total_num(u64 pa_data, int *nr)
{
	*nr = 0;
	while (pa_data) {
		PhysMap m(pa_data, sizeof(struct setup_data));
		if (!m)
			return -ENOMEM;
		++*nr;
		pa_data = m.header()->next;
	}
	return 0;
}

int create_setup_data_node(struct kobject *parent, struct kobject **kobjp, int nr)
{
	char name[16];
	u64 paddr;

	snprintf(name, sizeof(name), "%d", nr);
	*kobjp = kobject_create_and_add(name, parent);
	if (!*kobjp)
		return -ENOMEM;

	int ret = get_setup_data_paddr(nr, &paddr);
	if (!ret) {
		PhysMap m(paddr, sizeof(struct setup_data));
		if (!m)
			ret = -ENOMEM;
		else
			setup_data_data_attr.size = m.header()->len;
	}
	if (!ret)
		ret = sysfs_create_group(*kobjp, &setup_data_attr_group);
	if (ret) {
		kobject_put(*kobjp);
		*kobjp = nullptr;
	}
	return ret;
}

void cleanup_setup_data_node(struct kobject *kobj)
{
	sysfs_remove_group(kobj, &setup_data_attr_group);
	kobject_put(kobj);
}

int create_setup_data_nodes(struct kobject *parent, struct kobject **top)
{
	int nr, ret;

	if (!boot_params.hdr.setup_data)
		return 0;

	struct kobject *dir = kobject_create_and_add("setup_data", parent);
	if (!dir)
		return -ENOMEM;

	ret = get_setup_data_total_num(boot_params.hdr.setup_data, &nr);
	if (ret) {
		kobject_put(dir);
		return ret;
	}

	auto **kobjs = static_cast<struct kobject **>(kcalloc((size_t)nr, sizeof(struct kobject *), GFP_KERNEL));
	if (!kobjs) {
		kobject_put(dir);
		return -ENOMEM;
	}

	for (int i = 0; i < nr; i++) {
		ret = create_setup_data_node(dir, kobjs + i, i);
		if (ret) {
			while (i--)
				cleanup_setup_data_node(kobjs[i]);
			kfree(kobjs);
			kobject_put(dir);
			return ret;
		}
	}
	kfree(kobjs);
	*top = dir;
	return 0;
}

int __init boot_params_ksysfs_init(void)
{
	struct kobject *boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
	if (!boot_params_kobj)
		return -ENOMEM;

	int ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
	if (ret)
		goto out_boot_params_kobj;

	struct kobject *setup_data_kobj;
	setup_data_kobj = nullptr;
	ret = create_setup_data_nodes(boot_params_kobj, &setup_data_kobj);
	if (ret)
		goto out_create_group;
	return 0;

out_create_group:
	sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_boot_params_kobj:
	kobject_put(boot_params_kobj);
	return ret;
}

} // namespace

arch_initcall(boot_params_ksysfs_init);
