/*
 * Local-APIC helpers that need no more of the hardware than the current
 * driver's register operations: the processor registry (APIC IDs found by
 * the firmware tables and their logical CPU numbers), the ICR access and
 * logical-destination routines the xAPIC drivers share, destination lookup,
 * and the reservation of the AMD extended LVT entries.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/printk.h>
#include <varno/irqflags.h>
#include <varno/delay.h>
#include <varno/bug.h>
#include <asm/apic.h>
#include <asm/hardirq.h>

namespace {

/*
 * Logical CPU number -> APIC ID, kept for the lifetime of the system so a
 * processor that is removed and added again gets its old number back.
 */
struct CpuidToApicid {
	int id[NR_CPUS];
	constexpr CpuidToApicid() : id()
	{
		for (int &v : id)
			v = -1;
	}
};

constinit CpuidToApicid cpuid_to_apicid;
/* Logical CPU 0 is kept for the boot processor. */
constinit int nr_logical_cpuids = 1;

} // namespace

extern "C" {
unsigned int boot_cpu_physical_apicid = -1U;
u8 boot_cpu_apic_version;
unsigned int max_physical_apicid;
physid_mask_t phys_cpu_present_map;
unsigned int num_processors;
unsigned int disabled_cpus;
unsigned int disabled_cpu_apicid = BAD_APICID;
}

/* The logical number of a non-boot processor: its old one, else the next free. */
static int allocate_logical_cpuid(int apicid)
{
	for (int i = 0; i < nr_logical_cpuids; i++) {
		if (cpuid_to_apicid.id[i] == apicid)
			return i;
	}

	if (nr_logical_cpuids >= (int)nr_cpu_ids) {
		WARN_ONCE(1, "Only %d processors supported.Processor %d/0x%x and the rest are ignored.\n",
			  (int)nr_cpu_ids - 1, nr_logical_cpuids, apicid);
		return -EINVAL;
	}

	cpuid_to_apicid.id[nr_logical_cpuids] = apicid;
	return nr_logical_cpuids++;
}

/*
 * Whether a present processor already has this APIC ID. Firmware that lists
 * a processor twice (an xAPIC and an x2APIC entry for the same ID, or the
 * same entry repeated) must not count it twice: the count sizes the
 * possible map and the processor limits below.
 */
static bool apicid_already_present(int apicid)
{
	for (int i = 0; i < nr_logical_cpuids; i++) {
		if (cpuid_to_apicid.id[i] == apicid && cpumask_test_cpu(i, cpu_present_mask))
			return true;
	}
	return false;
}

extern "C" int generic_processor_info(int apicid, int version)
{
	int cpu, max = (int)nr_cpu_ids;
	bool boot_cpu_detected = boot_cpu_physical_apicid < MAX_LOCAL_APIC &&
				 physid_isset(boot_cpu_physical_apicid, phys_cpu_present_map);

	/* An ID the present map cannot hold would write past it. */
	if (apicid < 0 || apicid >= MAX_LOCAL_APIC) {
		pr_warn("APIC: Processor with APIC ID 0x%x ignored.\n", apicid);
		disabled_cpus++;
		return -EINVAL;
	}

	if (apicid_already_present(apicid)) {
		pr_warn("APIC: Duplicate APIC ID 0x%x ignored.\n", apicid);
		return -EINVAL;
	}

	/* Never disable the processor we are running on ("disable_cpu_apicid="). */
	if (disabled_cpu_apicid != BAD_APICID && disabled_cpu_apicid != read_apic_id() &&
	    disabled_cpu_apicid == (unsigned int)apicid) {
		int thiscpu = (int)(num_processors + disabled_cpus);

		pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n", thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}

	/* Until the boot processor has been seen, one slot stays reserved for it. */
	if (!boot_cpu_detected && num_processors >= nr_cpu_ids - 1 &&
	    (unsigned int)apicid != boot_cpu_physical_apicid) {
		int thiscpu = max + (int)disabled_cpus - 1;

		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu.  Processor %d/0x%x ignored.\n",
			max, thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}

	if (num_processors >= nr_cpu_ids) {
		int thiscpu = max + (int)disabled_cpus;

		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i reached. Processor %d/0x%x ignored.\n",
			max, thiscpu, apicid);
		disabled_cpus++;
		return -EINVAL;
	}

	if ((unsigned int)apicid == boot_cpu_physical_apicid) {
		cpu = 0;
		cpuid_to_apicid.id[0] = apicid;
	} else {
		cpu = allocate_logical_cpuid(apicid);
		if (cpu < 0) {
			disabled_cpus++;
			return -EINVAL;
		}
	}

	if (version == 0x0) {
		pr_warn("BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", cpu, apicid);
		version = 0x10;
	}
	if (version != boot_cpu_apic_version)
		pr_warn("BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
			boot_cpu_apic_version, cpu, version);

	if ((unsigned int)apicid > max_physical_apicid)
		max_physical_apicid = (unsigned int)apicid;

	early_per_cpu(x86_cpu_to_apicid, cpu) = (u16)apicid;
	early_per_cpu(x86_bios_cpu_apicid, cpu) = (u16)apicid;

	cpumask_set_cpu(cpu, &__cpu_possible_mask);
	physid_set(apicid, phys_cpu_present_map);
	cpumask_set_cpu(cpu, &__cpu_present_mask);
	num_processors++;

	return cpu;
}

