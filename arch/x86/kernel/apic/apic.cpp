/*
 * The local APIC of each processor: finding and mapping it, choosing xAPIC
 * or x2APIC access, programming it at bring-up, clearing it for shutdown,
 * its spurious and error interrupts and its boot options.
 *
 * Every register access goes through the current driver (asm/apic.h), so
 * this file is the same for the memory-mapped and the MSR interface.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/ioport.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/pm.h>
#include <asm/apic.h>
#include <asm/x2apic.h>
#include <asm/irq_remapping.h>
#include <asm/x86_init.h>
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <asm/hypervisor.h>
#include <asm/acpi.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/idle.h>
#include <asm/mce.h>
#include <varno/trace_events_irq_vectors.h>

extern "C" {
int disable_apic;
int x2apic_mode;
int x2apic_state = X2APIC_OFF;
unsigned int apic_verbosity;
int apic_extnmi = APIC_EXTNMI_BSP;
unsigned long mp_lapic_addr;
unsigned long apic_phys;
int pic_mode;
int smp_found_config;
}

namespace {

/* The registers a suspend loses, saved by lapic_suspend for lapic_resume. */
struct ApicPmState {
	int active;
	u32 apic_id;
	u32 apic_taskpri;
	u32 apic_ldr;
	u32 apic_dfr;
	u32 apic_spiv;
	u32 apic_lvtt;
	u32 apic_lvtpc;
	u32 apic_lvt0;
	u32 apic_lvt1;
	u32 apic_lvterr;
	u32 apic_tmict;
	u32 apic_tdcr;
	u32 apic_thmr;
	u32 apic_cmci;
};
constinit ApicPmState apic_pm_state;
} // namespace

/* ---- x2APIC mode ---- */

