/*
 * The x86 side of the cache-information framework: the number of leaves
 * and one filled record per leaf, each read on the processor it describes
 * (CPUID answers for the processor that executes it), with the sets of
 * processors sharing each cache.
 */
#include <varno/cacheinfo.h>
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

constexpr enum cache_type cache_type_map[] = {
	[CTYPE_NULL] = CACHE_TYPE_NOCACHE,
	[CTYPE_DATA] = CACHE_TYPE_DATA,
	[CTYPE_INST] = CACHE_TYPE_INST,
	[CTYPE_UNIFIED] = CACHE_TYPE_UNIFIED,
};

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

		if (!ci->info_list || index >= ci->num_leaves)
			continue;
		u16 apicid = cpu_data(i).apicid;
		if (apicid < first || apicid > last)
			continue;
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
			unsigned int nshared = leaf.regs.threads_sharing() + 1;
			u16 first = (u16)(c.apicid - c.apicid % nshared);
			share_by_apicid_range(index, first, (u16)(first + nshared - 1));
			return;
		}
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

	cpumask_set_cpu(cpu, &this_ci->info_list[index].shared_cpu_map);
	unsigned int nshared = leaf.regs.threads_sharing() + 1;
	if (nshared <= 1)
		return;
	unsigned int order = count_order(nshared);
	for_each_online_cpu(i) {
		struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);
		if (i == cpu || !ci->info_list || index >= ci->num_leaves)
			continue;
		if ((unsigned int)(cpu_data(i).apicid >> order) != (unsigned int)(c.apicid >> order))
			continue;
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

		if (ret) {
			call->ret = ret;
			return;
		}
		struct cacheinfo *l = &ci->info_list[idx];
		l->level = leaf.regs.level();
		l->type = cache_type_map[leaf.regs.type() & 3];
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
 * northbridge of their node (leaf->priv). FIXME: the northbridge layer (PCI)
 * is missing, so no leaf carries one and no leaf has a private group.
 */
extern "C" const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf)
{
	(void)leaf;
	return nullptr;
}
