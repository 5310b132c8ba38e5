/*
 * x86 restart, halt and power-off: the machine_ops table, the orderly
 * shutdown of the interrupt controllers, the emergency loop over the PC's
 * reset mechanisms and the NMI shoot-down of the other processors.
 */
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mc146818rtc.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/reboot.h>
#include <asm/smp.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

extern "C" {
constinit int reboot_emergency;
constinit bool port_cf9_safe = false;
void (*pm_power_off)(void) = nullptr;
}

/* ---- Firmware reset services not built yet ---- */

/* STAND-IN: there are no EFI runtime services yet, so EFI cannot reset. */
extern "C" __weak void efi_reboot(enum reboot_mode mode, const char *data) {}
/* STAND-IN: without EFI no capsule update can be pending. */
extern "C" __weak bool efi_capsule_pending(int *reset_type) { return false; }
/* STAND-IN: without EFI the ACPI hardware-reduced reset quirk cannot be chosen. */
extern "C" __weak bool efi_reboot_required(void) { return false; }

/* Boards of this platform need no fix-up before the keyboard controller's reset. */
extern "C" void mach_reboot_fixups(void) {}

/* ---- Orderly shutdown ---- */

extern "C" void native_machine_shutdown(void)
{
	/* The IO-APICs go first: they may still route to the local APIC. */
	disable_IO_APIC();
	local_irq_disable();
	stop_other_cpus();
	lapic_shutdown();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

extern "C" void native_machine_restart(char *cmd)
{
	pr_notice("machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	/* An orderly restart: the processors were stopped above, VMX needs no forced exit. */
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

extern "C" void native_machine_halt(void)
{
	machine_shutdown();
	stop_this_cpu(nullptr);
}

extern "C" void native_machine_power_off(void)
{
	/* Without a platform operation the caller gets control back: nothing is stopped. */
	if (!pm_power_off)
		return;
	if (!reboot_force)
		machine_shutdown();
	pm_power_off();
}

/* ---- The emergency loop ---- */

#define KBD_STATUS_PORT 0x64
#define KBD_STATUS_IBF  0x02 /* input buffer full: the controller is busy */
#define KBD_CMD_RESET   0xfe /* pulse the reset line */
#define PCI_RESET_PORT  0xcf9
#define CF9_HARD_RESET  0x02
#define CF9_WARM_CODE   0x06
#define CF9_COLD_CODE   0x0e

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(KBD_STATUS_PORT) & KBD_STATUS_IBF) == 0)
			break;
		udelay(2);
	}
}

static void vmxoff_nmi(int cpu, struct pt_regs *regs)
{
	if (reboot_cpu_vmx_enabled())
		reboot_cpu_vmxoff();
}

/* A processor left in VMX operation ignores INIT, so a reset could hang it. */
static void emergency_vmx_disable_all(void)
{
	local_irq_disable();
	if (reboot_cpu_vmx_enabled()) {
		reboot_cpu_vmxoff();
		nmi_shootdown_cpus(vmxoff_nmi);
	}
}

extern "C" void native_machine_emergency_restart(void)
{
	const enum reboot_type configured = reboot_type;
	enum reboot_type type = configured;
	bool acpi_retried = false;

	if (reboot_emergency)
		emergency_vmx_disable_all();

	reboot_write_warm_flag(reboot_mode == REBOOT_WARM ? 0x1234 : 0);

	if (efi_capsule_pending(nullptr)) {
		pr_info("EFI capsule is pending, forcing EFI reboot.\n");
		type = BOOT_EFI;
	}

	for (;;) {
		switch (type) {
		case BOOT_ACPI:
			acpi_reboot();
			type = BOOT_KBD;
			break;

		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(KBD_CMD_RESET, KBD_STATUS_PORT);
				udelay(50);
			}
			if (configured == BOOT_ACPI && !acpi_retried) {
				acpi_retried = true;
				type = BOOT_ACPI;
			} else {
				type = BOOT_EFI;
			}
			break;

		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			type = BOOT_BIOS;
			break;

		case BOOT_BIOS:
			machine_real_restart(MRR_BIOS);
			/* Does not come back; should it, the triple fault is the last resort. */
			type = BOOT_TRIPLE;
			break;

		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 code = reboot_mode == REBOOT_WARM ? CF9_WARM_CODE : CF9_COLD_CODE;
				u8 cf9 = inb(PCI_RESET_PORT) & ~code;

				outb(cf9 | CF9_HARD_RESET, PCI_RESET_PORT);
				udelay(50);
				outb(cf9 | code, PCI_RESET_PORT);
				udelay(50);
			}
			type = BOOT_TRIPLE;
			break;

		case BOOT_TRIPLE:
			reboot_triple_fault();
			type = BOOT_KBD;
			break;

		default:
			/* An unknown method letter: nothing to try, nothing to move on to. */
			cpu_relax();
			break;
		}
	}
}

