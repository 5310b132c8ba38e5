/*
 * Start-up of a paravirtualised guest: Xen enters with a start-info page
 * instead of firmware and a boot loader, and this turns it into what the
 * generic x86-64 start expects.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/console.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <asm/bootparam.h>
#include <asm/page.h>

extern "C" void x86_64_start_reservations(char *real_mode_data);

/* Boot loader type 9 (Xen), version 0. */
constexpr u8 XEN_LOADER_TYPE = 0x90;

extern "C" void xen_fill_boot_params(const struct start_info *si, struct boot_params *bp)
{
	unsigned long initrd_start = 0;
	if (si->mod_start) {
		if (si->flags & SIF_MOD_START_PFN)
			initrd_start = si->mod_start << PAGE_SHIFT;
		else
			initrd_start = __pa(si->mod_start);
	}

	bp->hdr.type_of_loader = XEN_LOADER_TYPE;
	bp->hdr.ramdisk_image = (u32)initrd_start;
	bp->hdr.ramdisk_size = (u32)si->mod_len;
	bp->hdr.cmd_line_ptr = (u32)__pa(si->cmd_line);
	bp->hdr.hardware_subarch = X86_SUBARCH_XEN;

	if (!(si->flags & SIF_INITDOMAIN)) {
		/* An unprivileged guest's consoles, in the order it prefers them. */
		add_preferred_console(const_cast<char *>("xenboot"), 0, nullptr);
		add_preferred_console(const_cast<char *>("tty"), 0, nullptr);
		add_preferred_console(const_cast<char *>("hvc"), 0, nullptr);
		/* FIXME: x86_init.pci.arch_init = pci_xen_init with PCI under Xen. */
	}
	/* FIXME: the initial domain's firmware hand-over (video, keyboard flags, ACPI sleep, EDD). */
}

/*
 * Reached from the PV entry with the start-info page in xen_start_info.
 * FIXME: the entry startup_xen and the image's ELF notes come with the
 * paravirtual MMU, which every step marked below needs.
 */
extern "C" void __init xen_start_kernel(void)
{
	if (!xen_start_info)
		return;

	xen_domain_type = XEN_PV_DOMAIN;
	xen_setup_features();
	if (xen_feature(XENFEAT_auto_translated_physmap) && xen_feature(XENFEAT_hvm_callback_vector)) {
		xen_have_vector_callback = 1;
		/* FIXME: xen_pvh_early_cpu_init(0, 0) and xen_pvh_set_cr_flags(0) with PVH guests. */
	}

	/*
	 * FIXME: the machine-to-physical mapping, the processor, interrupt,
	 * time and MMU operations, the dynamic physical-to-machine map, the
	 * GDT, APIC and CPUID set-up, machine_ops, SMP and CPU hotplug come
	 * with their subsystems.
	 */
	per_cpu(xen_vcpu, 0) = &HYPERVISOR_shared_info->vcpu_info[0];

	xen_raw_console_write("mapping kernel into physical memory\n");
	/* FIXME: xen_setup_kernel_pagetable, xen_reserve_special_pages and xen_reserve_top. */

	xen_fill_boot_params(xen_start_info, &boot_params);

	xen_raw_console_write("about to get started...\n");
	per_cpu(xen_vcpu_id, 0) = 0;
	/* FIXME: xen_setup_runstate_info(0) with time under Xen. */

	x86_64_start_reservations(reinterpret_cast<char *>(__pa(&boot_params)));
}
