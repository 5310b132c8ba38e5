/*
 * Starting and stopping the secondary processors. A processor is woken
 * with INIT and STARTUP through the local APIC, runs the real-mode
 * trampoline into secondary_startup_64 and start_secondary, and meets the
 * booting processor in a three-step handshake: it shows it runs
 * (cpu_initialized_mask), is let go on (cpu_callout_mask) and reports its
 * APIC, data and topology ready (cpu_callin_mask). Taking a processor down
 * unlinks it from the topology, moves its interrupts away and parks it.
 */
#define pr_fmt(fmt) "smpboot: " fmt

#include <varno/cpuidle.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/cmdline.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/nmi.h>
#include <varno/nodemask.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <varno/smpboot.h>
#include <varno/spinlock.h>
#include <varno/mc146818rtc.h>
#include <varno/topology.h>
#include <asm/espfix.h>
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/delay.h>
#include <asm/cpufeature.h>
#include <asm/current.h>
#include <asm/desc.h>
#include <asm/fpu/internal.h>
#include <asm/idle.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irqdomain.h>
#include <asm/mtrr.h>
#include <asm/nmi.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/alternative.h>
#include <asm/tlbflush.h>
#include <varno/mm_space.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/sched/topology.h>
#include "setup_percpu.h"

extern "C" {
// The three handshake masks are cleared together in cpu_disable_common(), so a processor taken
// down can go through the handshake again. A bit left in cpu_callin_mask would make
// native_cpu_up() answer -ENOSYS.
cpumask_var_t cpu_initialized_mask;
cpumask_var_t cpu_callout_mask;
cpumask_var_t cpu_callin_mask;
// Microseconds between INIT assert and deassert. UINT_MAX means that no value was given, and
// smp_quirk_init_udelay() then picks one by processor family; 0 also selects the short STARTUP
// delays.
unsigned int init_udelay = UINT_MAX;
// Value of "possible_cpus=", or -1 to let prefill_possible_map() count the processors itself.
int setup_possible_cpus = -1;
// Non-zero while a parked CPU 0 is to restart. The waker sets it before sending the NMI, the
// play-dead loops test it after each wake-up, and start_secondary() clears it.
int enable_start_cpu0;
int cpu0_logical_apicid;
// Processors known to the system, disabled ones included; it may exceed the number that
// prefill_possible_map() finally allows.
unsigned int total_cpus;
extern struct desc_ptr early_gdt_descr;
/* Test-only fault: while non-zero, the wake-up of an AP fails (and counts down). */
constinit int smpboot_test_fail_wakeup;
}

/* CMOS shutdown-status byte and the BIOS data area's warm-reset vector. */
#define CMOS_SHUTDOWN_STATUS 0x0f
#define SHUTDOWN_JUMP_467    0x0a
#define WARM_RESET_OFFSET    0x467
#define WARM_RESET_SEGMENT   0x469

/* ICR commands of the INIT/STARTUP sequence. */
#define ICR_INIT_ASSERT   (APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT)
#define ICR_INIT_DEASSERT (APIC_INT_LEVELTRIG | APIC_DM_INIT)

/* ---- Boot options ---- */

