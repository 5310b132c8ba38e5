/*
 * Processor topology as processors come and go: hyper-thread siblings,
 * last-level-cache sharers and package members of every processor, dense
 * logical package numbers, and the scheduler's topology tables built on
 * them. Each processor links itself to those already set up when it calls
 * in, and unlinks itself when it goes offline.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <asm/topology.h>

/* Every local APIC id a package id can be derived from. */
#define MAX_APIC_IDS 32768U

extern "C" {
DEFINE_PER_CPU(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU(cpumask_var_t, cpu_core_map);
DEFINE_PER_CPU(cpumask_var_t, cpu_llc_shared_map);
struct cpumask cpu_sibling_setup_mask;
bool x86_has_numa_in_package;
int __max_smt_threads = 1;
unsigned int __max_logical_packages;
unsigned int logical_packages;
unsigned int max_physical_pkg_id;
}

static int *physical_to_logical_pkg;
static unsigned long *physical_package_map;

/* ---- Logical package numbers ---- */

extern "C" int topology_update_package_map(unsigned int pkg, unsigned int cpu)
{
	unsigned int new_pkg;

	if (!physical_package_map)
		return 0;
	if (pkg >= max_physical_pkg_id)
		return -EINVAL;

	if (test_and_set_bit(pkg, physical_package_map)) {
		new_pkg = (unsigned int)physical_to_logical_pkg[pkg];
	} else {
		if (logical_packages >= __max_logical_packages) {
			/* Let go of the bit: the package stays unnumbered. */
			clear_bit(pkg, physical_package_map);
			pr_warn("smpboot: Package %u of CPU %u exceeds BIOS package data %u.\n",
				logical_packages, cpu, __max_logical_packages);
			return -ENOSPC;
		}
		new_pkg = logical_packages++;
		if (new_pkg != pkg)
			pr_info("smpboot: CPU %u Converting physical %u to logical package %u\n", cpu, pkg,
				new_pkg);
		physical_to_logical_pkg[pkg] = (int)new_pkg;
	}
	cpu_data(cpu).logical_proc_id = (u16)new_pkg;
	return 0;
}

extern "C" int topology_phys_to_logical_pkg(unsigned int phys_pkg)
{
	if (phys_pkg >= max_physical_pkg_id || !physical_to_logical_pkg)
		return -1;
	return physical_to_logical_pkg[phys_pkg];
}

extern "C" void smp_init_package_map(struct cpuinfo_x86 *c, unsigned int cpu)
{
	unsigned int ncpus = boot_cpu_data.x86_max_cores;

	if (!ncpus) {
		pr_warn("smpboot: x86_max_cores == zero !?!?");
		ncpus = 1;
	}

	/* Tables of an earlier set-up (only a test sets up twice) are replaced. */
	kfree(physical_to_logical_pkg);
	kfree(physical_package_map);
	logical_packages = 0;

	__max_logical_packages = DIV_ROUND_UP(total_cpus, ncpus);
	max_physical_pkg_id = DIV_ROUND_UP(MAX_APIC_IDS, ncpus);

	physical_to_logical_pkg = (int *)kmalloc_array(max_physical_pkg_id, sizeof(int), GFP_KERNEL);
	physical_package_map = (unsigned long *)kcalloc(BITS_TO_LONGS(max_physical_pkg_id),
							sizeof(unsigned long), GFP_KERNEL);
	if (!physical_to_logical_pkg || !physical_package_map) {
		/* Without the tables every package keeps number 0. */
		kfree(physical_to_logical_pkg);
		kfree(physical_package_map);
		physical_to_logical_pkg = nullptr;
		physical_package_map = nullptr;
		return;
	}
	memset(physical_to_logical_pkg, 0xff, max_physical_pkg_id * sizeof(int));
	pr_info("smpboot: Max logical packages: %u\n", __max_logical_packages);
	topology_update_package_map(c->phys_proc_id, cpu);
}

/* ---- Sibling maps ---- */

static bool topology_sane(int cpu1, int cpu2, const char *name)
{
	int node1 = cpu_to_node(cpu1), node2 = cpu_to_node(cpu2);

	return !WARN_ONCE(node1 != node2,
			  "sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. Ignoring dependency.\n",
			  cpu1, name, cpu2, node1, node2);
}

static void link_mask(struct cpumask *(*mfunc)(int), int c1, int c2)
{
	cpumask_set_cpu((unsigned int)c1, mfunc(c2));
	cpumask_set_cpu((unsigned int)c2, mfunc(c1));
}

static struct cpumask *sibling_mask(int cpu) { return per_cpu(cpu_sibling_map, cpu); }
static struct cpumask *llc_mask(int cpu) { return per_cpu(cpu_llc_shared_map, cpu); }
static struct cpumask *core_mask(int cpu) { return per_cpu(cpu_core_map, cpu); }

static bool match_smt(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		if (c->phys_proc_id == o->phys_proc_id &&
		    per_cpu(cpu_llc_id, cpu1) == per_cpu(cpu_llc_id, cpu2) &&
		    (c->cpu_core_id == o->cpu_core_id ||
		     (c->cu_id != 0xff && o->cu_id != 0xff && c->cu_id == o->cu_id)))
			return topology_sane(cpu1, cpu2, "smt");
		return false;
	}
	if (c->phys_proc_id == o->phys_proc_id && c->cpu_core_id == o->cpu_core_id)
		return topology_sane(cpu1, cpu2, "smt");
	return false;
}

