/*
 * An initial domain on an EFI machine: Xen booted from the firmware and
 * keeps it. The kernel gets an EFI system table of its own, filled from
 * what Xen tells of the firmware (its configuration tables, vendor and
 * revisions), and run-time services that go through Xen.
 */
#include <varno/efi.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/xen.h>
#include <varno/xen/xen-efi.h>
#include <asm/bootparam.h>
#include <asm/page.h>

extern "C" {

efi_system_table_t efi_systab_xen = {
	.hdr = {
		.signature = EFI_SYSTEM_TABLE_SIGNATURE,
		.revision = 0,	/* Xen's answer below */
		.headersize = 0,
		.crc32 = 0,
		.reserved = 0,
	},
	.fw_vendor = EFI_INVALID_TABLE_ADDR,
	.fw_revision = 0,
	.con_in_handle = EFI_INVALID_TABLE_ADDR,
	.con_in = EFI_INVALID_TABLE_ADDR,
	.con_out_handle = EFI_INVALID_TABLE_ADDR,
	.con_out = EFI_INVALID_TABLE_ADDR,
	.stderr_handle = EFI_INVALID_TABLE_ADDR,
	.stderr = EFI_INVALID_TABLE_ADDR,
	.runtime = EFI_INVALID_TABLE_ADDR,	/* the services go through Xen */
	.boottime = EFI_INVALID_TABLE_ADDR,
	.nr_tables = 0,
	.tables = EFI_INVALID_TABLE_ADDR,
};

struct efi efi_xen = {
	.systab = nullptr,
	.runtime_version = 0,
	.mps = EFI_INVALID_TABLE_ADDR,
	.acpi = EFI_INVALID_TABLE_ADDR,
	.acpi20 = EFI_INVALID_TABLE_ADDR,
	.smbios = EFI_INVALID_TABLE_ADDR,
	.smbios3 = EFI_INVALID_TABLE_ADDR,
	.sal_systab = EFI_INVALID_TABLE_ADDR,
	.boot_info = EFI_INVALID_TABLE_ADDR,
	.hcdp = EFI_INVALID_TABLE_ADDR,
	.uga = EFI_INVALID_TABLE_ADDR,
	.uv_systab = EFI_INVALID_TABLE_ADDR,
	.fw_vendor = EFI_INVALID_TABLE_ADDR,
	.runtime = EFI_INVALID_TABLE_ADDR,
	.config_table = EFI_INVALID_TABLE_ADDR,
	.get_time = xen_efi_get_time,
	.set_time = xen_efi_set_time,
	.get_wakeup_time = xen_efi_get_wakeup_time,
	.set_wakeup_time = xen_efi_set_wakeup_time,
	.get_variable = xen_efi_get_variable,
	.get_next_variable = xen_efi_get_next_variable,
	.set_variable = xen_efi_set_variable,
	.query_variable_info = xen_efi_query_variable_info,
	.update_capsule = xen_efi_update_capsule,
	.query_capsule_caps = xen_efi_query_capsule_caps,
	.get_next_high_mono_count = xen_efi_get_next_high_mono_count,
	.reset_system = nullptr,	/* Xen resets the machine */
	.set_virtual_address_map = nullptr,
	.flags = 0,
};

} // extern "C"

/* The firmware vendor's name, as Xen returns it (100 UTF-16 characters at most). */
static efi_char16_t vendor[100];
static const efi_char16_t vendor_unknown[] = { 'U', 'N', 'K', 'N', 'O', 'W', 'N', 0 };

static struct xenpf_firmware_info *efi_query(struct xen_platform_op *op, u32 index)
{
	auto *info = xen_platform_op_args<struct xenpf_firmware_info>(op, XENPF_firmware_info);
	info->type = XEN_FW_EFI_INFO;
	info->index = index;
	return info;
}

extern "C" efi_system_table_t *__init xen_efi_probe(void)
{
	struct xen_platform_op op;
	struct xenpf_firmware_info *info;

	if (!xen_initial_domain())
		return nullptr;
	info = efi_query(&op, XEN_FW_EFI_CONFIG_TABLE);
	if (HYPERVISOR_platform_op(&op) != 0)
		return nullptr;	/* the machine did not boot through EFI */

	efi_systab_xen.tables = info->u.efi_info.cfg.addr;
	efi_systab_xen.nr_tables = info->u.efi_info.cfg.nent;

	info = efi_query(&op, XEN_FW_EFI_VENDOR);
	info->u.efi_info.vendor.bufsz = sizeof(vendor);
	info->u.efi_info.vendor.name = vendor;
	if (HYPERVISOR_platform_op(&op) == 0) {
		efi_systab_xen.fw_vendor = __pa(vendor);
		efi_systab_xen.fw_revision = info->u.efi_info.vendor.revision;
	} else {
		efi_systab_xen.fw_vendor = __pa(vendor_unknown);
	}

	info = efi_query(&op, XEN_FW_EFI_VERSION);
	if (HYPERVISOR_platform_op(&op) == 0)
		efi_systab_xen.hdr.revision = info->u.efi_info.version;

	info = efi_query(&op, XEN_FW_EFI_RT_VERSION);
	if (HYPERVISOR_platform_op(&op) == 0)
		efi_xen.runtime_version = info->u.efi_info.version;

	return &efi_systab_xen;
}

/*
 * Before the generic start-up: the boot block names the table, as a loader
 * would, and the firmware is marked as reached through Xen.
 */
extern "C" void __init xen_efi_init(void)
{
	efi_system_table_t *systab = xen_efi_probe();
	if (!systab)
		return;

	static const char signature[4] = { 'X', 'e', 'n', 0 };
	memcpy(&boot_params.efi_info.efi_loader_signature, signature, sizeof(signature));
	const unsigned long pa = __pa(systab);
	boot_params.efi_info.efi_systab = (u32)pa;
	boot_params.efi_info.efi_systab_hi = (u32)(pa >> 32);
	efi_xen.systab = systab;
	efi_xen.flags |= (1UL << EFI_BOOT) | (1UL << EFI_PARAVIRT) | (1UL << EFI_64BIT);
	/* FIXME: efi_xen becomes the kernel's efi once the generic EFI layer exists. */
}