static int __init cpu_init_udelay(char *str)
{
	int v = 0;

	if (get_option(&str, &v))
		init_udelay = (unsigned int)v;
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

static int __init setup_possible_cpus_opt(char *str)
{
	int v = 0;

	if (get_option(&str, &v))
		setup_possible_cpus = v;
	return 0;
}
early_param("possible_cpus", setup_possible_cpus_opt);

/* ---- Possible processors ---- */

extern "C" void __init prefill_possible_map(void)
{
	int i, possible;

	// With an empty processor list the boot CPU registers itself, provided that it has an APIC
	// with a valid id. The check that follows still guarantees a count of at least one.
	if (!num_processors && boot_cpu_has(X86_FEATURE_APIC)) {
		int apicid = (int)boot_cpu_physical_apicid;

		pr_warn("Boot CPU (id %d) not listed by BIOS\n", hard_smp_processor_id());
		if (apic->cpu_present_to_apicid(0) == (int)BAD_APICID && apic->apic_id_valid(apicid))
			generic_processor_info(apicid, boot_cpu_apic_version);
	}
	if (!num_processors)
		num_processors = 1;

	i = setup_max_cpus ? (int)setup_max_cpus : 1;
	// Without "possible_cpus=", disabled processors count as hotplug candidates unless max_cpus is
	// 0. With 4 enabled and 2 disabled the result is 6, reported as "Allowing 6 CPUs, 2 hotplug
	// CPUs".
	if (setup_possible_cpus == -1) {
		possible = (int)num_processors;
		if (setup_max_cpus)
			possible += (int)disabled_cpus;
	} else {
		possible = setup_possible_cpus;
	}

	// Taken before the limits below, so total_cpus keeps the full count even when possible is cut:
	// 4 enabled, 2 disabled and possible_cpus=2 give a total of 6.
	total_cpus = (unsigned int)max_t(int, possible, (int)(num_processors + disabled_cpus));

	/* nr_cpu_ids is NR_CPUS unless "nr_cpus=" lowered it. */
	if (possible > (int)nr_cpu_ids) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %d\n", possible, (int)nr_cpu_ids);
		possible = (int)nr_cpu_ids;
	}
	// Only max_cpus=0 narrows the possible map, and then to one processor because i is 1. A
	// non-zero max_cpus leaves the map alone here.
	if (!setup_max_cpus && possible > i) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
		possible = i;
	}
	if (possible < 1)
		possible = 1;

	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible,
		max_t(int, possible - (int)num_processors, 0));

	// The walk covers NR_CPUS, not nr_cpu_ids, so that bits above the new limit are cleared too.
	// nr_cpu_ids is lowered afterwards to match the map.
	for (i = 0; i < (int)NR_CPUS; i++)
		set_cpu_possible((unsigned int)i, i < possible);
	nr_cpu_ids = (unsigned int)possible;
}

/* ---- Boot CPU ---- */

extern "C" void __init native_smp_prepare_boot_cpu(void)
{
	int me = smp_processor_id();

	switch_to_new_gdt(me);
	// The boot CPU passes through no handshake, so its callout bit is set by hand;
	// impress_friends() later counts the processors that have this bit.
	cpumask_set_cpu((unsigned int)me, cpu_callout_mask);
	cpu_set_state_online(me);
}

extern "C" void smp_store_cpu_info(int id)
{
	// Starts from the boot CPU's data and then puts in what is this processor's own. A returning
	// CPU 0 keeps the copy as it is, since identify_secondary_cpu() is for the others.
	struct cpuinfo_x86 *c = &cpu_data(id);

	*c = boot_cpu_data;
	c->cpu_index = (u16)id;
	if (id != 0)
		identify_secondary_cpu(c);
}

extern "C" void __init smp_store_boot_cpu_info(void)
{
	struct cpuinfo_x86 *c = &cpu_data(0);

	*c = boot_cpu_data;
	c->cpu_index = 0;
	c->loops_per_jiffy = loops_per_jiffy;
	smp_init_package_map(c, 0);
}

extern "C" {
// Levels run from the narrowest span to the widest, and the entry with a null mask function ends
// the table.
constinit struct sched_domain_topology_level x86_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ cpu_coregroup_mask, cpu_core_flags, 0, 0, {}, "MC" },
	{ cpu_cpu_mask, nullptr, 0, 0, {}, "DIE" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

/* A package spanning nodes: the node levels of the scheduler take over above "MC". */
constinit struct sched_domain_topology_level x86_numa_in_package_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ cpu_coregroup_mask, cpu_core_flags, 0, 0, {}, "MC" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};
}

// Cuts the system down to CPU 0: present and possible maps, APIC id map and topology masks all end
// up naming one processor. The id is the boot CPU's own if a configuration table was found, else
// 0.
extern "C" void __init disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();

	init_cpu_present(cpumask_of(0));
	init_cpu_possible(cpumask_of(0));

	if (smp_found_config)
		physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
	else
		physid_set_mask_of_physid(0, &phys_cpu_present_map);
	cpumask_set_cpu(0, per_cpu(cpu_sibling_map, 0));
	cpumask_set_cpu(0, per_cpu(cpu_core_map, 0));
}

enum smp_sanity { SMP_OK, SMP_NO_CONFIG, SMP_NO_APIC, SMP_FORCE_UP };

