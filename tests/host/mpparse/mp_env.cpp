/* Recording fakes for the MP-table code (mp_env.h). */
#include "mp_env.h"

#include <cstdlib>
#include <cstring>

#include "ioapic_env.h"

#include "host_prefix.h"
#include <varno/ioport.h>
#include <varno/memblock.h>
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/mptable.h>
#include "host_unprefix.h"

MpEnv &mp_env()
{
	static MpEnv e;
	return e;
}

uint8_t *low_mem()
{
	/* A page of slack: the early mapper maps whole pages near the top. */
	static uint8_t *m = (uint8_t *)aligned_alloc(4096, LOW_MEM_SIZE + 4096);
	return m;
}

static struct apic fake_apic = { .name = "fake" };

extern "C" {
unsigned long page_offset_base;
struct apic *apic = &fake_apic;
unsigned int apic_verbosity;
int smp_found_config;
unsigned int num_processors;
unsigned int disabled_cpus;
unsigned int boot_cpu_physical_apicid = -1U;
unsigned long mp_lapic_addr;
struct cpuinfo_x86 boot_cpu_data;
int acpi_lapic;
int acpi_ioapic;
struct resource iomem_resource = { 0, ~0ULL, "PCI mem", IORES_F_MEM };
/* Set by the table-rewrite options for the PCI start-up; nothing reads it here. */
int pci_routeirq;

extern struct mpf_intel *mpf_found;
extern int alloc_mptable;
extern unsigned long mpc_new_length;
extern unsigned long mpc_new_phys;

int generic_processor_info(int apicid, int version)
{
	mp_env().processors.push_back({ apicid, version });
	return (int)num_processors++;
}

void register_lapic_address(unsigned long address)
{
	mp_env().lapic_addresses.push_back(address);
	mp_lapic_addr = address;
}

int insert_resource(struct resource *parent, struct resource *n)
{
	return 0;
}

int release_resource(struct resource *old)
{
	return 0;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	mp_env().reserved.push_back({ base, size });
	return 0;
}

void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	if (phys_addr + size > LOW_MEM_SIZE + 4096)
		return nullptr;
	mp_env().live_maps++;
	return low_mem() + phys_addr;
}

void early_memunmap(void *addr, unsigned long size)
{
	mp_env().live_maps--;
}

u64 early_reserve_e820(u64 size, u64 align)
{
	return mp_env().e820_answer;
}

u32 host_port_in(u16 port, int width)
{
	if (port == 0x4d0)
		return mp_env().elcr & 0xff;
	if (port == 0x4d1)
		return mp_env().elcr >> 8;
	return 0xff;
}

void host_port_out(u16 port, u32 value, int width)
{
}
}

void mp_env_reset()
{
	host_ioapic::reset();
	mp_env() = MpEnv{};
	memset(low_mem(), 0, LOW_MEM_SIZE + 4096);
	page_offset_base = (unsigned long)low_mem();
	apic_verbosity = 0;
	smp_found_config = 0;
	num_processors = 0;
	disabled_cpus = 0;
	boot_cpu_physical_apicid = -1U;
	mp_lapic_addr = 0;
	acpi_lapic = 0;
	acpi_ioapic = 0;
	boot_cpu_data = {};
	mpf_found = nullptr;
	enable_update_mptable = 0;
	alloc_mptable = 0;
	mpc_new_length = 4096;
	mpc_new_phys = 0;
}
