/*
 * The hot-swap control/status register of a CompactPCI board (capability
 * 0x06): insertion and extraction bits, the blue "may be removed" LED,
 * and configuring and removing the board's functions.
 */
#include "cpci_hotplug.h"
#include <varno/errno.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>

extern int cpci_debug;

#define cpci_dbg(fmt, ...)                                                \
	do {                                                              \
		if (cpci_debug)                                           \
			pr_debug("%s: " fmt, "cpci_hotplug", ##__VA_ARGS__); \
	} while (0)

namespace {

constexpr int PCI_CAP_ID_CHSWP = 0x06;
constexpr u16 HS_CSR_INS = 0x0080, HS_CSR_EXT = 0x0040, HS_CSR_LOO = 0x0008;

/* The register's offset on the slot's function 0, 0 without the capability. */
int hs_csr_pos(struct slot *slot)
{
	int cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);
	return cap ? cap + 2 : 0;
}

bool read_csr(struct slot *slot, int pos, u16 *v)
{
	return pci_bus_read_config_word(slot->bus, slot->devfn, pos, v) == 0;
}

bool write_csr(struct slot *slot, int pos, u16 v)
{
	return pci_bus_write_config_word(slot->bus, slot->devfn, pos, v) == 0;
}

const char *slot_name_of(struct slot *slot)
{
	return hotplug_slot_name(slot->hotplug_slot);
}

} // namespace

extern "C" {

u16 cpci_get_hs_csr(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return 0xffff;
	return v;
}

u8 cpci_get_attention_status(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return 0;
	return (v & HS_CSR_LOO) ? 1 : 0;
}

int cpci_set_attention_status(struct slot *slot, int status)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return -ENODEV;
	if (status)
		v |= HS_CSR_LOO;
	else
		v &= ~HS_CSR_LOO;
	if (!write_csr(slot, pos, v))
		return -ENODEV;
	return 0;
}

int cpci_check_and_clear_ins(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return 0;
	/* INS is cleared by writing it back as 1. */
	if ((v & HS_CSR_INS) && write_csr(slot, pos, v))
		return 1;
	return 0;
}

int cpci_check_ext(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return 0;
	return (v & HS_CSR_EXT) ? 1 : 0;
}

int cpci_clear_ext(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return -ENODEV;
	if ((v & HS_CSR_EXT) && !write_csr(slot, pos, v))
		return -ENODEV;
	return 0;
}

int cpci_led_on(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return -ENODEV;
	if (!(v & HS_CSR_LOO) && !write_csr(slot, pos, v | HS_CSR_LOO)) {
		pr_err("%s: %s: Could not set LOO for slot %s\n", "cpci_hotplug", __func__, slot_name_of(slot));
		return -ENODEV;
	}
	return 0;
}

int cpci_led_off(struct slot *slot)
{
	int pos = hs_csr_pos(slot);
	u16 v;
	if (!pos || !read_csr(slot, pos, &v))
		return -ENODEV;
	if ((v & HS_CSR_LOO) && !write_csr(slot, pos, v & ~HS_CSR_LOO)) {
		pr_err("%s: %s: Could not clear LOO for slot %s\n", "cpci_hotplug", __func__, slot_name_of(slot));
		return -ENODEV;
	}
	return 0;
}

int cpci_configure_slot(struct slot *slot)
{
	int ret = 0;
	cpci_dbg("%s - enter\n", __func__);
	pci_lock_rescan_remove();
	if (!slot->dev) {
		cpci_dbg("%s: pci_dev null, finding %02x:%02x:%x\n", __func__, slot->bus->number, PCI_SLOT(slot->devfn),
			 PCI_FUNC(slot->devfn));
		slot->dev = pci_get_slot(slot->bus, slot->devfn);
	}
	if (!slot->dev) {
		cpci_dbg("%s: pci_dev still null\n", __func__);
		int n = pci_scan_slot(slot->bus, static_cast<int>(slot->devfn));
		cpci_dbg("%s: pci_scan_slot returned %d\n", __func__, n);
		slot->dev = pci_get_slot(slot->bus, slot->devfn);
		if (!slot->dev) {
			pr_err("%s: Could not find PCI device for slot %02x\n", "cpci_hotplug", slot->number);
			ret = -ENODEV;
			goto out;
		}
	}
	{
		struct pci_bus *parent = slot->dev->bus;
		struct pci_dev *dev;
		list_for_each_entry(dev, &parent->devices, bus_list) {
			if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
				continue;
			if (pci_is_bridge(dev))
				pci_hp_add_bridge(dev);
		}
		if (parent->self)
			pci_assign_unassigned_bridge_resources(parent->self);
		pci_bus_add_devices(parent);
	}
out:
	pci_unlock_rescan_remove();
	cpci_dbg("%s - exit\n", __func__);
	return ret;
}

int cpci_unconfigure_slot(struct slot *slot)
{
	if (!slot->dev) {
		pr_err("%s: No device for slot %02x\n\n", "cpci_hotplug", slot->number);
		return -ENODEV;
	}
	pci_lock_rescan_remove();
	struct pci_dev *dev, *temp;
	list_for_each_entry_safe(dev, temp, &slot->bus->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
			continue;
		pci_dev_get(dev);
		pci_stop_and_remove_bus_device(dev);
		pci_dev_put(dev);
	}
	pci_dev_put(slot->dev);
	slot->dev = nullptr;
	pci_unlock_rescan_remove();
	return 0;
}

} // extern "C"