/* ---- BIOS restart ---- */

extern "C" void machine_real_restart(unsigned int type)
{
	unsigned long flags;

	local_irq_disable();
	spin_lock_irqsave(&rtc_lock, flags);
	/* CMOS shutdown status 0: the BIOS performs a normal power-on start. */
	rtc_cmos_write(0x00, 0x8f);
	spin_unlock_irqrestore(&rtc_lock, flags);
	reboot_real_mode_jump(type);
	/* Too early for the trampoline: a triple fault resets too. */
	reboot_triple_fault();
}

/* ---- The operations table ---- */

extern "C" {
constinit struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};
}

extern "C" void machine_restart(char *cmd) { machine_ops.restart(cmd); }
extern "C" void machine_halt(void) { machine_ops.halt(); }
extern "C" void machine_power_off(void) { machine_ops.power_off(); }
extern "C" void machine_shutdown(void) { machine_ops.shutdown(); }
extern "C" void machine_crash_shutdown(struct pt_regs *regs) { machine_ops.crash_shutdown(regs); }

extern "C" void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
}

/* ---- NMI shoot-down ---- */

static constinit int crashing_cpu = -1;
static constinit nmi_shootdown_cb shootdown_callback;
static constinit atomic_t waiting_for_crash_ipi = ATOMIC_INIT(0);
static constinit int crash_ipi_issued;
static constinit bool crash_nmi_registered;

static int crash_nmi_callback(unsigned int type, struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();

	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();
	shootdown_callback(cpu, regs);
	atomic_dec(&waiting_for_crash_ipi);
	native_halt();
	for (;;)
		cpu_relax();
	return NMI_HANDLED;
}

extern "C" void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	local_irq_disable();
	crashing_cpu = raw_smp_processor_id();
	shootdown_callback = callback;
	atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);

	/*
	 * The action stays registered: the stopped processors never come back.
	 * A second shoot-down (a crash, then the restart that leaves VMX) finds
	 * it there; adding its list node again would make the node its own
	 * successor, and every later NMI would walk the list for ever.
	 */
	if (!crash_nmi_registered) {
		if (register_nmi_handler(NMI_LOCAL, crash_nmi_callback, NMI_FLAG_FIRST, "crash"))
			return;
		crash_nmi_registered = true;
	}

	smp_wmb();
	apic->send_IPI_allbutself(NMI_VECTOR);
	WRITE_ONCE(crash_ipi_issued, 1);

	for (int msecs = 1000; atomic_read(&waiting_for_crash_ipi) > 0 && msecs; msecs--)
		mdelay(1);
}

extern "C" void run_crash_ipi_callback(struct pt_regs *regs)
{
	if (READ_ONCE(crash_ipi_issued))
		crash_nmi_callback(0, regs);
}

extern "C" void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}
}

/* ---- Firmware quirks ---- */

/* The method a board needs; said only when it changes the configured one. */
static int __init set_reboot_method(const struct dmi_system_id *d, enum reboot_type type,
				    const char *method, const char *noun)
{
	if (reboot_type != type) {
		reboot_type = type;
		pr_info("%s series board detected. Selecting %s-method for %s.\n", d->ident, method, noun);
	}
	return 0;
}

static int __init set_acpi_reboot(const struct dmi_system_id *d)
{
	return set_reboot_method(d, BOOT_ACPI, "ACPI", "reboots");
}

static int __init set_bios_reboot(const struct dmi_system_id *d)
{
	return set_reboot_method(d, BOOT_BIOS, "BIOS", "reboots");
}

