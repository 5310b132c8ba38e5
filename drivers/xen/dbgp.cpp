/*
 * The hypervisor may drive the debug port of a USB host controller; the
 * initial domain tells it around each reset of that controller.
 */
#include <varno/xen/dbgp.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/export.h>
#include <varno/pci.h>

constexpr int PHYSDEVOP_DBGP_RESET = 29;
constexpr u8 PHYSDEVOP_DBGP_RESET_PREPARE = 1;
constexpr u8 PHYSDEVOP_DBGP_RESET_DONE = 2;
constexpr u8 PHYSDEVOP_DBGP_BUS_UNKNOWN = 0;
constexpr u8 PHYSDEVOP_DBGP_BUS_PCI = 1;

struct physdev_dbgp_op {
	u8 op;
	u8 bus;
	union {
		struct physdev_pci_device pci;
	} u;
};
static_assert(sizeof(struct physdev_dbgp_op) == 6);

static int xen_dbgp_op(struct device *controller, u8 op)
{
	if (!xen_initial_domain())
		return 0;

	struct physdev_dbgp_op dbgp = {};
	dbgp.op = op;
	if (dev_is_pci(controller)) {
		const struct pci_dev *pdev = to_pci_dev(controller);
		dbgp.bus = PHYSDEVOP_DBGP_BUS_PCI;
		dbgp.u.pci.seg = (u16)pci_domain_nr(pdev->bus);
		dbgp.u.pci.bus = pdev->bus->number;
		dbgp.u.pci.devfn = (u8)pdev->devfn;
	} else {
		dbgp.bus = PHYSDEVOP_DBGP_BUS_UNKNOWN;
	}
	return (int)xen_physdev(PHYSDEVOP_DBGP_RESET, &dbgp);
}

extern "C" int xen_dbgp_reset_prep(struct device *controller)
{
	return xen_dbgp_op(controller, PHYSDEVOP_DBGP_RESET_PREPARE);
}
EXPORT_SYMBOL_GPL(xen_dbgp_reset_prep);

extern "C" int xen_dbgp_external_startup(struct device *controller)
{
	return xen_dbgp_op(controller, PHYSDEVOP_DBGP_RESET_DONE);
}
EXPORT_SYMBOL_GPL(xen_dbgp_external_startup);
