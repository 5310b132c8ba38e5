/*
 * Microcode loader core: the early entry points that pick the vendor half,
 * the built-in firmware look-up and the hand-over out of the initial RAM
 * disk. The late driver (character device, sysfs, hotplug) is driver.cpp.
 */
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode.h>
#include <asm/processor.h>
#include <asm/cmdline.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
/* Off until the boot processor's early check has passed. */
bool dis_ucode_ldr = true;
struct ucode_cpu_info ucode_cpu_info[MAX_UCODE_CPUS];
const struct microcode_ops *microcode_ops;

/* This system carries no built-in firmware: the table is empty. */
extern const struct builtin_fw __start_builtin_fw[] __attribute__((weak));
extern const struct builtin_fw __end_builtin_fw[] __attribute__((weak));
}

namespace {

enum class ucode_vendor { unknown, intel, amd };

struct vendor_check {
	ucode_vendor vendor;
	unsigned int family;
	u32 ecx1;
};

bool vendor_is(u32 ebx, u32 ecx, u32 edx, const char (&name)[13])
{
	char id[12];
	memcpy(id, &ebx, 4);
	memcpy(id + 4, &edx, 4);
	memcpy(id + 8, &ecx, 4);
	return !memcmp(id, name, 12);
}

/* The early half cannot use the processor record: it is not filled yet. */
vendor_check check_loader_vendor()
{
	u32 eax, ebx, ecx, edx;
	vendor_check vc{ucode_vendor::unknown, 0, 0};

	microcode_cpuid(0, &eax, &ebx, &ecx, &edx);
	if (vendor_is(ebx, ecx, edx, "GenuineIntel"))
		vc.vendor = ucode_vendor::intel;
	else if (vendor_is(ebx, ecx, edx, "AuthenticAMD"))
		vc.vendor = ucode_vendor::amd;
	else
		return vc;

	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	vc.family = ucode_sig_family(eax);
	vc.ecx1 = ecx;

	if (vc.vendor == ucode_vendor::intel && vc.family > 5)
		return vc;
	if (vc.vendor == ucode_vendor::amd && vc.family > 15)
		return vc;
	vc.vendor = ucode_vendor::unknown;
	return vc;
}

} // namespace

extern "C" bool get_builtin_firmware(struct cpio_data *cd, const char *name)
{
	if (!__start_builtin_fw || !__end_builtin_fw)
		return false;
	for (const struct builtin_fw *b = __start_builtin_fw; b != __end_builtin_fw; b++) {
		if (!strcmp(name, b->name)) {
			cd->size = b->size;
			cd->data = b->data;
			return true;
		}
	}
	return false;
}

extern "C" void __init load_ucode_bsp(void)
{
	vendor_check vc = check_loader_vendor();
	if (vc.vendor == ucode_vendor::unknown)
		return;

	/* Under a hypervisor the host owns the microcode: stay off. */
	if (!(vc.ecx1 & CPUID_HYPERVISOR_BIT)) {
		const char *cmdline = microcode_boot_cmdline();
		if (!cmdline || !cmdline_find_option_bool(cmdline, "dis_ucode_ldr"))
			dis_ucode_ldr = false;
	}
	if (dis_ucode_ldr)
		return;

	if (vc.vendor == ucode_vendor::intel)
		load_ucode_intel_bsp();
	else
		load_ucode_amd_bsp(vc.family);
}

extern "C" void load_ucode_ap(void)
{
	if (dis_ucode_ldr)
		return;
	vendor_check vc = check_loader_vendor();
	if (vc.vendor == ucode_vendor::intel)
		load_ucode_intel_ap();
	else if (vc.vendor == ucode_vendor::amd)
		load_ucode_amd_ap();
}

extern "C" void reload_early_microcode(void)
{
	vendor_check vc = check_loader_vendor();
	if (vc.vendor == ucode_vendor::intel)
		reload_ucode_intel();
	else if (vc.vendor == ucode_vendor::amd)
		reload_ucode_amd();
}

/* By then the boot processor is identified: its record says which half to ask. */
extern "C" int save_microcode_in_initrd(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 >= 6)
		return save_microcode_in_initrd_intel();
	if (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0x10)
		return save_microcode_in_initrd_amd();
	return -EINVAL;
}
fs_initcall(save_microcode_in_initrd);
