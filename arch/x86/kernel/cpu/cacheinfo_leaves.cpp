/*
 * The x86 side of the cache-information framework: the number of leaves
 * and one filled record per leaf, each read on the processor it describes
 * (CPUID answers for the processor that executes it), with the sets of
 * processors sharing each cache.
 */
#include <varno/cacheinfo.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/kstrtox.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <asm/amd_nb.h>
#include <asm/delay.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include "cacheinfo.h"
#include "cpu.h"

namespace {

// Fills one cache record per leaf for a given processor and, on AMD, adds sysfs files that control
// the L3. init_cache_level must come first, because populate_cache_leaves loops over the leaf
// count it stores and writes into info_list. Both go through call_on, which runs the worker on the
// processor described. share_leaf then updates the sharing maps of other processors as well as its
// own, so the maps grow as processors are populated. The northbridge pointer saved in priv is what
// the AMD half later works from.
constexpr enum cache_type cache_type_map[] = {
	[CTYPE_NULL] = CACHE_TYPE_NOCACHE,
	[CTYPE_DATA] = CACHE_TYPE_DATA,
	[CTYPE_INST] = CACHE_TYPE_INST,
	[CTYPE_UNIFIED] = CACHE_TYPE_UNIFIED,
};

// Argument and result of one cross-processor call. It lives on the stack of call_on, which is
// allowed because that call waits for the worker to finish.
struct leaf_call {
	unsigned int cpu;
	int ret;
};

/* Sets the online processors with an apicid in [first, last] in every one's map for this leaf. */
void share_by_apicid_range(unsigned int index, u16 first, u16 last)
{
	unsigned int i, sibling;

	for_each_online_cpu(i) {
		struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);

		// A processor whose records are not allocated, or that has fewer leaves, is passed over;
		// its map is filled when it is populated itself.
		if (!ci->info_list || index >= ci->num_leaves)
			continue;
		u16 apicid = cpu_data(i).apicid;
		if (apicid < first || apicid > last)
			continue;
		// The whole online set is written into each record in range, so processors populated
		// earlier learn of this one.
		for_each_online_cpu(sibling) {
			u16 sib_id = cpu_data(sibling).apicid;
			if (sib_id >= first && sib_id <= last)
				cpumask_set_cpu(sibling, &ci->info_list[index].shared_cpu_map);
		}
	}
}

void share_leaf(unsigned int cpu, unsigned int index, const struct cpuid4_info_regs &leaf)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	const struct cpuinfo_x86 &c = cpu_data(cpu);
	unsigned int i, sibling;

	if (c.x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			// The id is rounded down to a multiple of the sharing count. With 2 threads sharing
			// and apicid 5, first is 5 - 1 = 4 and last is 5.
			unsigned int nshared = leaf.regs.threads_sharing() + 1;
			u16 first = (u16)(c.apicid - c.apicid % nshared);
			share_by_apicid_range(index, first, (u16)(first + nshared - 1));
			return;
		}
		// Without TOPOEXT, leaf 3 takes its sharers from the last-level-cache map; the other AMD
		// leaves fall through to the APIC id comparison below.
		if (index == 3) {
			const struct cpumask *llc = per_cpu(cpu_llc_shared_map, cpu);
			for_each_cpu(i, llc) {
				struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);
				if (!ci->info_list || index >= ci->num_leaves)
					continue;
				for_each_cpu(sibling, llc)
					if (cpu_online(sibling))
						cpumask_set_cpu(sibling,
								&ci->info_list[index].shared_cpu_map);
			}
			return;
		}
	}

	// The processor's own bit goes in before the early return, so an unshared cache still lists
	// its one user.
	cpumask_set_cpu(cpu, &this_ci->info_list[index].shared_cpu_map);
	unsigned int nshared = leaf.regs.threads_sharing() + 1;
	if (nshared <= 1)
		return;
	// Processors share the cache when their APIC ids agree above the low order bits. For 2 threads
	// order is 1: ids 4 and 5 both shift to 2, while 6 shifts to 3.
	unsigned int order = count_order(nshared);
	for_each_online_cpu(i) {
		struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);
		if (i == cpu || !ci->info_list || index >= ci->num_leaves)
			continue;
		if ((unsigned int)(cpu_data(i).apicid >> order) != (unsigned int)(c.apicid >> order))
			continue;
		// Both directions are set, because the other processor may have been populated before this
		// one was online.
		cpumask_set_cpu(cpu, &ci->info_list[index].shared_cpu_map);
		cpumask_set_cpu(i, &this_ci->info_list[index].shared_cpu_map);
	}
}

