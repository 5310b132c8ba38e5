/* What NUMA set-up reaches outside itself, for the host. */
#include "numa_host.h"

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/page.h>
#include <varno/memblock.h>
#include "host_unprefix.h"

#include <cstring>

namespace host {
std::map<std::tuple<int, int, int>, uint32_t> &pci_config()
{
	static std::map<std::tuple<int, int, int>, uint32_t> space;
	return space;
}
unsigned int boot_apicid;
std::vector<std::pair<int, void *>> &empty_nodes_inited()
{
	static std::vector<std::pair<int, void *>> calls;
	return calls;
}
} // namespace host

extern "C" {
/* Never locked down here: a root pointer given on the command line is honoured. */
int get_securelevel(void)
{
	return 0;
}

unsigned long max_pfn, max_low_pfn, max_possible_pfn, min_low_pfn, max_pfn_mapped;
int sbf_port = -1;
unsigned int nr_cpu_ids = 4;
int nr_node_ids = 1;
int cpu_number;
/* lib/cpumask.cpp (for the node iterators) reaches these; the tests never use them. */
struct cpumask __cpu_online_mask;
/* The processors init_cpu_to_node places: all of nr_cpu_ids. */
struct cpumask __cpu_possible_mask = { { (1UL << 4) - 1 } };
unsigned int get_random_int(void) { return 0; }

bool early_pci_allowed(void) { return true; }

/* The zone set-up's span of a node's boot memory (as mm/page_alloc_init.cpp finds it). */
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	*start_pfn = -1UL;
	*end_pfn = 0;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];

		if (r->nid != (int)nid)
			continue;
		const unsigned long s = (unsigned long)(r->base >> 12);
		const unsigned long e = (unsigned long)((r->base + r->size) >> 12);

		if (s < *start_pfn)
			*start_pfn = s;
		if (e > *end_pfn)
			*end_pfn = e;
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

extern struct pglist_data *node_data[];

/* Nodes set up without memory, with the node data each was given then. */
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size)
{
	host::empty_nodes_inited().push_back({ nid, node_data[nid] });
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	auto it = host::pci_config().find({ slot, func, offset });
	return bus == 0 && it != host::pci_config().end() ? it->second : 0xffffffffu;
}

/* Firmware tables are read through early ioremap; on the host all "RAM" is one buffer. */
void *early_memremap(u64 phys_addr, unsigned long size) { return __va(phys_addr); }
void early_memunmap(void *addr, unsigned long size) {}
void copy_from_early_mem(void *dest, u64 src, unsigned long size) { std::memcpy(dest, __va(src), size); }

/* The APIC driver: an x2APIC one, which addresses every id. */
static int host_x2apic_id_valid(int apicid) { return 1; }
static struct apic host_x2apic = [] {
	struct apic a = {};
	a.name = "host x2apic";
	a.apic_id_valid = host_x2apic_id_valid;
	return a;
}();
struct apic *apic = &host_x2apic;

/* The processor-to-APIC-id map, as the firmware's processor list fills it. */
DEFINE_APIC_PER_CPU(u16, x86_cpu_to_apicid);
u16 *x86_cpu_to_apicid_early_ptr;

/* What the early identification found of the boot processor. */
struct cpuinfo_x86 boot_cpu_data;

/* A multiprocessor table whose early read registers the local APIC of host::boot_apicid. */
int smp_found_config = 1;
unsigned int boot_cpu_physical_apicid = -1U;
static void host_get_smp_config(unsigned int early)
{
	if (early)
		boot_cpu_physical_apicid = host::boot_apicid;
}
struct x86_init_ops x86_init = [] {
	struct x86_init_ops ops = {};
	ops.mpparse.get_smp_config = host_get_smp_config;
	return ops;
}();
}
