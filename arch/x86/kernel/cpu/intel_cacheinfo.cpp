/*
 * Cache descriptions of Intel processors (and the vendor-neutral leaf
 * reader AMD shares): CPUID leaf 4 where the processor has it, the leaf-2
 * descriptor bytes otherwise. Gives the cache size users see and the
 * last-level-cache identifier scheduling domains group processors by.
 */
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/pci.h>
#include <varno/smp.h>
#include <asm/amd_nb.h>
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "cacheinfo.h"
#include "cpu.h"

extern "C" {
u16 num_cache_leaves;
}

namespace {

enum cache_level : u8 {
	LVL_1_INST = 1,
	LVL_1_DATA = 2,
	LVL_2 = 3,
	LVL_3 = 4,
	LVL_TRACE = 5,
};

struct cache_descriptor {
	u8 descriptor;
	cache_level type;
	u16 size_kb;
};

/* Leaf-2 descriptor bytes with a known cache; ends with descriptor 0. */
constexpr cache_descriptor cache_table[] = {
	{ 0x06, LVL_1_INST, 8 },
	{ 0x08, LVL_1_INST, 16 },
	{ 0x09, LVL_1_INST, 32 },
	{ 0x0a, LVL_1_DATA, 8 },
	{ 0x0c, LVL_1_DATA, 16 },
	{ 0x0d, LVL_1_DATA, 16 },
	{ 0x0e, LVL_1_DATA, 24 },
	{ 0x21, LVL_2, 256 },
	{ 0x22, LVL_3, 512 },
	{ 0x23, LVL_3, 1024 },
	{ 0x25, LVL_3, 2048 },
	{ 0x29, LVL_3, 4096 },
	{ 0x2c, LVL_1_DATA, 32 },
	{ 0x30, LVL_1_INST, 32 },
	{ 0x39, LVL_2, 128 },
	{ 0x3a, LVL_2, 192 },
	{ 0x3b, LVL_2, 128 },
	{ 0x3c, LVL_2, 256 },
	{ 0x3d, LVL_2, 384 },
	{ 0x3e, LVL_2, 512 },
	{ 0x3f, LVL_2, 256 },
	{ 0x41, LVL_2, 128 },
	{ 0x42, LVL_2, 256 },
	{ 0x43, LVL_2, 512 },
	{ 0x44, LVL_2, 1024 },
	{ 0x45, LVL_2, 2048 },
	{ 0x46, LVL_3, 4096 },
	{ 0x47, LVL_3, 8192 },
	{ 0x48, LVL_2, 3072 },
	{ 0x49, LVL_3, 4096 },
	{ 0x4a, LVL_3, 6144 },
	{ 0x4b, LVL_3, 8192 },
	{ 0x4c, LVL_3, 12288 },
	{ 0x4d, LVL_3, 16384 },
	{ 0x4e, LVL_2, 6144 },
	{ 0x60, LVL_1_DATA, 16 },
	{ 0x66, LVL_1_DATA, 8 },
	{ 0x67, LVL_1_DATA, 16 },
	{ 0x68, LVL_1_DATA, 32 },
	{ 0x70, LVL_TRACE, 12 },
	{ 0x71, LVL_TRACE, 16 },
	{ 0x72, LVL_TRACE, 32 },
	{ 0x73, LVL_TRACE, 64 },
	{ 0x78, LVL_2, 1024 },
	{ 0x79, LVL_2, 128 },
	{ 0x7a, LVL_2, 256 },
	{ 0x7b, LVL_2, 512 },
	{ 0x7c, LVL_2, 1024 },
	{ 0x7d, LVL_2, 2048 },
	{ 0x7f, LVL_2, 512 },
	{ 0x80, LVL_2, 512 },
	{ 0x82, LVL_2, 256 },
	{ 0x83, LVL_2, 512 },
	{ 0x84, LVL_2, 1024 },
	{ 0x85, LVL_2, 2048 },
	{ 0x86, LVL_2, 512 },
	{ 0x87, LVL_2, 1024 },
	{ 0xd0, LVL_3, 512 },
	{ 0xd1, LVL_3, 1024 },
	{ 0xd2, LVL_3, 2048 },
	{ 0xd6, LVL_3, 1024 },
	{ 0xd7, LVL_3, 2048 },
	{ 0xd8, LVL_3, 4096 },
	{ 0xdc, LVL_3, 2048 },
	{ 0xdd, LVL_3, 4096 },
	{ 0xde, LVL_3, 8192 },
	{ 0xe2, LVL_3, 2048 },
	{ 0xe3, LVL_3, 4096 },
	{ 0xe4, LVL_3, 8192 },
	{ 0xea, LVL_3, 12288 },
	{ 0xeb, LVL_3, 18432 },
	{ 0xec, LVL_3, 24576 },
	{ 0x00, LVL_1_INST, 0 },
};

constexpr u16 LLC_ID_UNSET = 0xffff;

/* The apicid with the low bits that number the threads sharing a leaf cleared. */
u16 leaf_cache_id(const struct cpuinfo_x86 *c, const cpuid4_regs &r)
{
	unsigned int order = count_order(r.threads_sharing() + 1);

	return (u16)(c->apicid & ~((1U << order) - 1));
}

struct leaf2_totals {
	unsigned int l1i, l1d, l2, l3, trace;
};

/*
 * Adds up the leaf-2 descriptor bytes. When leaf 4 already described the
 * caches (family 0xF with leaves), only the trace cache would count, and
 * its total is never shown.
 */
leaf2_totals read_leaf2(const struct cpuinfo_x86 *c)
{
	leaf2_totals t = {};
	bool only_trace = num_cache_leaves != 0 && c->x86 == 0xf;
	unsigned int rounds = cpu_cpuid(2).eax & 0xff;

	for (unsigned int round = 0; round < rounds; round++) {
		cpuid_regs r = cpu_cpuid(2);
		u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };

		/* Bit 31 set: the register holds no descriptors. */
		for (u32 &reg : regs)
			if (reg & (1U << 31))
				reg = 0;

		/* Byte 0 (AL) is the round count, not a descriptor. */
		for (unsigned int byte = 1; byte < 16; byte++) {
			u8 des = (u8)(regs[byte / 4] >> (8 * (byte % 4)));

			for (const auto &row : cache_table) {
				if (row.descriptor == 0)
					break;
				if (row.descriptor != des)
					continue;
				if (only_trace && row.type != LVL_TRACE)
					break;
				switch (row.type) {
				case LVL_1_INST:
					t.l1i += row.size_kb;
					break;
				case LVL_1_DATA:
					t.l1d += row.size_kb;
					break;
				case LVL_2:
					t.l2 += row.size_kb;
					break;
				case LVL_3:
					t.l3 += row.size_kb;
					break;
				case LVL_TRACE:
					t.trace += row.size_kb;
					break;
				}
				break;
			}
		}
	}
	return t;
}