void init_cache_level_here(void *arg)
{
	auto *call = static_cast<leaf_call *>(arg);
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(call->cpu);

	if (!num_cache_leaves) {
		call->ret = -ENOENT;
		return;
	}
	if (!ci) {
		call->ret = -EINVAL;
		return;
	}
	ci->num_levels = 3;
	ci->num_leaves = num_cache_leaves;
	call->ret = 0;
}

void populate_cache_leaves_here(void *arg)
{
	auto *call = static_cast<leaf_call *>(arg);
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(call->cpu);

	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		struct cpuid4_info_regs leaf = {};
		int ret = cpuid4_cache_lookup_regs((int)idx, &leaf);

		// The first unreadable leaf ends the fill. Records before it stay written, but
		// cpu_map_populated is not set.
		if (ret) {
			call->ret = ret;
			return;
		}
		struct cacheinfo *l = &ci->info_list[idx];
		l->level = leaf.regs.level();
		// The type field is five bits wide; the mask keeps the lookup inside the four-entry map.
		l->type = cache_type_map[leaf.regs.type() & 3];
		// The registers hold each count minus 1. Raw values of 63 for the line, 7 for the ways, 0
		// for the partitions and 63 for the sets mean 64 * 8 * 1 * 64 = 32768 bytes.
		l->coherency_line_size = leaf.regs.line_size() + 1;
		l->ways_of_associativity = leaf.regs.ways() + 1;
		l->size = (unsigned int)leaf.size;
		l->number_of_sets = leaf.regs.sets() + 1;
		l->physical_line_partition = leaf.regs.partitions() + 1;
		l->priv = leaf.nb;
		share_leaf(call->cpu, idx, leaf);
	}
	ci->cpu_map_populated = true;
	call->ret = 0;
}

int call_on(unsigned int cpu, smp_call_func_t fn)
{
	// The -ENODEV stays unless the worker stores its own result; a failure of the call itself
	// takes precedence over it.
	leaf_call call = { cpu, -ENODEV };
	int ret = smp_call_function_single((int)cpu, fn, &call, 1);

	return ret ? ret : call.ret;
}

} // namespace

extern "C" int init_cache_level(unsigned int cpu)
{
	return call_on(cpu, init_cache_level_here);
}

extern "C" int populate_cache_leaves(unsigned int cpu)
{
	return call_on(cpu, populate_cache_leaves_here);
}

/*
 * AMD L3 leaves get their index-disable and subcache files through the
 * northbridge of their node (leaf->priv).
 */
namespace {

// The device's driver data is its cacheinfo record. The files using this are hidden when priv is
// null, so the callers do not test the result.
struct amd_northbridge *leaf_nb(struct device *dev)
{
	return static_cast<struct amd_northbridge *>(static_cast<struct cacheinfo *>(dev_get_drvdata(dev))->priv);
}

/* A disable slot's index, or -1 while the slot is free. */
int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot)
{
	u32 reg = 0;

	pci_read_config_dword(nb->misc, static_cast<int>(0x1bc + slot * 4), &reg);
	// Either of the top two bits marks the slot as taken; the low 12 bits are the disabled index.
	// Slot 0 is at 0x1bc and slot 1 at 0x1c0.
	if (reg & (3u << 30))
		return static_cast<int>(reg & 0xfff);
	return -1;
}

ssize_t show_cache_disable(struct device *dev, char *buf, unsigned int slot)
{
	const int index = amd_get_l3_disable_slot(leaf_nb(dev), slot);

	if (index >= 0)
		return sprintf(buf, "%d\n", index);
	return sprintf(buf, "FREE\n");
}

void amd_l3_disable_index(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long idx)
{
	idx |= 1UL << 30;
	/* Each subcache of the index goes with the caches written back in between. */
	for (unsigned int i = 0; i < 4; i++) {
		if (!nb->l3_cache.subcaches[i])
			continue;
		// The subcache number goes in from bit 20. Index 5 in subcache 2 is written as 0x40200005,
		// then as 0xc0200005 once the caches are written back.
		const u32 reg = static_cast<u32>(idx | (i << 20));
		pci_write_config_dword(nb->misc, static_cast<int>(0x1bc + slot * 4), reg);
		// The write-back has to run on a processor that uses this L3, which need not be the one
		// executing the store.
		wbinvd_on_cpu(cpu);
		pci_write_config_dword(nb->misc, static_cast<int>(0x1bc + slot * 4), reg | (1u << 31));
	}
}

int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long index)
{
	/*
	 * The slot in use, or the index already disabled through the other one.
	 * A free other slot reads -1, which no user index may match.
	 */
	if (amd_get_l3_disable_slot(nb, slot) >= 0)
		return -EEXIST;
	const int other = amd_get_l3_disable_slot(nb, !slot);
	if (other >= 0 && index == static_cast<unsigned long>(other))
		return -EEXIST;
	// The limit is inclusive: an index equal to indices is accepted.
	if (index > nb->l3_cache.indices)
		return -EINVAL;
	amd_l3_disable_index(nb, cpu, slot, index);
	return 0;
}