static int __init set_pci_reboot(const struct dmi_system_id *d)
{
	return set_reboot_method(d, BOOT_CF9_FORCE, "PCI", "reboots");
}

static int __init set_kbd_reboot(const struct dmi_system_id *d)
{
	return set_reboot_method(d, BOOT_KBD, "KBD", "reboot");
}

/* Machines on which the default restart method fails; every matching row applies. */
static const struct dmi_system_id reboot_dmi_table[] __initconst = {
	{ .callback = set_kbd_reboot,
	  .ident = "Acer Aspire One A110",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "AOA110") } },
	{ .callback = set_pci_reboot,
	  .ident = "Apple MacBook5",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Apple Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "MacBook5") } },
	{ .callback = set_pci_reboot,
	  .ident = "Apple MacBookPro5",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Apple Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "MacBookPro5") } },
	{ .callback = set_pci_reboot,
	  .ident = "Apple Macmini3,1",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Apple Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Macmini3,1") } },
	{ .callback = set_pci_reboot,
	  .ident = "Apple iMac9,1",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Apple Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "iMac9,1") } },
	{ .callback = set_pci_reboot,
	  .ident = "Apple iMac10,1",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Apple Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "iMac10,1") } },
	{ .callback = set_pci_reboot,
	  .ident = "ASRock Q1900DC-ITX",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASRock"), DMI_MATCH(DMI_BOARD_NAME, "Q1900DC-ITX") } },
	{ .callback = set_bios_reboot,
	  .ident = "ASUS P4S800",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "P4S800") } },
	{ .callback = set_acpi_reboot,
	  .ident = "ASUS EeeBook X205TA",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK COMPUTER INC."), DMI_MATCH(DMI_PRODUCT_NAME, "X205TA") } },
	{ .callback = set_acpi_reboot,
	  .ident = "ASUS EeeBook X205TAW",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK COMPUTER INC."), DMI_MATCH(DMI_PRODUCT_NAME, "X205TAW") } },
	{ .callback = set_pci_reboot,
	  .ident = "Certec BPC600",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Certec"), DMI_MATCH(DMI_PRODUCT_NAME, "BPC600") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell DXP061",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Dell DXP061") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell E520",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Dell DM061") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell Latitude E5410",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Latitude E5410") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell Latitude E5420",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Latitude E5420") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell Latitude E6320",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Latitude E6320") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell Latitude E6420",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Latitude E6420") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 330",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 330"), DMI_MATCH(DMI_BOARD_NAME, "0KP561") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 360",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 360"), DMI_MATCH(DMI_BOARD_NAME, "0T656F") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 745",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 745") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 745",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 745"), DMI_MATCH(DMI_BOARD_NAME, "0MM599") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 745",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 745"), DMI_MATCH(DMI_BOARD_NAME, "0KW626") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell OptiPlex 760",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 760"), DMI_MATCH(DMI_BOARD_NAME, "0G919G") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell OptiPlex 990",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 990") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell PowerEdge 300",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge 300/") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell PowerEdge 1300",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge 1300/") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell PowerEdge 2400",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge 2400") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell PowerEdge C6100",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell"), DMI_MATCH(DMI_PRODUCT_NAME, "C6100") } },
	{ .callback = set_pci_reboot,
	  .ident = "Dell Precision M6600",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision M6600") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell Precision T5400",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision WorkStation T5400") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell Precision T7400",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision WorkStation T7400") } },
	{ .callback = set_bios_reboot,
	  .ident = "Dell XPS710",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Dell XPS710") } },
	{ .callback = set_acpi_reboot,
	  .ident = "Dell OptiPlex 7450 AIO",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 7450 AIO") } },
	{ .callback = set_bios_reboot,
	  .ident = "HP Compaq Laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq") } },
	{ .callback = set_bios_reboot,
	  .ident = "Sony VGN-Z540N",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "VGN-Z540N") } },
	{}
};

extern "C" int __init reboot_init(void)
{
	/* Any "reboot=" option, even one that only sets the mode, leaves the choice to the user. */
	if (!reboot_default)
		return 0;
	if (!dmi_check_system(reboot_dmi_table) && efi_reboot_required())
		reboot_type = BOOT_EFI;
	return 0;
}
core_initcall(reboot_init);