// Decides whether secondaries can be started; the first failing test picks the result. A missing
// configuration is reported before a missing APIC, and max_cpus=0 counts only when the hardware
// would do.
static enum smp_sanity __init smp_sanity_check(unsigned int max_cpus)
{
	// hard_smp_processor_id() must keep naming the same processor between test and set, so
	// preemption stays off until the map is corrected, and each way out turns it on again.
	preempt_disable();
	if (!physid_isset(hard_smp_processor_id(), phys_cpu_present_map)) {
		pr_warn("weird, boot CPU (#%d) not listed by the BIOS\n", hard_smp_processor_id());
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}

	if (!smp_found_config && !acpi_lapic) {
		preempt_enable();
		pr_notice("SMP motherboard not detected\n");
		return SMP_NO_CONFIG;
	}

	if (!apic->check_phys_apicid_present((int)boot_cpu_physical_apicid)) {
		pr_notice("weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}
	preempt_enable();

	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		if (!disable_apic) {
			pr_err("BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
			pr_err("... forcing use of dummy APIC emulation (tell your hw vendor)\n");
		}
		return SMP_NO_APIC;
	}

	if (!max_cpus) {
		pr_info("SMP mode deactivated\n");
		return SMP_FORCE_UP;
	}
	return SMP_OK;
}

/* Modern processors need no INIT hold time and only short STARTUP delays. */
static void __init smp_quirk_init_udelay(void)
{
	// A delay given on the command line wins over the family defaults.
	if (init_udelay != UINT_MAX)
		return;
	if ((boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6) ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)) {
		init_udelay = 0;
		return;
	}
	// Other processors get a 10 ms INIT hold, and being non-zero this also selects the 300 and 200
	// microsecond STARTUP delays.
	init_udelay = 10000;
}

extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	unsigned int i;

	// nr_cpu_ids is one past the last valid index and so marks a record not filled in yet. This
	// has to come before smp_store_boot_cpu_info(), which gives CPU 0 its real index; the others
	// get theirs in smp_store_cpu_info().
	for_each_possible_cpu(i)
		cpu_data(i).cpu_index = (u16)nr_cpu_ids;

	smp_store_boot_cpu_info();
	cpumask_clear(cpu_callin_mask);
	cpumask_set_cpu(0, cpu_callin_mask);
	smp_mb();

	// The topology masks must be empty before set_cpu_sibling_map(0) enters the boot CPU below;
	// clearing them later would lose it.
	for_each_possible_cpu(i) {
		cpumask_clear(per_cpu(cpu_sibling_map, i));
		cpumask_clear(per_cpu(cpu_core_map, i));
		cpumask_clear(per_cpu(cpu_llc_shared_map, i));
	}
	set_sched_topology(x86_topology);
	set_cpu_sibling_map(0);

	// All three failures leave a single processor and differ in the APIC: without a configuration
	// a uniprocessor setup is tried, without an APIC nothing more is done, and with max_cpus=0 the
	// APIC is still set up in full.
	switch (smp_sanity_check(max_cpus)) {
	case SMP_NO_CONFIG:
		disable_smp();
		if (APIC_init_uniprocessor())
			pr_notice("Local APIC not detected. Using dummy APIC emulation.\n");
		return;
	case SMP_NO_APIC:
		disable_smp();
		return;
	case SMP_FORCE_UP:
		disable_smp();
		apic_bsp_setup(false);
		return;
	case SMP_OK:
		break;
	}

	// The id read from the hardware must agree with the recorded one; a mismatch stops the boot
	// before routing and APIC setup go ahead.
	unsigned int id = apic->get_apic_id(apic_read(APIC_ID));
	if (id != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", (int)id,
		      (int)boot_cpu_physical_apicid);

	default_setup_apic_routing();
	// Kept for a later restart of CPU 0, whose wake-up NMI needs this id when the APIC driver
	// addresses logically.
	cpu0_logical_apicid = apic_bsp_setup(false);

	pr_info("CPU%d: ", 0);
	print_cpu_info(&cpu_data(0));

	// Defers the MTRR setup of the secondaries until native_smp_cpus_done() calls mtrr_aps_init()
	// for them together.
	set_mtrr_aps_delayed_init();
	smp_quirk_init_udelay();
}

/* ---- Starting one processor ---- */

static int num_digits(int val)
{
	// Counts the characters of the printed number, the minus sign included: 7 gives 1, 12 gives 2
	// and -12 gives 3.
	int m = 10, d = 1;

	if (val < 0) {
		d++;
		val = -val;
	}
	while (val >= m) {
		m *= 10;
		d++;
	}
	return d;
}

