/*
 * The legacy-feature defaults of the platform, chosen by the boot
 * protocol's hardware sub-architecture before start_kernel: a plain PC has
 * its BIOS data areas to protect; paravirtual and embedded platforms have
 * neither a CMOS clock nor a PnP BIOS.
 */
#include <varno/init.h>
#include <asm/bootparam.h>
#include <asm/x86_init.h>

extern "C" void __init x86_early_init_platform_quirks(void)
{
	x86_platform.legacy.rtc = 1;
	x86_platform.legacy.reserve_bios_regions = 0;
	x86_platform.legacy.devices.pnpbios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_PC:
		x86_platform.legacy.reserve_bios_regions = 1;
		break;
	case X86_SUBARCH_LGUEST:
	case X86_SUBARCH_XEN:
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		x86_platform.legacy.devices.pnpbios = 0;
		x86_platform.legacy.rtc = 0;
		break;
	}

	if (x86_platform.set_legacy_features)
		x86_platform.set_legacy_features();
}
