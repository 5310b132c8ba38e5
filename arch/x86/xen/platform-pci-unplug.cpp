/*
 * Whether an HVM guest uses paravirtual devices: only once the emulated
 * ones they would duplicate were unplugged (or unplugging is unnecessary).
 * FIXME: the unplug itself and "xen_emul_unplug" come with HVM guest
 * support; until then xen_platform_pci_unplug stays 0 and an HVM guest
 * uses its emulated devices.
 */
#include <varno/xen/xen.h>
#include <varno/export.h>

constexpr int XEN_UNPLUG_ALL = 7;
constexpr int XEN_UNPLUG_UNNECESSARY = 0x10000;
constexpr int XEN_UNPLUG_NEVER = 0x20000;

extern "C" {
int xen_platform_pci_unplug;
}
EXPORT_SYMBOL_GPL(xen_platform_pci_unplug);

extern "C" bool xen_has_pv_devices(void)
{
	if (!xen_domain())
		return false;
	if (xen_pv_domain())
		return true;
	if (!xen_platform_pci_unplug || (xen_platform_pci_unplug & XEN_UNPLUG_NEVER))
		return false;
	return (xen_platform_pci_unplug & (XEN_UNPLUG_ALL | XEN_UNPLUG_UNNECESSARY)) != 0;
}
EXPORT_SYMBOL_GPL(xen_has_pv_devices);
