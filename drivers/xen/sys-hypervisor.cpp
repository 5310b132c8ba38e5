/*
 * /sys/hypervisor in a Xen domain: what the hypervisor says of itself
 * (type, version, build, this domain's handle, properties) and, in the
 * initial domain, its performance-monitoring mode. Every read asks the
 * hypervisor afresh; nothing is cached.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/xen/xenbus.h>
#include <varno/bvec.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

struct hyp_sysfs_attr {
	struct attribute attr;
	ssize_t (*show)(struct hyp_sysfs_attr *, char *);
	ssize_t (*store)(struct hyp_sysfs_attr *, const char *, size_t);
	void *hyp_attr_data;
};

#define HYPERVISOR_ATTR_RO(_name) \
	struct hyp_sysfs_attr _name##_attr = { { #_name, 0444 }, _name##_show, nullptr, nullptr }
#define HYPERVISOR_ATTR_RW(_name) \
	struct hyp_sysfs_attr _name##_attr = { { #_name, 0644 }, _name##_show, _name##_store, nullptr }

ssize_t type_show(struct hyp_sysfs_attr *, char *buffer)
{
	return sprintf(buffer, "xen\n");
}
HYPERVISOR_ATTR_RO(type);

/* ---- version ---- */

ssize_t major_show(struct hyp_sysfs_attr *, char *buffer)
{
	const long version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	if (!version)
		return -ENODEV;
	return sprintf(buffer, "%ld\n", version >> 16);
}
HYPERVISOR_ATTR_RO(major);

ssize_t minor_show(struct hyp_sysfs_attr *, char *buffer)
{
	const long version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	if (!version)
		return -ENODEV;
	return sprintf(buffer, "%ld\n", version & 0xff);
}
HYPERVISOR_ATTR_RO(minor);

/* A result record of the hypervisor's: allocated, asked for, formatted, freed. */
template <typename Record, typename Format>
ssize_t version_record_show(int cmd, char *buffer, Format format)
{
	auto *rec = static_cast<Record *>(kmalloc(sizeof(Record), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	ssize_t ret = HYPERVISOR_xen_version(cmd, rec);
	if (!ret)
		ret = format(*rec, buffer);
	kfree(rec);
	return ret;
}

struct extraversion_record {
	xen_extraversion_t s;
};
struct capabilities_record {
	xen_capabilities_info_t s;
};
struct changeset_record {
	xen_changeset_info_t s;
};

/* A string the hypervisor filled, bounded by its record. */
template <size_t N>
ssize_t print_field(char *buffer, const char (&field)[N])
{
	return sprintf(buffer, "%.*s\n", (int)N, field);
}

ssize_t extra_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<extraversion_record>(
		XENVER_extraversion, buffer, [](const extraversion_record &r, char *b) { return print_field(b, r.s); });
}
HYPERVISOR_ATTR_RO(extra);

struct attribute *version_attrs[] = { &major_attr.attr, &minor_attr.attr, &extra_attr.attr, nullptr };
const struct attribute_group version_group = { .name = "version", .attrs = version_attrs };

/* ---- compilation ---- */

ssize_t compiler_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<xen_compile_info>(
		XENVER_compile_info, buffer, [](const xen_compile_info &r, char *b) { return print_field(b, r.compiler); });
}
HYPERVISOR_ATTR_RO(compiler);

ssize_t compiled_by_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<xen_compile_info>(
		XENVER_compile_info, buffer, [](const xen_compile_info &r, char *b) { return print_field(b, r.compile_by); });
}
HYPERVISOR_ATTR_RO(compiled_by);

ssize_t compile_date_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<xen_compile_info>(XENVER_compile_info, buffer, [](const xen_compile_info &r, char *b) {
		return print_field(b, r.compile_date);
	});
}
HYPERVISOR_ATTR_RO(compile_date);

struct attribute *xen_compile_attrs[] = { &compiler_attr.attr, &compiled_by_attr.attr, &compile_date_attr.attr,
					  nullptr };
const struct attribute_group xen_compilation_group = { .name = "compilation", .attrs = xen_compile_attrs };

/* ---- uuid ---- */

