/* Recording fakes of the local-APIC core, the processor data and the resource tree. */
#include "lapic_fake.h"

#include "host_prefix.h"
#include <varno/ioport.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "host_unprefix.h"

// Built on first use, so other static objects may call it. A reset assigns a fresh value to the
// same object, so references to it stay valid.
LapicFake &lapic_fake()
{
	static LapicFake f;
	return f;
}

static int fake_apic_id_valid(int id)
{
	// Reads the limit on each call, so a test can change it at any time.
	return id <= lapic_fake().max_apic_id;
}

static struct apic fake_apic = { .name = "fake", .apic_id_valid = fake_apic_id_valid };

extern "C" {
struct apic *apic = &fake_apic;
unsigned int apic_verbosity;
int smp_found_config;
unsigned int disabled_cpus;
u8 boot_cpu_apic_version;
unsigned int boot_cpu_physical_apicid = -1U;
struct cpuinfo_x86 boot_cpu_data;
struct resource iomem_resource = { 0, ~0ULL, "PCI mem", IORES_F_MEM };

int generic_processor_info(int apicid, int version)
{
	lapic_fake().processors.push_back({ apicid, version });
	// The number handed out is the position in the record: the first processor gets 0.
	return (int)lapic_fake().processors.size() - 1;
}

void register_lapic_address(unsigned long address)
{
	lapic_fake().lapic_addresses.push_back(address);
}

int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	lapic_fake().oem_checks.push_back({ oem_id, oem_table_id });
	return 0;
}

int insert_resource(struct resource *parent, struct resource *n)
{
	// The record copies the name, so it outlives the resource.
	lapic_fake().inserted.push_back(n->name);
	n->parent = parent;
	return 0;
}

int release_resource(struct resource *old)
{
	lapic_fake().released.push_back(old->name);
	old->parent = nullptr;
	return 0;
}
}

void lapic_fake_reset()
{
	lapic_fake() = LapicFake{};
	apic_verbosity = 0;
	smp_found_config = 0;
	disabled_cpus = 0;
	boot_cpu_apic_version = 0;
	boot_cpu_physical_apicid = -1U;
	boot_cpu_data = {};
	// Must follow the wipe of boot_cpu_data above, which would clear the bit again.
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
}