static void announce_cpu(int cpu, int apicid)
{
	static int current_node = -1;
	static int width, node_width;
	int node = early_cpu_to_node(cpu);

	// Column widths are worked out once. With 16 possible processors width is 3, so CPU 5 is
	// padded by two places and CPU 12 by one, and the columns line up.
	if (!width)
		width = num_digits((int)num_possible_cpus()) + 1;
	if (!node_width)
		node_width = num_digits((int)num_possible_nodes()) + 1;

	if (cpu == 1)
		printk(KERN_INFO "x86: Booting SMP configuration:\n");

	if (system_state == SYSTEM_BOOTING) {
		if (node != current_node) {
			if (current_node > -1)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ",
			       node);
		}
		// Leaves a blank column where CPU 0 would stand, since the boot CPU is never announced.
		if (cpu == 1)
			pr_cont("%*s", width + 1, " ");
		pr_cont("%*s#%d", width - num_digits(cpu), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

// Splits the trampoline address into real-mode segment and offset: 0x99000 is stored as segment
// 0x9900 and offset 0. rtc_lock covers the CMOS access, whose index and data ports are shared.
static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(SHUTDOWN_JUMP_467, CMOS_SHUTDOWN_STATUS);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*((volatile unsigned short *)__va(WARM_RESET_SEGMENT)) = (unsigned short)(start_eip >> 4);
	*((volatile unsigned short *)__va(WARM_RESET_OFFSET)) = (unsigned short)(start_eip & 0xf);
}

// Undoes the setup once the attempt is over, whether it worked or not. The single 32-bit zero
// covers both the offset word at 0x467 and the segment word at 0x469.
static void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(0, CMOS_SHUTDOWN_STATUS);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*((volatile u32 *)__va(WARM_RESET_OFFSET)) = 0;
}

// Writing the error status register makes the APIC latch the errors gathered so far, so the read
// after it is current. The write is skipped where the APIC has no more than 3 as its highest LVT
// entry.
static inline void esr_clear(int maxlvt)
{
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
}