/* Without the hypercall, the toolstack's record of this domain in the store says. */
ssize_t uuid_show_fallback(char *buffer)
{
	if (!xenstored_ready)
		return -EBUSY;
	char *vm = static_cast<char *>(xenbus_read(XBT_NIL, "vm", "", nullptr));
	if (IS_ERR(vm))
		return PTR_ERR(vm);
	char *val = static_cast<char *>(xenbus_read(XBT_NIL, vm, "uuid", nullptr));
	kfree(vm);
	if (IS_ERR(val))
		return PTR_ERR(val);
	/* A store value may fill a whole message; the file has one page. */
	const ssize_t ret = scnprintf(buffer, PAGE_SIZE, "%s\n", val);
	kfree(val);
	return ret;
}

ssize_t uuid_show(struct hyp_sysfs_attr *, char *buffer)
{
	xen_domain_handle_t uuid;
	if (HYPERVISOR_xen_version(XENVER_guest_handle, uuid))
		return uuid_show_fallback(buffer);
	return sprintf(buffer, "%pU\n", uuid);
}
HYPERVISOR_ATTR_RO(uuid);

/* ---- properties ---- */

ssize_t capabilities_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<capabilities_record>(
		XENVER_capabilities, buffer, [](const capabilities_record &r, char *b) { return print_field(b, r.s); });
}
HYPERVISOR_ATTR_RO(capabilities);

ssize_t changeset_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<changeset_record>(
		XENVER_changeset, buffer, [](const changeset_record &r, char *b) { return print_field(b, r.s); });
}
HYPERVISOR_ATTR_RO(changeset);

ssize_t virtual_start_show(struct hyp_sysfs_attr *, char *buffer)
{
	return version_record_show<xen_platform_parameters>(
		XENVER_platform_parameters, buffer,
		[](const xen_platform_parameters &r, char *b) { return (ssize_t)sprintf(b, "%lx\n", r.virt_start); });
}
HYPERVISOR_ATTR_RO(virtual_start);

ssize_t pagesize_show(struct hyp_sysfs_attr *, char *buffer)
{
	const long ret = HYPERVISOR_xen_version(XENVER_pagesize, nullptr);
	if (ret > 0)
		return sprintf(buffer, "%lx\n", ret);
	return ret;
}
HYPERVISOR_ATTR_RO(pagesize);

ssize_t features_show(struct hyp_sysfs_attr *, char *buffer)
{
	struct xen_feature_info info = {};
	info.submap_idx = 0;
	const long ret = HYPERVISOR_xen_version(XENVER_get_features, &info);
	if (ret)
		return ret;
	return sprintf(buffer, "%08x\n", info.submap);
}
HYPERVISOR_ATTR_RO(features);

struct attribute *xen_properties_attrs[] = { &capabilities_attr.attr,  &changeset_attr.attr, &virtual_start_attr.attr,
					     &pagesize_attr.attr,      &features_attr.attr,  nullptr };
const struct attribute_group xen_properties_group = { .name = "properties", .attrs = xen_properties_attrs };

/* ---- pmu (initial domain) ---- */

struct pmu_mode {
	const char *name;
	u64 mode;
};
constexpr struct pmu_mode pmu_modes[] = {
	{ "off", XENPMU_MODE_OFF },
	{ "self", XENPMU_MODE_SELF },
	{ "hv", XENPMU_MODE_HV },
	{ "all", XENPMU_MODE_ALL },
};

long pmu_op(unsigned int op, u64 *val)
{
	struct xen_pmu_params xp = {};
	xp.version.maj = XENPMU_VER_MAJ;
	xp.version.min = XENPMU_VER_MIN;
	xp.val = *val;
	const long ret = HYPERVISOR_xenpmu_op(op, &xp);
	*val = xp.val;
	return ret;
}

ssize_t pmu_mode_store(struct hyp_sysfs_attr *, const char *buffer, size_t len)
{
	const struct pmu_mode *found = nullptr;
	/* The input without its last character (the newline). */
	for (const struct pmu_mode &m : pmu_modes) {
		if (len > 0 && strncmp(buffer, m.name, len - 1) == 0) {
			found = &m;
			break;
		}
	}
	if (!found)
		return -EINVAL;
	u64 val = found->mode;
	const long ret = pmu_op(XENPMU_mode_set, &val);
	return ret ? ret : (ssize_t)len;
}

ssize_t pmu_mode_show(struct hyp_sysfs_attr *, char *buffer)
{
	u64 val = 0;
	const long ret = pmu_op(XENPMU_mode_get, &val);
	if (ret)
		return ret;
	for (const struct pmu_mode &m : pmu_modes)
		if (m.mode == val)
			return sprintf(buffer, "%s\n", m.name);
	return -EINVAL;
}
HYPERVISOR_ATTR_RW(pmu_mode);