extern "C" int lapic_get_maxlvt(void)
{
	return (int)GET_APIC_MAXLVT(apic_read(APIC_LVR));
}

extern "C" int hard_smp_processor_id(void)
{
	return (int)read_apic_id();
}

/* The ICR is two registers: keep an interrupt's IPI from landing between the writes. */
extern "C" void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;

	local_irq_save(flags);
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
	apic_write(APIC_ICR, low);
	local_irq_restore(flags);
}

extern "C" u64 native_apic_icr_read(void)
{
	u32 icr1 = apic_read(APIC_ICR);
	u32 icr2 = apic_read(APIC_ICR2);

	return icr1 | ((u64)icr2 << 32);
}

extern "C" void native_apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

/* Bounded wait (about 100 ms) for paths that must not hang on a wedged APIC. */
extern "C" u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;

	do {
		send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		inc_irq_stat(icr_read_retry_count);
		udelay(100);
	} while (timeout++ < 1000);

	return send_status;
}

/* Flat logical mode: CPU n answers bit n of the 8-bit logical destination. */
extern "C" void default_init_apic_ldr(void)
{
	u32 val;

	apic_write(APIC_DFR, APIC_DFR_FLAT);
	val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID(1U << smp_processor_id());
	apic_write(APIC_LDR, val);
}

extern "C" int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
					      const struct cpumask *andmask,
					      unsigned int *apicid)
{
	unsigned int cpu;

	for_each_cpu_and(cpu, cpumask, andmask) {
		if (cpumask_test_cpu((int)cpu, cpu_online_mask))
			break;
	}
	if (cpu < nr_cpu_ids) {
		*apicid = apic_per_cpu(x86_cpu_to_apicid, cpu);
		return 0;
	}
	return -EINVAL;
}

extern "C" int default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return (int)apic_per_cpu(x86_bios_cpu_apicid, mps_cpu);
	return BAD_APICID;
}

extern "C" int default_check_phys_apicid_present(int phys_apicid)
{
	if (phys_apicid < 0 || phys_apicid >= MAX_LOCAL_APIC)
		return 0;
	return physid_isset(phys_apicid, phys_cpu_present_map);
}

/*
 * AMD extended LVT entries. An entry offset is shared by all CPUs (the
 * firmware programs the same offset on every core), so the first user's
 * vector reserves it system-wide; a masked entry with vector 0 frees nothing
 * and may always be written.
 */
static constinit atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

static bool eilvt_entry_is_changeable(unsigned int old, unsigned int n)
{
	return (old & APIC_EILVT_MASKED) || n == APIC_EILVT_MASKED ||
	       (n & ~APIC_EILVT_MASKED) == old;
}

static unsigned int reserve_eilvt_offset(int offset, unsigned int n)
{
	unsigned int rsvd, vector;

	if (offset >= APIC_EILVT_NR_MAX)
		return ~0U;

	rsvd = (unsigned int)atomic_read(&eilvt_offsets[offset]);
	for (;;) {
		vector = rsvd & ~APIC_EILVT_MASKED; /* 0: unassigned */
		if (vector && n != APIC_EILVT_MASKED && (n & ~APIC_EILVT_MASKED) != vector)
			return rsvd; /* reserved for another vector */
		/* Swap against the whole slot, so a stored mask bit cannot make this spin. */
		unsigned int seen = (unsigned int)atomic_cmpxchg(&eilvt_offsets[offset], (int)rsvd, (int)n);
		if (seen == rsvd)
			break;
		rsvd = seen;
	}

	if ((n & ~APIC_EILVT_MASKED) && (n & ~APIC_EILVT_MASKED) != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, n & ~APIC_EILVT_MASKED);
	return n;
}

extern "C" int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned int n = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;
	unsigned long reg = APIC_EILVTn(offset);
	unsigned int reserved, old;

	reserved = reserve_eilvt_offset(offset, n);
	if (reserved != n) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, n, reserved);
		return -EINVAL;
	}

	/* Read only offsets that exist: an illegal register access is itself an APIC error. */
	old = apic_read((u32)reg);
	if (!eilvt_entry_is_changeable(old, n)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, n, old);
		return -EBUSY;
	}

	apic_write((u32)reg, n);
	return 0;
}

extern "C" void default_vector_allocation_domain(int cpu, struct cpumask *retmask,
						 const struct cpumask *mask)
{
	cpumask_clear(retmask);
	cpumask_set_cpu(cpu, retmask);
}