// Wakes a processor parked in a play-dead loop, which carries on from its halt instead of the
// trampoline; start_eip therefore plays no part. Returns 0 on success, else the send and accept
// error bits combined.
extern "C" int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip)
{
	u32 send_status, accept_status = 0;
	int maxlvt = lapic_get_maxlvt();

	apic->icr_write(APIC_DM_NMI | (u32)apic->dest_logical, (u32)apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();
	udelay(200);
	esr_clear(maxlvt);
	accept_status = apic_read(APIC_ESR) & 0xef;
	pr_debug("NMI sent\n");

	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return (int)(send_status | accept_status);
}

// Resets the target with INIT and points it at the trampoline with up to two STARTUPs. The result
// is 0 or the error bits of the last STARTUP sent; 0 means delivered, not that the processor runs,
// which do_boot_cpu() finds out.
extern "C" int wakeup_secondary_cpu_via_init(int apicid, unsigned long start_eip)
{
	u32 send_status = 0, accept_status = 0;
	int maxlvt = lapic_get_maxlvt();
	const int num_starts = 2;

	esr_clear(maxlvt);
	apic_read(APIC_ESR);

	pr_debug("Asserting INIT\n");
	apic->icr_write(ICR_INIT_ASSERT, (u32)apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();

	if (init_udelay)
		udelay(init_udelay);

	pr_debug("Deasserting INIT\n");
	apic->icr_write(ICR_INIT_DEASSERT, (u32)apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();
	smp_mb();

	pr_debug("#startup loops: %d\n", num_starts);
	for (int j = 1; j <= num_starts; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		esr_clear(maxlvt);
		apic_read(APIC_ESR);
		pr_debug("After apic_write\n");

		// A STARTUP carries a page number, not an address: 0x99000 becomes vector 0x99. The
		// trampoline must therefore start on a 4 KiB boundary below 1 MiB.
		apic->icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)apicid);
		udelay(init_udelay == 0 ? 10 : 300);

		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = apic->safe_wait_icr_idle();

		udelay(init_udelay == 0 ? 10 : 200);
		esr_clear(maxlvt);
		accept_status = apic_read(APIC_ESR) & 0xef;
		// An error ends the sequence at once; otherwise the second STARTUP is sent even if the
		// first has already started the processor.
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");

	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return (int)(send_status | accept_status);
}

/* Claims the NMI that wakes a parked CPU 0. */
static int wakeup_cpu0_nmi(unsigned int cmd, struct pt_regs *regs)
{
	int cpu = smp_processor_id();

	// Every processor that takes a local NMI may come through here, so the claim is limited to an
	// offline CPU 0 with a restart pending. Anything else is passed on to the other handlers.
	if (cpu == 0 && !cpu_online(cpu) && enable_start_cpu0)
		return NMI_HANDLED;
	return NMI_DONE;
}

static int wakeup_cpu_via_init_nmi(int cpu, unsigned long start_ip, int apicid, bool *cpu0_nmi_registered)
{
	// INIT would send the boot processor back to the firmware instead of the trampoline, so CPU 0
	// is woken by NMI and the others by INIT and STARTUP.
	if (cpu)
		return wakeup_secondary_cpu_via_init(apicid, start_ip);

	int id;
	if (register_nmi_handler(NMI_LOCAL, wakeup_cpu0_nmi, 0, "wake_cpu0"))
		return 0;
	*cpu0_nmi_registered = true;
	// Must be set before the NMI goes out: a CPU 0 that wakes and finds it zero goes back to sleep
	// in its play-dead loop.
	enable_start_cpu0 = 1;
	if (apic->dest_logical == APIC_DEST_LOGICAL)
		id = cpu0_logical_apicid;
	else
		id = apicid;
	return wakeup_secondary_cpu_via_nmi(id, start_ip);
}

extern "C" void common_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	alternatives_enable_smp();
	// Makes the idle task "current" on the new processor from its first C code on. initial_gs is
	// one global for the whole system, so processors have to be brought up one at a time.
	per_cpu(current_task, cpu) = idle;
	initial_gs = per_cpu_offset(cpu);
}

// Prepares the start state, wakes the processor and sees it through the handshake. Returns 0 once
// it has called in, a positive value if the wake-up failed, or -1 if it did not show up within ten
// seconds. It sleeps while waiting.
static int do_boot_cpu(int apicid, int cpu, struct task_struct *idle)
{
	unsigned long start_ip = real_mode_header->trampoline_start;
	bool cpu0_nmi_registered = false;
	int boot_error = 0;

	// The new processor starts on its idle task's stack, just below the register frame. The GDT
	// address, entry point and stack set here are single globals that must hold until it has
	// picked them up.
	idle->thread.sp = (unsigned long)task_pt_regs(idle);
	early_gdt_descr.address = (unsigned long)&per_cpu(gdt_page, cpu);
	initial_code = (unsigned long)start_secondary;
	initial_stack = idle->thread.sp;
	init_espfix_ap(cpu);

	announce_cpu(cpu, apicid);

	pr_debug("Setting warm reset code and vector.\n");
	smpboot_setup_warm_reset_vector(start_ip);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	/* An AP left in cpu_init by an earlier timed-out attempt starts clean. */
	cpumask_clear_cpu(cpu, cpu_initialized_mask);
	// The cleared bit and the start state have to be visible before the wake-up; a stale bit would
	// let the wait below succeed at once.
	smp_mb();

	if (READ_ONCE(smpboot_test_fail_wakeup) > 0) {
		WRITE_ONCE(smpboot_test_fail_wakeup, READ_ONCE(smpboot_test_fail_wakeup) - 1);
		boot_error = 1;
	} else if (apic->wakeup_secondary_cpu) {
		boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
	} else {
		preempt_disable();
		boot_error = wakeup_cpu_via_init_nmi(cpu, start_ip, apicid, &cpu0_nmi_registered);
		preempt_enable();
	}

	if (!boot_error) {
		unsigned long timeout = jiffies + 10 * HZ;

		// Assume failure until the processor shows itself. Setting its callout bit is what lets it
		// go on, so after a timeout it stays held back.
		boot_error = -1;
		while (time_before(jiffies, timeout)) {
			if (cpumask_test_cpu((unsigned int)cpu, cpu_initialized_mask)) {
				cpumask_set_cpu((unsigned int)cpu, cpu_callout_mask);
				boot_error = 0;
				break;
			}
			schedule();
		}
	}

	if (!boot_error) {
		/* The AP runs: its call-in comes without a time limit. */
		while (!cpumask_test_cpu((unsigned int)cpu, cpu_callin_mask))
			schedule();
	}

	*(volatile u32 *)__va((unsigned long)real_mode_header->trampoline_status) = 0;
	smpboot_restore_warm_reset_vector();

	// The handler is needed only for the wake-up, so it is dropped after a failed attempt as well.
	if (cpu0_nmi_registered)
		unregister_nmi_handler(NMI_LOCAL, "wake_cpu0");
	return boot_error;
}

// Brings one processor fully online and returns only when it is. Gives -EINVAL for an unusable
// APIC id, -ENOSYS if it already runs and -EIO if it could not be started. Interrupts must be on,
// as do_boot_cpu() sleeps.
extern "C" int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	int apicid = apic->cpu_present_to_apicid((int)cpu);
	unsigned long flags;
	int err;

	WARN_ON(irqs_disabled());
	pr_debug("++++++++++++++++++++=_---CPU UP  %u\n", cpu);

	if (apicid == (int)BAD_APICID || !physid_isset(apicid, phys_cpu_present_map) ||
	    !apic->apic_id_valid(apicid)) {
		pr_err("%s: bad cpu %d\n", __func__, cpu);
		return -EINVAL;
	}
	if (cpumask_test_cpu(cpu, cpu_callin_mask)) {
		pr_debug("do_boot_cpu %d Already started\n", cpu);
		return -ENOSYS;
	}

	mtrr_save_state();
	err = cpu_check_up_prepare((int)cpu);
	// -EBUSY does not stop the bring-up; any other error ends it before shared state is touched.
	if (err && err != -EBUSY)
		return err;

	// Forgets whose FPU state the processor held before it went down. Its registers are lost, and
	// a stale owner could make a task skip its restore.
	per_cpu(fpu_fpregs_owner_ctx, cpu) = nullptr;
	common_cpu_up(cpu, tidle);

	err = do_boot_cpu(apicid, (int)cpu, tidle);
	if (err) {
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
		/* It never ran: a later bring-up must find it prepared-for again, not refused. */
		cpu_cancel_up_prepare((int)cpu);
		return -EIO;
	}

	// Meets check_tsc_sync_target() in start_secondary(), where the two processors compare their
	// counters. An interrupt on this side would disturb the comparison.
	local_irq_save(flags);
	check_tsc_sync_source((int)cpu);
	local_irq_restore(flags);

	// Has no time limit, so the NMI watchdog is touched on each turn to keep it from reporting a
	// lockup.
	while (!cpu_online(cpu)) {
		cpu_relax();
		touch_nmi_watchdog();
	}
	return 0;
}