extern "C" bool apic_is_x2apic_enabled(void)
{
	u64 msr;

	if (rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return (msr & X2APIC_ENABLE) != 0;
}

extern "C" void __x2apic_enable(void)
{
	static bool announced;
	u64 msr;

	msr = apic_rdmsr(MSR_IA32_APICBASE);
	if (msr & X2APIC_ENABLE)
		return;
	apic_wrmsr(MSR_IA32_APICBASE, msr | X2APIC_ENABLE);
	if (!announced) {
		announced = true;
		pr_info("x2apic enabled\n");
	}
}

extern "C" void __x2apic_disable(void)
{
	static bool announced;
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;

	msr = apic_rdmsr(MSR_IA32_APICBASE);
	if (!(msr & X2APIC_ENABLE))
		return;
	/* The hardware allows x2APIC -> disabled -> xAPIC, never x2APIC -> xAPIC. */
	apic_wrmsr(MSR_IA32_APICBASE, msr & ~(u64)(X2APIC_ENABLE | MSR_IA32_APICBASE_ENABLE));
	apic_wrmsr(MSR_IA32_APICBASE, msr & ~(u64)X2APIC_ENABLE);
	if (!announced) {
		announced = true;
		pr_info("x2apic disabled\n");
	}
}

/* Every CPU's own initialisation: follow the mode the boot CPU settled on. */
extern "C" void x2apic_setup(void)
{
	if (x2apic_state != X2APIC_ON) {
		__x2apic_disable();
		return;
	}
	__x2apic_enable();
}

extern "C" void __init check_x2apic(void)
{
	if (x2apic_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = X2APIC_ON;
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

extern "C" int __init setup_nox2apic(char *str)
{
	if (x2apic_enabled()) {
		u32 apicid = (u32)apic_rdmsr(APIC_REG_TO_MSR(APIC_ID));

		/* Such an ID cannot be reached in xAPIC mode. */
		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

/* Fall back to xAPIC access, unless an APIC ID needs x2APIC. */
static void __init x2apic_disable_mode(void)
{
	int was_on = x2apic_state == X2APIC_ON;

	x2apic_mode = 0;
	x2apic_state = X2APIC_DISABLED;
	if (!was_on)
		return;

	u32 apicid = (u32)apic_rdmsr(APIC_REG_TO_MSR(APIC_ID));
	if (apicid >= 255)
		panic("Cannot disable x2apic, id: %08x\n", apicid);
	__x2apic_disable();
	register_lapic_address(mp_lapic_addr);
}

static void __init x2apic_enable_mode(void)
{
	if (x2apic_state != X2APIC_OFF)
		return;
	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	__x2apic_enable();
}

/*
 * x2APIC without interrupt remapping can address only APIC IDs below 256
 * from the IO-APIC and MSI, unless a hypervisor promises to route them.
 */
extern "C" void __init enable_IR_x2apic(void)
{
	unsigned long flags;
	int ret, ir_stat;

	if (skip_ioapic_setup)
		return;

	ir_stat = irq_remapping_prepare();
	if (ir_stat < 0 && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}

	/* No interrupt may arrive while the delivery format can change under it. */
	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();

	if (ir_stat >= 0)
		ir_stat = irq_remapping_enable();

	if (x2apic_state != X2APIC_DISABLED) {
		bool go_on = true;

		if (ir_stat != 1) {
			if (max_physical_apicid > 255 || !hypervisor_x2apic_available()) {
				pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
				x2apic_disable_mode();
				go_on = false;
			} else {
				/* Logical destinations need remapping: physical mode only. */
				x2apic_phys = 1;
			}
		}
		if (go_on)
			x2apic_enable_mode();
	}

	if (ir_stat < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

/* ---- mapping and identification ---- */

extern "C" void __init register_lapic_address(unsigned long address)
{
	mp_lapic_addr = address;

	if (!x2apic_mode) {
		set_fixmap_nocache(FIX_APIC_BASE, address);
		apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", APIC_BASE, address);
	}
	if (boot_cpu_physical_apicid == -1U) {
		boot_cpu_physical_apicid = read_apic_id();
		boot_cpu_apic_version = (u8)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

/*
 * The firmware tables (MADT, MP table) register the address and the
 * processors; without them the default register page is used.
 */
extern "C" void __init init_apic_mappings(void)
{
	unsigned int new_apicid;

	if (x2apic_mode) {
		boot_cpu_physical_apicid = read_apic_id();
		return;
	}

	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		pr_info("APIC: switched to apic NOOP\n");
		apic = &apic_noop;
	} else {
		if (!smp_found_config)
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
		apic_phys = mp_lapic_addr;
		/* The MADT or MP-table pass registered it already. */
		if (!acpi_lapic && !smp_found_config)
			register_lapic_address(apic_phys);
	}

	new_apicid = read_apic_id();
	if (boot_cpu_physical_apicid != new_apicid) {
		boot_cpu_physical_apicid = new_apicid;
		boot_cpu_apic_version = (u8)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

/* ---- programming the local APIC ---- */

extern "C" void clear_local_APIC(void)
{
	int maxlvt;
	u32 v;

	/* Not mapped yet: nothing to clear. */
	if (!x2apic_mode && !apic_phys)
		return;

	maxlvt = lapic_get_maxlvt();
	/* Masking an entry whose vector is 0 would itself raise an error: give LVTERR one first. */
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);

	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

extern "C" void disable_local_APIC(void)
{
	u32 value;

	if (!x2apic_mode && !apic_phys)
		return;

	clear_local_APIC();
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

extern "C" void lapic_shutdown(void)
{
	unsigned long flags;

	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return;

	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

/*
 * Without firmware tables the board is taken to be wired like a PC: the
 * 8259 reaches the boot CPU through LINT0 (virtual wire), NMI through LINT1.
 */
/*
 * A processor that does not announce a local APIC may still have one
 * switched on behind it: emulators keep one for every processor of a
 * multi-processor machine even when it is hidden from the processor's
 * features. On real hardware a hidden APIC is switched off, and the
 * 8259's output goes straight to the processor; through an enabled one it
 * arrives only by its LINT0, which comes out of reset masked. Without the
 * virtual-wire set-up firmware leaves on such an APIC, no interrupt of the
 * 8259 (the tick among them) would ever arrive. Nothing else uses it.
 */
static void __init unannounced_apic_virtual_wire(void)
{
	u64 base;

	if (rdmsrl_safe(MSR_IA32_APICBASE, &base) || !(base & MSR_IA32_APICBASE_ENABLE) ||
	    (base & X2APIC_ENABLE))
		return;

	set_fixmap_nocache(FIX_APIC_BASE, base & PAGE_MASK);
	native_apic_mem_write(APIC_SPIV, native_apic_mem_read(APIC_SPIV) | APIC_SPIV_APIC_ENABLED |
						 APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR);
	native_apic_mem_write(APIC_LVT0, APIC_DM_EXTINT);
	native_apic_mem_write(APIC_LVT1, APIC_DM_NMI);
	pr_info("APIC: local APIC the processor does not announce set to virtual wire\n");
}

extern "C" void __init init_bsp_APIC(void)
{
	u32 value;

	if (smp_found_config)
		return;
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		unannounced_apic_virtual_wire();
		return;
	}

	clear_local_APIC();

	/* Enabled, focus-processor checking off, spurious vector 0xff. */
	value = apic_read(APIC_SPIV);
	value |= APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (apic_extnmi == APIC_EXTNMI_NONE)
		value |= APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

extern "C" void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	u32 value, queued;
	int i, j, acked = 0;
	/* With a calibrated TSC the budget is about a second of cycles; else a count. */
	const unsigned long khz = cpu_khz;
	long long max_loops = khz ? (long long)khz : 1000000;
	bool has_tsc = boot_cpu_has(X86_FEATURE_TSC);
	u64 tsc = has_tsc ? rdtsc() : 0;

	if (disable_apic) {
		disable_ioapic_support();
		return;
	}

	/* The performance-counter interrupt arrives as an NMI on this processor. */
	perf_events_lapic_init();

	/* A wrong ID means the APIC driver or the firmware tables are wrong: nothing can work. */
	BUG_ON(!apic->apic_id_registered());

	apic->init_apic_ldr();

	/* Accept every priority: interrupts are masked with the flag, not the TPR. */
	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	apic_write(APIC_TASKPRI, value);

	/*
	 * After a crash or kexec the previous kernel may have left interrupts
	 * in service or pending; end them so their vectors are not blocked.
	 */
	bool stuck = false;
	do {
		queued = 0;
		for (i = APIC_ISR_NR - 1; i >= 0; i--)
			queued |= apic_read(APIC_IRR + i * 0x10);

		for (i = APIC_ISR_NR - 1; i >= 0 && !stuck; i--) {
			value = apic_read(APIC_ISR + i * 0x10);
			for (j = 31; j >= 0; j--) {
				if (!(value & (1U << j)))
					continue;
				ack_APIC_irq();
				if (++acked > 256) {
					pr_err("LAPIC pending interrupts after %d EOI\n", acked);
					stuck = true;
					break;
				}
			}
		}
		if (stuck)
			break;
		if (queued) {
			if (has_tsc && khz)
				max_loops = (long long)(khz << 10) - (long long)(rdtsc() - tsc);
			else
				max_loops--;
		}
	} while (queued && max_loops > 0);
	WARN_ON(max_loops <= 0);

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	/* Keep virtual wire on the boot CPU only where the firmware or the board needs it. */
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);

	/* Corrected errors that came before the interrupt was set up. */
	if (!cpu)
		cmci_recheck();
}

extern "C" void lapic_setup_esr(void)
{
	u32 oldvalue, value;
	int maxlvt;

	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}

	maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3) /* the ESR latches on write */
		apic_write(APIC_ESR, 0);
	oldvalue = apic_read(APIC_ESR);

	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
			    oldvalue, value);
}

extern "C" int __init apic_bsp_setup(bool upmode)
{
	int id;

	if (upmode) {
		apic_write(APIC_ID, (u32)apic->set_apic_id(boot_cpu_physical_apicid));
		physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
	}

	setup_local_APIC();

	if (x2apic_mode)
		id = (int)apic_read(APIC_LDR);
	else
		id = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));

	enable_IO_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
	irq_remap_enable_fault_handling();
	setup_IO_APIC();
	x86_init.timers.setup_percpu_clockev();
	return id;
}

extern "C" void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
}

extern "C" int __init APIC_init_uniprocessor(void)
{
	if (disable_apic) {
		pr_info("Apic disabled\n");
		return -1;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		pr_info("Apic disabled by BIOS\n");
		return -1;
	}

	if (!smp_found_config)
		disable_ioapic_support();

	default_setup_apic_routing();
	apic_bsp_setup(true);
	return 0;
}

/*
 * Hand the boot CPU back to PC compatibility (virtual wire) for a shutdown
 * or kexec: the 8259 through LINT0 unless the IO-APIC carries it.
 */
extern "C" void disconnect_bsp_APIC(int virt_wire_setup)
{
	/* Delivery mode, pending, polarity, remote IRR, trigger and mask bits. */
	constexpr u32 lvt_mode_bits = APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
				      APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED;
	u32 value;

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);

	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~lvt_mode_bits;
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_EXTINT;
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}

	value = apic_read(APIC_LVT1);
	value &= ~lvt_mode_bits;
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_NMI;
	apic_write(APIC_LVT1, value);
}

/* Old discrete APICs need their arbitration IDs set from the APIC IDs. */
extern "C" void sync_Arb_IDs(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD ||
	    GET_APIC_VERSION(apic_read(APIC_LVR)) >= 0x14)
		return;

	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

/* ---- suspend and resume ---- */

/* The system-core suspend and resume operations (lapic_syscore_ops below). */
extern "C" int lapic_suspend(void)
{
	unsigned long flags;
	int maxlvt;

	if (!apic_pm_state.active)
		return 0;

	maxlvt = lapic_get_maxlvt();

	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);
	if (maxlvt >= 6)
		apic_pm_state.apic_cmci = apic_read(APIC_LVTCMCI);

	local_irq_save(flags);
	disable_local_APIC();
	irq_remapping_disable();
	local_irq_restore(flags);
	return 0;
}

extern "C" void lapic_resume(void)
{
	unsigned long flags;
	int maxlvt;

	if (!apic_pm_state.active)
		return;

	local_irq_save(flags);

	/* Their own resume paths unmask them again. */
	mask_ioapic_entries();
	legacy_pic->mask_all();

	if (x2apic_mode) {
		__x2apic_enable();
	} else if (boot_cpu_data.x86 >= 6) {
		/* The firmware may have moved or disabled the APIC across the sleep. */
		u64 base;

		base = apic_rdmsr(MSR_IA32_APICBASE);
		base = (base & 0xfffULL) | mp_lapic_addr | MSR_IA32_APICBASE_ENABLE;
		apic_wrmsr(MSR_IA32_APICBASE, base);
	}

	maxlvt = lapic_get_maxlvt();
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 6)
		apic_write(APIC_LVTCMCI, apic_pm_state.apic_cmci);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	irq_remapping_reenable(x2apic_mode);
	local_irq_restore(flags);
}