ssize_t pmu_features_store(struct hyp_sysfs_attr *, const char *buffer, size_t len)
{
	unsigned int features;
	int ret = kstrtouint(buffer, 0, &features);
	if (ret)
		return ret;
	u64 val = features;
	const long r = pmu_op(XENPMU_feature_set, &val);
	return r ? r : (ssize_t)len;
}

ssize_t pmu_features_show(struct hyp_sysfs_attr *, char *buffer)
{
	u64 val = 0;
	const long ret = pmu_op(XENPMU_feature_get, &val);
	if (ret)
		return ret;
	return sprintf(buffer, "0x%x\n", (unsigned int)val);
}
HYPERVISOR_ATTR_RW(pmu_features);

struct attribute *xen_pmu_attrs[] = { &pmu_mode_attr.attr, &pmu_features_attr.attr, nullptr };
const struct attribute_group xen_pmu_group = { .name = "pmu", .attrs = xen_pmu_attrs };

/* ---- dispatch ---- */

ssize_t hyp_sysfs_show(struct kobject *, struct attribute *attr, char *buffer)
{
	auto *hyp_attr = container_of(attr, struct hyp_sysfs_attr, attr);
	return hyp_attr->show ? hyp_attr->show(hyp_attr, buffer) : 0;
}

ssize_t hyp_sysfs_store(struct kobject *, struct attribute *attr, const char *buffer, size_t len)
{
	auto *hyp_attr = container_of(attr, struct hyp_sysfs_attr, attr);
	return hyp_attr->store ? hyp_attr->store(hyp_attr, buffer, len) : 0;
}

const struct sysfs_ops hyp_sysfs_ops = {
	.show = hyp_sysfs_show,
	.store = hyp_sysfs_store,
};

} // namespace

extern "C" {

int hypervisor_subsys_init(void);
int hyper_sysfs_init(void);

struct kobj_type hyp_sysfs_kobj_type = {
	.release = nullptr,
	.sysfs_ops = &hyp_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int __init hypervisor_subsys_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	hypervisor_kobj->ktype = &hyp_sysfs_kobj_type;
	return 0;
}

/* The files in their order; on a failure what was made goes again, in reverse. */
int __init hyper_sysfs_init(void)
{
	if (!xen_domain())
		return -ENODEV;

	int ret = sysfs_create_file(hypervisor_kobj, &type_attr.attr);
	if (ret)
		goto out;
	ret = sysfs_create_group(hypervisor_kobj, &version_group);
	if (ret)
		goto version_out;
	ret = sysfs_create_group(hypervisor_kobj, &xen_compilation_group);
	if (ret)
		goto comp_out;
	ret = sysfs_create_file(hypervisor_kobj, &uuid_attr.attr);
	if (ret)
		goto uuid_out;
	ret = sysfs_create_group(hypervisor_kobj, &xen_properties_group);
	if (ret)
		goto prop_out;
	if (xen_initial_domain()) {
		ret = sysfs_create_group(hypervisor_kobj, &xen_pmu_group);
		if (ret) {
			sysfs_remove_group(hypervisor_kobj, &xen_properties_group);
			goto prop_out;
		}
	}
	return 0;

prop_out:
	sysfs_remove_file(hypervisor_kobj, &uuid_attr.attr);
uuid_out:
	sysfs_remove_group(hypervisor_kobj, &xen_compilation_group);
comp_out:
	sysfs_remove_group(hypervisor_kobj, &version_group);
version_out:
	sysfs_remove_file(hypervisor_kobj, &type_attr.attr);
out:
	return ret;
}

/* Two segments merge only when their pages are also neighbours in the bus's (machine) memory. */
bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2)
{
	auto bfn = [](struct page *page) {
		const unsigned long pfn = page_to_pfn(page);
		return xen_feature(XENFEAT_auto_translated_physmap) ? pfn : pfn_to_mfn(pfn);
	};
	return bfn(vec1->bv_page) + (vec1->bv_offset + vec1->bv_len) / PAGE_SIZE == bfn(vec2->bv_page);
}
EXPORT_SYMBOL(xen_biovec_phys_mergeable);

} // extern "C"

device_initcall(hypervisor_subsys_init);
device_initcall(hyper_sysfs_init);