/* ---- The secondary processor's side ---- */

static void smp_callin(void)
{
	int cpuid = smp_processor_id();
	unsigned int phys_id = apic->get_apic_id(apic_read(APIC_ID));

	apic_ap_setup();
	smp_store_cpu_info(cpuid);
	set_cpu_sibling_map(cpuid);

	// calibrate_delay() leaves its result in the global loops_per_jiffy, which is copied at once
	// into this processor's own record.
	calibrate_delay();
	cpu_data(cpuid).loops_per_jiffy = loops_per_jiffy;
	pr_debug("Stack at about %p\n", (void *)&cpuid);
	pr_debug("CPU#%d (phys ID: %u) waiting for CALLOUT\n", cpuid, phys_id);

	// Data and topology must be visible before the callin bit is: do_boot_cpu() goes on as soon as
	// it sees the bit.
	smp_wmb();
	notify_cpu_starting((unsigned int)cpuid);
	cpumask_set_cpu((unsigned int)cpuid, cpu_callin_mask);
}

extern "C" void start_secondary(void *unused)
{
	cpu_init();
	x86_cpuinit.early_percpu_clock_init();
	preempt_disable();
	smp_callin();

	// The restart request is used up here. If it stayed set, CPU 0 would restart on its first
	// wake-up after being parked again.
	enable_start_cpu0 = 0;
	barrier();
	check_tsc_sync_target();

	// The vector table is filled and the online bit set under one hold of the lock, so vector
	// allocation cannot slip in between and miss this processor. The online bit also ends the wait
	// in native_cpu_up().
	lock_vector_lock();
	setup_vector_irq(smp_processor_id());
	set_cpu_online((unsigned int)smp_processor_id(), true);
	unlock_vector_lock();
	cpu_set_state_online(smp_processor_id());

	x86_platform.nmi_init();
	local_irq_enable();
	/* No stack-protector canary: the kernel is built without one. */
	x86_cpuinit.setup_percpu_clockev();

	smp_wmb();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

/* ---- After boot ---- */

static void impress_friends(void)
{
	unsigned long bogosum = 0;
	unsigned int cpu;

	pr_debug("Before bogomips\n");
	// Sums the processors that were let go on. With HZ at 1000, a sum of 2394460 prints as
	// 4788.92: divided by 500 for the whole part, and by 5, modulo 100, for the decimals.
	for_each_possible_cpu(cpu)
		if (cpumask_test_cpu(cpu, cpu_callout_mask))
			bogosum += cpu_data(cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", (int)num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	pr_debug("Before bogocount - setting activated=1\n");
}

extern "C" void __init native_smp_cpus_done(unsigned int max_cpus)
{
	pr_debug("Boot done\n");
	if (x86_has_numa_in_package)
		set_sched_topology(x86_numa_in_package_topology);
	impress_friends();
	setup_ioapic_dest();
	mtrr_aps_init();
}

extern "C" void __init smp_announce(void)
{
	int nodes = (int)num_online_nodes();

	printk(KERN_INFO "x86: Booted up %d node%s, %d CPUs\n", nodes, nodes > 1 ? "s" : "",
	       (int)num_online_cpus());
}

extern "C" void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

extern "C" void arch_enable_nonboot_cpus_begin(void)
{
	// Opens the same deferral of MTRR setup as at boot; arch_enable_nonboot_cpus_end() closes it
	// for all processors brought up in between.
	set_mtrr_aps_delayed_init();
}

extern "C" void arch_enable_nonboot_cpus_end(void)
{
	mtrr_aps_init();
}

/* ---- Remote APIC dump ---- */

extern "C" void __inquire_remote_apic(int apicid)
{
	static const unsigned int regs[] = { APIC_ID >> 4, APIC_LVR >> 4, APIC_SPIV >> 4 };
	static const char *const names[] = { "ID", "VERSION", "SPIV" };

	if (apic_verbosity < APIC_DEBUG)
		return;

	pr_info("Inquiring remote APIC 0x%x...\n", apicid);
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++) {
		pr_info("... APIC 0x%x %s: ", apicid, names[i]);
		if (apic->safe_wait_icr_idle())
			pr_cont("a previous APIC delivery may have failed\n");

		apic->icr_write(APIC_DM_REMRD | regs[i], (u32)apicid);

		int timeout = 0;
		u32 status;
		// Polls every 100 microseconds and gives up after about 0.1 s, so a processor that does
		// not answer costs one "failed" line per register.
		do {
			udelay(100);
			status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
		} while (status == APIC_ICR_RR_INPROG && timeout++ < 1000);

		if (status == APIC_ICR_RR_VALID)
			pr_cont("%08x\n", apic_read(APIC_RRR));
		else
			pr_cont("failed\n");
	}
}

/* ---- Taking a processor down ---- */

extern "C" void cpu_disable_common(void)
{
	// Runs on the processor that is going down; everything below acts on the caller itself.
	int cpu = smp_processor_id();

	remove_siblinginfo(cpu);

	// The vector lock keeps vector allocation from seeing this processor half removed, as it does
	// on the way up in start_secondary().
	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, false);
	cpumask_clear_cpu(cpu, cpu_callout_mask);
	cpumask_clear_cpu(cpu, cpu_callin_mask);
	cpumask_clear_cpu(cpu, cpu_initialized_mask);
	numa_remove_cpu(cpu);
	unlock_vector_lock();

	// Comes after the online bit is cleared, so that interrupts are moved to processors that
	// remain and not back to this one.
	fixup_irqs();
}