#ifndef __VARNO_HOST_TEST
/*
 * Registered early (core level): the resume runs before the IO-APIC's and
 * the legacy PIC's, which unmask what lapic_resume masked.
 */
static struct syscore_ops lapic_syscore_ops = {
	.suspend = lapic_suspend,
	.resume = lapic_resume,
};

static int __init init_lapic_sysfs(void)
{
	if (boot_cpu_has(X86_FEATURE_APIC))
		register_syscore_ops(&lapic_syscore_ops);
	return 0;
}
core_initcall(init_lapic_sysfs);
#endif

/* ---- the spurious and error vectors ---- */

static void __smp_spurious_interrupt(u8 vector)
{
	u32 v;

	/* A real, vectored interrupt that lost its source still needs its EOI. */
	v = apic_read(APIC_ISR + ((vector & ~0x1fU) >> 1));
	if (v & (1U << (vector & 0x1f)))
		ack_APIC_irq();

	inc_irq_stat(irq_spurious_count);
	pr_info("spurious APIC interrupt through vector %02x on CPU#%d, should never happen.\n",
		vector, smp_processor_id());
}

extern "C" void smp_spurious_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	__smp_spurious_interrupt((u8)~regs->orig_ax);
	irq_exit();
}

extern "C" void smp_trace_spurious_interrupt(struct pt_regs *regs)
{
	const u8 vector = (u8)~regs->orig_ax;

	irq_enter();
	exit_idle();
	trace_spurious_apic_entry(vector);
	__smp_spurious_interrupt(vector);
	trace_spurious_apic_exit(vector);
	irq_exit();
}