/* Subcache sizes from the northbridge's L3 configuration, and the highest index that can be disabled. */
void amd_calc_l3_indices(struct amd_northbridge *nb)
{
	struct amd_l3_cache *l3 = &nb->l3_cache;
	u32 val;

	pci_read_config_dword(nb->misc, 0x1c4, &val);
	l3->subcaches[0] = !(val & (1u << 0));
	l3->subcaches[1] = !(val & (1u << 4));
	if (boot_cpu_data.x86 == 0x15) {
		l3->subcaches[0] += !(val & (1u << 1));
		l3->subcaches[1] += !(val & (1u << 5));
	}
	l3->subcaches[2] = !(val & (1u << 8)) + !(val & (1u << 9));
	l3->subcaches[3] = !(val & (1u << 12)) + !(val & (1u << 13));

	unsigned int largest = 0;
	for (u8 sc : l3->subcaches)
		largest = sc > largest ? sc : largest;
	l3->indices = (largest << 10) - 1;
}

} // namespace

int find_num_cache_leaves(struct cpuinfo_x86 *c)
{
	u32 op = c->x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
	int i = 0;

	/*
	 * A processor (or hypervisor) that never reports the empty leaf would
	 * keep this walk going forever; no real one has anywhere near the cap.
	 */
	while (i < MAX_CACHE_LEAVES && cpuid4_regs{ cpu_cpuid(op, (u32)i).eax, 0, 0 }.type() != CTYPE_NULL)
		i++;
	return i;
}

int cpuid4_cache_lookup_regs(int index, struct cpuid4_info_regs *leaf)
{
	cpuid4_regs r;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			cpuid_regs raw = cpu_cpuid(0x8000001d, (u32)index);
			r = { raw.eax, raw.ebx, raw.ecx };
		} else {
			r = amd_cpuid4(index);
		}
	} else {
		cpuid_regs raw = cpu_cpuid(4, (u32)index);
		r = { raw.eax, raw.ebx, raw.ecx };
	}

	if (r.type() == CTYPE_NULL)
		return -EIO;

	leaf->regs = r;
	leaf->size = r.size();
	leaf->nb = nullptr;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && index >= 3) {
		/* The L3 behind the node's northbridge: its disable slots and subcaches. */
		struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(smp_processor_id()));
		if (nb && !nb->l3_cache.indices)
			amd_calc_l3_indices(nb);
		leaf->nb = nb;
	}
	return 0;
}

extern "C" unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	u16 l2_id = 0, l3_id = 0;
	unsigned int cpu = c->cpu_index;

	if (c->cpuid_level > 3) {
		/*
		 * Counted by the first processor: every other one has the same
		 * leaves. A count of 0 is cheap to confirm again.
		 */
		if (!num_cache_leaves)
			num_cache_leaves = (u16)find_num_cache_leaves(c);

		for (int i = 0; i < num_cache_leaves; i++) {
			struct cpuid4_info_regs leaf = {};

			if (cpuid4_cache_lookup_regs(i, &leaf) < 0)
				continue;

			unsigned int kb = (unsigned int)(leaf.size / 1024);
			switch (leaf.regs.level()) {
			case 1:
				if (leaf.regs.type() == CTYPE_DATA)
					new_l1d = kb;
				else if (leaf.regs.type() == CTYPE_INST)
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				l2_id = leaf_cache_id(c, leaf.regs);
				break;
			case 3:
				new_l3 = kb;
				l3_id = leaf_cache_id(c, leaf.regs);
				break;
			}
		}
	}

	/* Leaf 4 supersedes the descriptors, except for the trace cache of family 0xF. */
	if ((num_cache_leaves == 0 || c->x86 == 0xf) && c->cpuid_level > 1) {
		leaf2_totals t = read_leaf2(c);

		l1i = t.l1i;
		l1d = t.l1d;
		l2 = t.l2;
		l3 = t.l3;
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		per_cpu(cpu_llc_id, cpu) = l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		per_cpu(cpu_llc_id, cpu) = l3_id;
	}

	/*
	 * Still unset: no leaf 4, so at most hardware threads share the
	 * caches, and those are one package.
	 */
	if (per_cpu(cpu_llc_id, cpu) == LLC_ID_UNSET)
		per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	c->x86_cache_size = (int)(l3 ? l3 : (l2 ? l2 : (l1i + l1d)));
	return l2;
}