static bool match_llc(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;

	if (per_cpu(cpu_llc_id, cpu1) != 0xffff && per_cpu(cpu_llc_id, cpu1) == per_cpu(cpu_llc_id, cpu2))
		return topology_sane(cpu1, cpu2, "llc");
	return false;
}

static bool match_die(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id;
}

extern "C" void set_cpu_sibling_map(int cpu)
{
	bool has_smt = smp_num_siblings > 1;
	bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int i;

	cpumask_set_cpu((unsigned int)cpu, &cpu_sibling_setup_mask);

	if (!has_mp) {
		cpumask_set_cpu((unsigned int)cpu, sibling_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, llc_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, core_mask(cpu));
		c->booted_cores = 1;
		return;
	}

	for_each_cpu(i, &cpu_sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);

		if ((int)i == cpu || (has_smt && match_smt(c, o)))
			link_mask(sibling_mask, cpu, (int)i);
		if ((int)i == cpu || (has_mp && match_llc(c, o)))
			link_mask(llc_mask, cpu, (int)i);
	}

	/* Core maps need every sibling link in place. */
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);

		if ((int)i == cpu || (has_mp && match_die(c, o))) {
			link_mask(core_mask, cpu, (int)i);
			if (cpumask_weight(sibling_mask(cpu)) == 1) {
				/* cpu brings a new core into the package. */
				if (cpumask_first(sibling_mask((int)i)) == i)
					c->booted_cores++;
				if ((int)i != cpu)
					o->booted_cores++;
			} else if ((int)i != cpu && !c->booted_cores) {
				c->booted_cores = o->booted_cores;
			}
		}
		if (match_die(c, o) && cpu_to_node(cpu) != cpu_to_node((int)i))
			x86_has_numa_in_package = true;
	}

	int threads = (int)cpumask_weight(sibling_mask(cpu));
	if (threads > __max_smt_threads)
		__max_smt_threads = threads;
}

extern "C" void remove_siblinginfo(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	bool last_thread = cpumask_weight(sibling_mask(cpu)) == 1;
	unsigned int sibling;

	for_each_cpu(sibling, core_mask(cpu)) {
		cpumask_clear_cpu(cpu, core_mask((int)sibling));
		if (last_thread)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, sibling_mask(cpu))
		cpumask_clear_cpu(cpu, sibling_mask((int)sibling));
	for_each_cpu(sibling, llc_mask(cpu))
		cpumask_clear_cpu(cpu, llc_mask((int)sibling));
	cpumask_clear(llc_mask(cpu));
	cpumask_clear(sibling_mask(cpu));
	cpumask_clear(core_mask(cpu));
	c->phys_proc_id = 0;
	c->cpu_core_id = 0;
	cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);

	int max_threads = 1;
	for_each_online_cpu(sibling) {
		if ((int)sibling == cpu)
			continue;
		int threads = (int)cpumask_weight(sibling_mask((int)sibling));
		if (threads > max_threads)
			max_threads = threads;
	}
	__max_smt_threads = max_threads;
}

/* ---- Topology views for the scheduler and drivers ---- */

extern "C" {

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return per_cpu(cpu_sibling_map, cpu);
}

const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return per_cpu(cpu_core_map, cpu);
}

/* The scheduler's "MC" level: processors sharing the last-level cache. */
const struct cpumask *cpu_coregroup_mask(int cpu)
{
	return per_cpu(cpu_llc_shared_map, cpu);
}

} // extern "C"
