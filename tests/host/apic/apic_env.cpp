/* The fake APIC hardware and the services the APIC drivers call. */
#include "apic_env.h"
#include "common/printk_host.h"

#include <cstring>

namespace {
// Shared by the register, MSR, ACPI and hotplug stubs: tests set its inputs and read its logs
// through apic_fake(). A reset assigns a fresh value into this same object, so a reference taken
// earlier stays valid.
ApicFake fake;

// The flags are copied to offset 112, so the table must reach past it: the standard header takes
// 36 bytes and the body covers offsets 36 to 155.
struct FakeFadt {
	struct acpi_table_header header;
	uint8_t body[120];
} fadt;
} // namespace

ApicFake &apic_fake() { return fake; }

extern "C" {
/* The per-CPU APIC ID tables, as host arrays. */
u16 x86_cpu_to_apicid[NR_CPUS], x86_bios_cpu_apicid[NR_CPUS];
u16 *x86_cpu_to_apicid_early_ptr, *x86_bios_cpu_apicid_early_ptr;

struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];
unsigned int nr_cpu_ids = 4;
int cpu_number;
irq_cpustat_t irq_stat;
struct cpuinfo_x86 boot_cpu_data;

unsigned int get_random_int(void) { return 4; }

/* The Xen PV driver heads the list; outside a PV domain it declines (its tests are tests/host/xen). */
static int xen_pv_declines(void) { return 0; }
struct apic xen_pv_apic = { .name = "Xen PV", .probe = xen_pv_declines };

void __udelay(unsigned long usecs) { fake.udelays++; }

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	// Neither callback runs here; they are only recorded, so a test decides when a CPU starts or
	// dies by calling them itself.
	fake.cpuhp_startup = startup;
	fake.cpuhp_teardown = teardown;
	return fake.cpuhp_result;
}

acpi_status acpi_get_table_with_size(const char *signature, u32 instance, struct acpi_table_header **out,
				     acpi_size *size)
{
	/* As the table manager: instances count from 1. */
	if (instance == 0)
		return AE_BAD_PARAMETER;
	if (!fake.fadt_present || strncmp(signature, ACPI_SIG_FADT, 4) != 0)
		return AE_NOT_FOUND;
	memset(&fadt, 0, sizeof(fadt));
	memcpy(fadt.header.signature, ACPI_SIG_FADT, 4);
	fadt.header.length = sizeof(fadt);
	fadt.header.revision = fake.fadt_revision;
	memcpy((uint8_t *)&fadt + 112, &fake.fadt_flags, 4);
	*out = &fadt.header;
	if (size)
		*size = sizeof(fadt);
	// Goes up on each successful lookup and down in acpi_os_unmap_memory(), so a balanced caller
	// leaves 0.
	fake.fadt_mapped++;
	return AE_OK;
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	if (virt == &fadt.header)
		fake.fadt_mapped--;
}

u32 native_apic_mem_read(u32 reg)
{
	// count() comes first because operator[] would insert the register; one not yet written reads
	// as 0.
	u32 v = fake.mem.count(reg) ? fake.mem[reg] : 0;
	if (reg == APIC_ICR) {
		fake.icr_reads++;
		// Busy shows only in the returned value, not in the stored register. With icr_busy_reads =
		// 2, two reads return busy and the third idle.
		v &= ~APIC_ICR_BUSY;
		if (fake.icr_busy_reads > 0) {
			fake.icr_busy_reads--;
			v |= APIC_ICR_BUSY;
		}
	}
	return v;
}

void native_apic_mem_write(u32 reg, u32 v)
{
	fake.mem[reg] = v;
	if (reg == APIC_ESR) {
		// The register takes the pending errors instead of the written value, so a second write
		// latches 0. The log below still records what was written.
		fake.mem[reg] = fake.esr_pending;
		fake.esr_pending = 0;
	}
	fake.mem_writes.push_back({ reg, v });
}

u64 native_read_msr_safe(u32 msr, int *err)
{
	*err = 0;
	return fake.msr.count(msr) ? fake.msr[msr] : 0;
}

int native_write_msr_safe(u32 msr, u32 lo, u32 hi)
{
	u64 v = ((u64)hi << 32) | lo;
	fake.msr[msr] = v;
	fake.msr_writes.push_back({ msr, v });
	return 0;
}
}

void apic_fake_cpus(unsigned int n)
{
	cpumask_clear(&__cpu_online_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_clear(&__cpu_present_mask);
	for (unsigned int i = 0; i < n; i++) {
		cpumask_set_cpu(i, &__cpu_online_mask);
		cpumask_set_cpu(i, &__cpu_possible_mask);
		cpumask_set_cpu(i, &__cpu_present_mask);
	}
}

void apic_fake_as_cpu(unsigned int cpu)
{
	cpu_number = (int)cpu;
}

// Call this before setting IDs, driver or sender: it puts the flat driver, BAD_APICID and CPU 0
// back in place.
void apic_fake_reset(unsigned int ncpus)
{
	fake = ApicFake();
	apic = &apic_flat;
	disable_apic = x2apic_mode = x2apic_state = x2apic_phys = 0;
	apic_verbosity = 0;
	smp_found_config = 0;
	// Larger than the default four CPUs, so tests can name CPUs 4 to 7 as valid numbers that are
	// not online.
	nr_cpu_ids = 8;
	apic_fake_cpus(ncpus);
	apic_fake_as_cpu(0);
	for (unsigned int i = 0; i < NR_CPUS; i++) {
		x86_cpu_to_apicid[i] = x86_bios_cpu_apicid[i] = BAD_APICID;
		x86_cpu_to_logical_apicid[i] = 0;
	}
	x86_cpu_to_apicid_early_ptr = x86_bios_cpu_apicid_early_ptr = nullptr;
	memset(&irq_stat, 0, sizeof(irq_stat));
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	physids_clear(phys_cpu_present_map);
	host_log_reset();
}

std::vector<Ipi> xapic_ipis()
{
	std::vector<Ipi> out;
	uint32_t dest = 0;
	bool have_dest = false;

	for (auto &[reg, v] : fake.mem_writes) {
		if (reg == APIC_ICR2) {
			dest = v >> 24;
			have_dest = true;
		} else if (reg == APIC_ICR) {
			/* A shortcut write carries no destination: report it as ~0. */
			out.push_back({ have_dest ? dest : ~0U, v });
			// Cleared so that a later shortcut write does not inherit this destination.
			have_dest = false;
		}
	}
	return out;
}

std::vector<Ipi> x2apic_ipis()
{
	std::vector<Ipi> out;
	// One MSR write holds both halves, so nothing needs pairing: 0x10200000041 gives destination
	// 0x102 and low word 0x41.
	for (auto &[msr, v] : fake.msr_writes) {
		if (msr == APIC_REG_TO_MSR(APIC_ICR))
			out.push_back({ (uint32_t)(v >> 32), (uint32_t)v });
	}
	return out;
}

/* The remote-APIC dump of SMP bring-up (arch/x86/kernel/smpboot.cpp): not under test here. */
extern "C" void __inquire_remote_apic(int apicid) {}