ssize_t store_cache_disable(struct device *dev, const char *buf, size_t count, unsigned int slot)
{
	struct cacheinfo *leaf = static_cast<struct cacheinfo *>(dev_get_drvdata(dev));
	unsigned long val = 0;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Any processor sharing the leaf would do for the write-back; the first in the map is taken.
	const int cpu = static_cast<int>(cpumask_first(&leaf->shared_cpu_map));
	if (kstrtoul(buf, 10, &val) < 0)
		return -EINVAL;
	const int err = amd_set_l3_disable_slot(leaf_nb(dev), cpu, slot, val);
	if (err) {
		if (err == -EEXIST)
			pr_warn("L3 slot %d in use/index already disabled!\n", slot);
		return err;
	}
	return static_cast<ssize_t>(count);
}

ssize_t cache_disable_0_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_cache_disable(dev, buf, 0);
}
ssize_t cache_disable_1_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_cache_disable(dev, buf, 1);
}
ssize_t cache_disable_0_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_cache_disable(dev, buf, count, 0);
}
ssize_t cache_disable_1_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_cache_disable(dev, buf, count, 1);
}

ssize_t subcaches_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct cacheinfo *leaf = static_cast<struct cacheinfo *>(dev_get_drvdata(dev));
	const int cpu = static_cast<int>(cpumask_first(&leaf->shared_cpu_map));

	return sprintf(buf, "%x\n", amd_get_subcaches(cpu));
}

ssize_t subcaches_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct cacheinfo *leaf = static_cast<struct cacheinfo *>(dev_get_drvdata(dev));
	const int cpu = static_cast<int>(cpumask_first(&leaf->shared_cpu_map));
	unsigned long val;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The mask is parsed as hexadecimal, matching what subcaches_show prints.
	if (kstrtoul(buf, 16, &val) < 0)
		return -EINVAL;
	if (amd_set_subcaches(cpu, val))
		return -EINVAL;
	return static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_cache_disable_0 = __ATTR(cache_disable_0, 0644, cache_disable_0_show,
							   cache_disable_0_store);
struct device_attribute dev_attr_cache_disable_1 = __ATTR(cache_disable_1, 0644, cache_disable_1_show,
							   cache_disable_1_store);
struct device_attribute dev_attr_subcaches = __ATTR(subcaches, 0644, subcaches_show, subcaches_store);

// Decides for each leaf and file, since one attribute group serves all leaves. A file shows only
// if the leaf has a northbridge and the northbridges have the feature behind that file.
umode_t cache_private_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	struct cacheinfo *leaf = static_cast<struct cacheinfo *>(dev_get_drvdata(dev));

	if (!leaf->priv)
		return 0;
	if ((attr == &dev_attr_cache_disable_0.attr || attr == &dev_attr_cache_disable_1.attr) &&
	    amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
		return attr->mode;
	if (attr == &dev_attr_subcaches.attr && amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return attr->mode;
	return 0;
}

struct attribute_group cache_private_group = {
	.is_visible = cache_private_attrs_is_visible,
};

/* Built once, for the features the northbridges have. */
void init_amd_l3_attrs(void)
{
	// A non-null attrs marks the list as built. It is assigned last, so a failed allocation leaves
	// it null and a later call tries again.
	if (cache_private_group.attrs)
		return;
	// The count starts at 1 for the null entry that ends the list, which kcalloc supplies as
	// zeroed memory. With both features it comes to 1 + 2 + 1 = 4.
	int n = 1;
	if (amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
		n += 2;
	if (amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		n += 1;
	auto **attrs = static_cast<struct attribute **>(kcalloc(n, sizeof(struct attribute *), GFP_KERNEL));
	if (!attrs)
		return;
	n = 0;
	if (amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE)) {
		attrs[n++] = &dev_attr_cache_disable_0.attr;
		attrs[n++] = &dev_attr_cache_disable_1.attr;
	}
	if (amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		attrs[n++] = &dev_attr_subcaches.attr;
	cache_private_group.attrs = attrs;
}

} // namespace

extern "C" const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf)
{
	struct amd_northbridge *nb = static_cast<struct amd_northbridge *>(leaf->priv);

	// Levels below 3 and leaves without a northbridge get no private group at all.
	if (leaf->level < 3 || !nb)
		return nullptr;
	if (nb->l3_cache.indices)
		init_amd_l3_attrs();
	return &cache_private_group;
}