extern "C" int native_cpu_disable(void)
{
	// Asks first whether the other processors have room for this one's vectors. A refusal comes
	// before anything is torn down, so the processor simply stays in use.
	int ret = check_irq_vectors_for_cpu_disable();

	if (ret)
		return ret;
	clear_local_APIC();
	cpu_disable_common();
	return 0;
}

extern "C" int common_cpu_die(unsigned int cpu)
{
	// Waits up to five seconds for the cpu_report_death() that the dying processor makes in
	// play_dead_common(). Returns 0 if it came and -1 if not.
	if (cpu_wait_death(cpu, 5)) {
		if (system_state == SYSTEM_RUNNING)
			pr_info("CPU %u is now offline\n", cpu);
		return 0;
	}
	pr_err("CPU %u didn't die...\n", cpu);
	return -1;
}

extern "C" void native_cpu_die(unsigned int cpu)
{
	common_cpu_die(cpu);
}

extern "C" void play_dead_common(void)
{
	// Drops the last borrowed address space, then resets the TLB state to init_mm so that nothing
	// here refers to a user mm that may be freed. The death report comes after this, as the
	// waiting processor goes on once it sees it.
	idle_task_exit();
	this_cpu_write(cpu_tlbstate.active_mm, &init_mm);
	this_cpu_write(cpu_tlbstate.state, 0);
	amd_e400_remove_cpu(raw_smp_processor_id());
	(void)cpu_report_death();
	local_irq_disable();
}

