/*
 * Start-up of a paravirtualised guest: Xen enters with a start-info page
 * instead of firmware and a boot loader, and this turns it into what the
 * generic x86-64 start expects.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/console.h>
#include <varno/init.h>
#include <varno/printk.h>
#include "mmu.h"
#include "xen-ops.h"

#include <asm/bootparam.h>
#include <asm/reboot.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pci_x86.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/x86_init.h>
#include <varno/acpi_tables_standin.h>
#include <varno/irqflags.h>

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
 * Reached from startup_xen with the start-info page in xen_start_info, on
 * the boot vCPU alone; what it installs the rest of the boot reaches
 * through the operation tables and hooks.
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

	xen_setup_machphys_mapping();
	/* FIXME: pv_init_ops.patch with the paravirtual MMU. */
	pv_info.kernel_rpl = 0;
	pv_info.shared_kernel_pmd = 0;
	/* Xen's flat 64-bit user code selector. */
	pv_info.extra_user_64bit_cs = 0xe033;
	pv_info.name = "Xen";
	/*
	 * FIXME: xen_cpu_ops and get_nmi_reason, the memory-map and arch
	 * set-up hooks, the GDT, IRQ operations, CPUID
	 * masks, APIC and SMP come with their subsystems.
	 */
	x86_init.oem.banner = xen_banner;
	xen_init_time_ops();
	xen_init_mmu_ops();

	/* Xen refuses global kernel mappings and high-memory page tables. */
	__supported_pte_mask &= ~_PAGE_GLOBAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	x86_configure_nx();

	xen_build_dynamic_phys_to_machine();

	if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
		pv_mmu_ops.ptep_modify_prot_start = xen_ptep_modify_prot_start;
		pv_mmu_ops.ptep_modify_prot_commit = xen_ptep_modify_prot_commit;
	}

	machine_ops = xen_machine_ops;

	/* ACPI NUMA information is not used under Xen. */
	acpi_numa = -1;
	per_cpu(xen_vcpu, 0) = &HYPERVISOR_shared_info->vcpu_info[0];

	local_irq_disable();
	early_boot_irqs_disabled = true;

	xen_raw_console_write("mapping kernel into physical memory\n");
	/* FIXME: xen_setup_kernel_pagetable, xen_reserve_special_pages and xen_reserve_top. */
	pv_info.kernel_rpl = 0;

	if (!xen_pvh_domain()) {
		struct physdev_set_iopl set_iopl = { .iopl = 1 };
		long rc = xen_physdev(PHYSDEVOP_set_iopl, &set_iopl);
		if (rc != 0)
			xen_raw_printk("physdev_op failed %d\n", (int)rc);
	}

	xen_fill_boot_params(xen_start_info, &boot_params);
	/* No BIOS to ask for PCI configuration access. */
	pci_probe &= ~PCI_PROBE_BIOS;

	xen_raw_console_write("about to get started...\n");
	per_cpu(xen_vcpu_id, 0) = 0;
	xen_setup_runstate_info(0);
	/* FIXME: xen_efi_init with EFI. */

	x86_64_start_reservations(reinterpret_cast<char *>(__pa(&boot_params)));
}