static void __smp_error_interrupt(void)
{
	static const char *const error_interrupt_reason[8] = {
		"Send CS error",	/* APIC Error Bit 0 */
		"Receive CS error",	/* APIC Error Bit 1 */
		"Send accept error",	/* APIC Error Bit 2 */
		"Receive accept error",	/* APIC Error Bit 3 */
		"Redirectable IPI",	/* APIC Error Bit 4 */
		"Send illegal vector",	/* APIC Error Bit 5 */
		"Received illegal vector", /* APIC Error Bit 6 */
		"Illegal register address", /* APIC Error Bit 7 */
	};
	u32 v;

	if (lapic_get_maxlvt() > 3) /* the write latches the errors into the ESR */
		apic_write(APIC_ESR, 0);
	v = apic_read(APIC_ESR);
	ack_APIC_irq();
	atomic_inc(&irq_err_count);

	if (apic_verbosity < APIC_DEBUG)
		return;
	printk(KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	for (int i = 0; v; i++, v >>= 1) {
		if (v & 1)
			pr_cont(" : %s", error_interrupt_reason[i]);
	}
	pr_cont("\n");
}

extern "C" void smp_error_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	__smp_error_interrupt();
	irq_exit();
}

extern "C" void smp_trace_error_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	trace_error_apic_entry(ERROR_APIC_VECTOR);
	__smp_error_interrupt();
	trace_error_apic_exit(ERROR_APIC_VECTOR);
	irq_exit();
}

/* ---- resources and boot options ---- */

static constinit struct resource lapic_resource = {
	.name = "Local APIC",
	.flags = IORES_F_MEM | IORES_F_BUSY,
};

extern "C" int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;

	lapic_resource.start = apic_phys;
	lapic_resource.end = lapic_resource.start + APIC_REGISTER_PAGE - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

extern "C" int __init setup_disableapic(char *arg)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", setup_disableapic);

/* Same as disableapic, for compatibility. */
extern "C" int __init setup_nolapic(char *arg)
{
	return setup_disableapic(arg);
}
early_param("nolapic", setup_nolapic);

extern "C" int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

extern "C" int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		skip_ioapic_setup = 0;
		return 0;
	}

	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

extern "C" int __init apic_set_disabled_cpu_apicid(char *arg)
{
	int id;

	if (!arg || kstrtoint(arg, 0, &id))
		return -EINVAL;
	disabled_cpu_apicid = (unsigned int)id;
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

extern "C" int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (!strncmp("all", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_ALL;
	} else if (!strncmp("none", arg, 4)) {
		apic_extnmi = APIC_EXTNMI_NONE;
	} else if (!strncmp("bsp", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_BSP;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);