static inline void wbinvd_here(void)
{
	asm volatile("wbinvd" : : : "memory");
}

static inline void restart_cpu0_if_woken(void)
{
	// Does nothing on other processors: they go back to sleep in their loop until an INIT restarts
	// them.
	if (smp_processor_id() == 0 && enable_start_cpu0)
		start_cpu0();
}

/*
 * The MWAIT hint of the deepest C-state CPUID leaf 5 announces. When the
 * extensions are announced but no sub-state at all, C1 (hint 0) is used.
 */
static unsigned int mwait_dead_hint(void)
{
	unsigned int eax = 5, ebx = 0, ecx = 0, edx = 0;

	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	if (!(ecx & 1))
		return 0;

	unsigned int highest_cstate = 0, highest_subcstate = 0;
	// Drops the C0 field, so index 0 stands for C1. An edx of 0x1120 becomes 0x112; the last
	// non-zero field is index 2 with one sub-state, which gives hint 0x20.
	edx >>= 4;
	for (unsigned int i = 0; i < 7 && edx; i++, edx >>= 4) {
		if (edx & 0xf) {
			highest_cstate = i;
			highest_subcstate = edx & 0xf;
		}
	}
	if (!highest_subcstate)
		return 0;
	return (highest_cstate << 4) | (highest_subcstate - 1);
}

static void mwait_play_dead(void)
{
	// Returns if MONITOR/MWAIT, CLFLUSH or CPUID leaf 5 is missing, and native_play_dead() then
	// tries the next method. Past this point the function does not return.
	if (!boot_cpu_has(X86_FEATURE_MWAIT) || !boot_cpu_has(X86_FEATURE_CLFLUSH) ||
	    boot_cpu_data.cpuid_level < 5)
		return;

	unsigned int hint = mwait_dead_hint();
	// MONITOR needs some address to watch, and the value there does not matter. A write to the
	// line just causes another turn of the loop.
	void *mwait_ptr = &current_thread_info()->flags;

	// Writes back modified cache lines before the processor goes to sleep for good.
	wbinvd_here();
	for (;;) {
		// The line is flushed before MONITOR arms on it, and the barriers keep flush, MONITOR and
		// MWAIT in this order on every turn.
		smp_mb();
		asm volatile("clflush %0" : "+m"(*(volatile char *)mwait_ptr));
		smp_mb();
		asm volatile("monitor" : : "a"(mwait_ptr), "c"(0), "d"(0));
		smp_mb();
		asm volatile("mwait" : : "a"(hint), "c"(0));
		restart_cpu0_if_woken();
	}
}

extern "C" void hlt_play_dead(void)
{
	// WBINVD exists from family 4 on; an older processor would fault on it.
	if (boot_cpu_data.x86 >= 4)
		wbinvd_here();
	for (;;) {
		native_halt();
		restart_cpu0_if_woken();
	}
}

extern "C" void native_play_dead(void)
{
	// Death is reported first, then the ways to sleep are tried in turn: MWAIT, the cpuidle
	// driver, and HLT, which works everywhere. A processor that parks in one of them never reaches
	// the next.
	play_dead_common();
	mwait_play_dead();
	if (cpuidle_play_dead())
		hlt_play_dead();
}
