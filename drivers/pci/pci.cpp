/*
 * Services of the PCI core for drivers: capability lists, enabling a
 * device's decoding and bus mastering, saved headers, BAR regions and
 * mappings (plain and managed), and the legacy VGA routing.
 */
#include <varno/pci-aspm.h>
#include "pci.h"
#include <asm/pci_x86.h>
#include <varno/cmdline.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <asm/io.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/aer.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/string.h>

/* A capability list visits at most this many entries, so a list that loops ends. */
#define PCI_FIND_CAP_TTL 48

static int __pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
	u16 ent;
	u8 p = pos;
	pci_bus_read_config_byte(bus, devfn, p, &p);
	while ((*ttl)--) {
		if (p < 0x40)
			break;
		p &= ~3;
		pci_bus_read_config_word(bus, devfn, p, &ent);
		u8 id = ent & 0xff;
		if (id == 0xff)
			break;
		if (id == cap)
			return p;
		p = static_cast<u8>(ent >> 8);
	}
	return 0;
}

static int __pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

static int __pci_bus_find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status;
	pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return 0x14;
	}
	return 0;
}

/* Domain numbers handed out to host bridges that have none of their own: 0, 1, 2 ... */
static constinit atomic_t __domain_nr = ATOMIC_INIT(-1);

extern "C" {

int pci_get_new_domain_nr(void)
{
	return atomic_inc_return(&__domain_nr);
}

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	return __pci_find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), cap);
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	if (pos)
		pos = __pci_find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos), cap);
	return pos;
}

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type;
	pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
	int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
	if (pos)
		pos = __pci_find_next_cap(bus, devfn, static_cast<u8>(pos), cap);
	return pos;
}

/*
 * HyperTransport capabilities of one type: the slave and host types are
 * three bits wide, the others five. One budget covers the whole walk.
 */
static int __pci_find_next_ht_cap(struct pci_dev *dev, int pos, int ht_cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	int mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
	pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos), PCI_CAP_ID_HT, &ttl);
	while (pos) {
		u8 cap;
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			return 0;
		if ((cap & mask) == ht_cap)
			return pos;
		pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT),
					      PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	return __pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	if (pos)
		pos = __pci_find_next_ht_cap(dev, pos, ht_cap);
	return pos;
}

/*
 * Extended capabilities sit at 0x100 and above, each at least 8 bytes: a
 * list longer than (4096 - 256) / 8 entries loops, and a next pointer
 * below 0x100 ends it.
 */
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
	u32 header;
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	int pos = PCI_CFG_SPACE_SIZE;
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (start)
		pos = start;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
		return 0;
	if (header == 0)
		return 0;
	while (ttl-- > 0) {
		if (PCI_EXT_CAP_ID(header) == static_cast<u32>(cap) && pos != start)
			return pos;
		pos = static_cast<int>(PCI_EXT_CAP_NEXT(header));
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	return pci_find_next_ext_capability(dev, 0, cap);
}

unsigned long decode_bar(struct pci_dev *dev, u32 bar)
{
	(void)dev;
	if ((bar & PCI_BASE_ADDRESS_SPACE_IO) == PCI_BASE_ADDRESS_SPACE_IO)
		return (bar & 0x3) | IORESOURCE_IO;
	unsigned long flags = (bar & 0xf) | IORESOURCE_MEM;
	if (bar & PCI_BASE_ADDRESS_MEM_PREFETCH)
		flags |= IORESOURCE_PREFETCH;
	if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
		flags |= IORESOURCE_MEM_64;
	return flags;
}

} // extern "C"

/* Turns on I/O and memory decoding for the selected resources (bit i: resource i). */
extern "C" int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd, old_cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old_cmd = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		const struct resource *r = &dev->resource[i];
		if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		if (r->flags & IORESOURCE_UNSET) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
			return -EINVAL;
		}
		/* Outside the resource tree the address may be another device's: it is not decoded. */
		if (!r->parent) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
			return -EINVAL;
		}
		if (r->flags & IORESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old_cmd) {
		dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

/* Memory windows of a bridge closed: base above limit in both. */
extern "C" void pci_disable_bridge_window(struct pci_dev *dev)
{
	dev_info(&dev->dev, "disabling bridge mem windows\n");
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

extern "C" int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	int err = pci_enable_resources(dev, mask);
	if (err < 0)
		return err;
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_enable_irq)
		return pcibios_enable_irq(dev);
	return 0;
}

/* The platform's half of disabling: an interrupt it mapped for the pin is given back. */
static void pcibios_disable_device(struct pci_dev *dev)
{
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_disable_irq)
		pcibios_disable_irq(dev);
}

static int do_pci_enable_device(struct pci_dev *dev, int bars)
{
	/* A function put to sleep is woken first: nothing decodes in D3. */
	int err = pci_set_power_state(dev, PCI_D0);
	if (err < 0 && err != -EIO)
		return err;
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	}
	return 0;
}

/* Enables again what a bridge's new windows hold, for a device that is enabled already. */
extern "C" int pci_reenable_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}

static struct pci_dev *pci_upstream_bridge(struct pci_dev *dev)
{
	return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}

static void pci_enable_bridge(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);
	if (pci_is_enabled(dev)) {
		if (!dev->is_busmaster)
			pci_set_master(dev);
		return;
	}
	int retval = pci_enable_device(dev);
	if (retval)
		dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
	pci_set_master(dev);
}

static int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
	if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + 4, &pmcsr);
		dev->current_state = pmcsr & 3;
	}
	/* Atomic: a bridge is enabled by the enables of every device below it, which do not share a lock. */
	if (__atomic_fetch_add(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) > 0)
		return 0;
	/* A VF's link is its PF's. */
	struct pci_dev *link_owner = dev->is_virtfn ? dev->physfn->bus->self : dev->bus->self;
	if (link_owner)
		pcie_aspm_powersave_config_link(link_owner);
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);
	int bars = 0;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	int err = do_pci_enable_device(dev, bars);
	if (err < 0)
		__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST);
	return err;
}

extern "C" int pci_enable_device(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO);
}

extern "C" int pci_enable_device_io(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, IORESOURCE_IO);
}

extern "C" int pci_enable_device_mem(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, IORESOURCE_MEM);
}

/* The hardware half of disabling: bus mastering off, then the platform's share. */
static void do_pci_disable_device(struct pci_dev *dev)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pcibios_disable_device(dev);
}

static void __pci_set_master(struct pci_dev *dev, bool enable)
{
	u16 old_cmd, cmd;
	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
	if (cmd != old_cmd) {
		dev_dbg(&dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

extern "C" void pci_disable_device(struct pci_dev *dev)
{
	/* A managed driver that disabled the device itself: its detach must not drop another holder's enable. */
	struct pci_devres *dr = find_pci_dr(dev);
	if (dr)
		dr->enabled = 0;
	/* Taken down only while above 0, so two disables racing for the last enable cannot both see it go. */
	int cnt = __atomic_load_n(&dev->enable_cnt, __ATOMIC_RELAXED);
	do {
		if (cnt <= 0) {
			static bool warned;
			if (!warned) {
				warned = true;
				dev_warn(&dev->dev, "%s %s: disabling already-disabled device",
					 dev->driver ? dev->driver->name : "", pci_name(dev));
			}
			return;
		}
	} while (!__atomic_compare_exchange_n(&dev->enable_cnt, &cnt, cnt - 1, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	if (cnt > 1)
		return;
	do_pci_disable_device(dev);
	dev->is_busmaster = false;
}

/* Bus mastering and the platform's interrupt off, the enable count left alone (suspend and freeze). */
extern "C" void pci_disable_enabled_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		do_pci_disable_device(dev);
}

/*
 * The latency timer of a conventional PCI master: too short a time on
 * the bus (below 16 clocks) gets 64, one above the platform's limit the
 * limit. PCI Express has no such timer.
 */
extern "C" void pcibios_set_master(struct pci_dev *dev)
{
	if (pci_is_pcie(dev))
		return;
	u8 lat;
	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	if (lat < 16)
		lat = static_cast<u8>(pcibios_max_latency < 64 ? pcibios_max_latency : 64);
	else if (lat > pcibios_max_latency)
		lat = static_cast<u8>(pcibios_max_latency);
	else
		return;
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

extern "C" void pci_set_master(struct pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}

extern "C" void pci_clear_master(struct pci_dev *dev)
{
	__pci_set_master(dev, false);
}

/* Masks (mask true) an asserting device's INTx, or unmasks one with nothing pending; false when it does not fit. */
static bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
	struct pci_bus *bus = dev->bus;
	u32 cmd_status_dword;
	RawSpinLockIrqSave guard(pci_lock);
	bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
	bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
	if (irq_pending != mask)
		return false;
	u16 origcmd = static_cast<u16>(cmd_status_dword);
	u16 newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
	if (mask)
		newcmd |= PCI_COMMAND_INTX_DISABLE;
	if (newcmd != origcmd)
		bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
	return true;
}

extern "C" bool pci_check_and_mask_intx(struct pci_dev *dev)
{
	return pci_check_and_set_intx_mask(dev, true);
}

extern "C" bool pci_check_and_unmask_intx(struct pci_dev *dev)
{
	return pci_check_and_set_intx_mask(dev, false);
}

extern "C" bool pci_intx_mask_supported(struct pci_dev *dev)
{
	/* A quirk knows the bit toggles but does not mask: the test below would be fooled. */
	if (dev->broken_intx_masking)
		return false;
	bool mask_supported = false;
	pci_cfg_access_lock(dev);
	u16 orig, newv;
	pci_read_config_word(dev, PCI_COMMAND, &orig);
	pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, PCI_COMMAND, &newv);
	if ((newv ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
		dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig, newv);
	} else if ((newv ^ orig) & PCI_COMMAND_INTX_DISABLE) {
		mask_supported = true;
		pci_write_config_word(dev, PCI_COMMAND, orig);
	}
	pci_cfg_access_unlock(dev);
	return mask_supported;
}

/* The pin at the root bus an interrupt of dev arrives on, and the device it arrives through. */
extern "C" u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
	int slot = pci_ari_enabled(dev->bus) ? 0 : PCI_SLOT(dev->devfn);
	return static_cast<u8>((((pin - 1) + slot) % 4) + 1);
}

extern "C" u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return static_cast<u8>(PCI_SLOT(dev->devfn));
}

extern "C" int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}

extern "C" void *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
	struct resource *res = &pdev->resource[bar];
	if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
		dev_warn(&pdev->dev, "can't ioremap BAR %d: %pR\n", bar, res);
		return nullptr;
	}
	return ioremap_nocache(res->start, static_cast<unsigned long>(resource_size(res)));
}

extern "C" void *pci_ioremap_wc_bar(struct pci_dev *pdev, int bar)
{
	struct resource *res = &pdev->resource[bar];
	if (WARN_ON(!(res->flags & IORESOURCE_MEM)))
		return nullptr;
	return ioremap_wc(res->start, static_cast<unsigned long>(resource_size(res)));
}
EXPORT_SYMBOL_GPL(pci_ioremap_wc_bar);

extern "C" bool pci_device_is_present(struct pci_dev *pdev)
{
	u32 v;
	return pci_bus_read_dev_vendor_id(pdev->bus, static_cast<int>(pdev->devfn), &v, 0);
}

/*
 * What a driver set up through the managed calls, undone when it
 * detaches: the enable (unless pinned), the regions it requested, the
 * INTx state it first changed, MSI or MSI-X.
 */
static void pcim_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = static_cast<struct pci_devres *>(res);
	if (dev->msi_enabled)
		pci_disable_msi(dev);
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (this_->region_mask & (1U << i))
			pci_release_region(dev, i);
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
}

static struct pci_devres *get_pci_dr(struct pci_dev *pdev)
{
	auto *dr = static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
	if (dr)
		return dr;
	auto *new_dr = static_cast<struct pci_devres *>(devres_alloc(pcim_release, sizeof(struct pci_devres), GFP_KERNEL));
	if (!new_dr)
		return nullptr;
	return static_cast<struct pci_devres *>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
}

struct pci_devres *find_pci_dr(struct pci_dev *pdev)
{
	if (!pdev->is_managed)
		return nullptr;
	return static_cast<struct pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
}

extern "C" int pcim_enable_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = get_pci_dr(pdev);
	if (!dr)
		return -ENOMEM;
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->is_managed = true;
		dr->enabled = 1;
	}
	return rc;
}

extern "C" void pcim_pin_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = find_pci_dr(pdev);
	WARN_ON(!dr || !dr->enabled);
	if (dr)
		dr->pinned = 1;
}

/* ---- Saved state ---- */

namespace {

/* The PCI Express control registers kept across a reset, in save and restore order. */
constexpr int pcie_saved_regs[] = {
	PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL, PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2,
};
constexpr unsigned int PCIE_SAVE_SIZE = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]) * sizeof(u16);

struct pci_cap_saved_state *find_saved(struct pci_dev *dev, u16 cap, bool extended)
{
	for (struct pci_cap_saved_state *st = dev->saved_cap_space; st; st = st->next)
		if (st->cap.cap_nr == cap && st->cap.cap_extended == extended)
			return st;
	return nullptr;
}

/* A zeroed buffer of size bytes for a capability the function has, at the head of its saved list. */
int _pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
	if (extended && dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
	if (!pos)
		return 0;
	auto *st = static_cast<struct pci_cap_saved_state *>(kzalloc(sizeof(struct pci_cap_saved_state) + size, GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	st->cap.cap_nr = cap;
	st->cap.cap_extended = extended;
	st->cap.size = size;
	st->next = dev->saved_cap_space;
	dev->saved_cap_space = st;
	return 0;
}

int pci_save_pcie_state(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	struct pci_cap_saved_state *st = find_saved(dev, PCI_CAP_ID_EXP, false);
	if (!st) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}
	auto *cap = reinterpret_cast<u16 *>(st->cap.data);
	for (size_t i = 0; i < sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]); i++)
		pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
	return 0;
}

void pci_restore_pcie_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *st = find_saved(dev, PCI_CAP_ID_EXP, false);
	if (!st)
		return;
	auto *cap = reinterpret_cast<const u16 *>(st->cap.data);
	for (size_t i = 0; i < sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]); i++)
		pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

int pci_save_pcix_state(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return 0;
	struct pci_cap_saved_state *st = find_saved(dev, PCI_CAP_ID_PCIX, false);
	if (!st) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, reinterpret_cast<u16 *>(st->cap.data));
	return 0;
}

void pci_restore_pcix_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *st = find_saved(dev, PCI_CAP_ID_PCIX, false);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!st || !pos)
		return;
	pci_write_config_word(dev, pos + PCI_X_CMD, *reinterpret_cast<const u16 *>(st->cap.data));
}

void pci_restore_config_dword(struct pci_dev *dev, int offset, u32 saved_val, int retry)
{
	u32 val;
	pci_read_config_dword(dev, offset, &val);
	if (val == saved_val)
		return;
	for (;;) {
		dev_dbg(&dev->dev, "restoring config space at offset %#x (was %#x, writing %#x)\n", offset, val,
			saved_val);
		pci_write_config_dword(dev, offset, saved_val);
		if (retry-- <= 0)
			return;
		pci_read_config_dword(dev, offset, &val);
		if (val == saved_val)
			return;
		mdelay(1);
	}
}

void pci_restore_config_space_range(struct pci_dev *dev, int start, int end, int retry)
{
	for (int index = end; index >= start; index--)
		pci_restore_config_dword(dev, 4 * index, dev->saved_config_space[index], retry);
}

/* The BARs decode before the command register turns decoding on. */
void pci_restore_config_space(struct pci_dev *dev)
{
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
		pci_restore_config_space_range(dev, 10, 15, 0);
		pci_restore_config_space_range(dev, 4, 9, 10);
		pci_restore_config_space_range(dev, 0, 3, 0);
	} else {
		pci_restore_config_space_range(dev, 0, 15, 0);
	}
}

} // namespace

extern "C" int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
	return _pci_add_cap_save_buffer(dev, static_cast<u16>(static_cast<unsigned char>(cap)), false, size);
}

extern "C" int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
	return _pci_add_cap_save_buffer(dev, cap, true, size);
}

extern "C" struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap)
{
	return find_saved(dev, static_cast<u16>(static_cast<unsigned char>(cap)), false);
}

extern "C" struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
	return find_saved(dev, cap, true);
}

/* At scan time, so that saving never allocates. */
extern "C" void pci_allocate_cap_save_buffers(struct pci_dev *dev)
{
	if (_pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, false, PCIE_SAVE_SIZE))
		dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
	if (_pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, false, sizeof(u16)))
		dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
	pci_allocate_vc_save_buffers(dev);
}

extern "C" void pci_free_cap_save_buffers(struct pci_dev *dev)
{
	struct pci_cap_saved_state *st = dev->saved_cap_space;
	dev->saved_cap_space = nullptr;
	while (st) {
		struct pci_cap_saved_state *next = st->next;
		kfree(st);
		st = next;
	}
}

extern "C" int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = true;
	int rc = pci_save_pcie_state(dev);
	if (rc)
		return rc;
	rc = pci_save_pcix_state(dev);
	if (rc)
		return rc;
	return pci_save_vc_state(dev);
}

extern "C" void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	/* The PCI Express registers come first: they may hold what the header's restore depends on. */
	pci_restore_pcie_state(dev);
	pci_restore_ats_state(dev);
	pci_restore_vc_state(dev);
	/* Errors the function logged while it was away are not news. */
	pci_cleanup_aer_error_status_regs(dev);
	pci_restore_config_space(dev);
	pci_restore_pcix_state(dev);
	pci_restore_msi_state(dev);
	pci_enable_acs(dev);
	pci_restore_iov_state(dev);
	dev->state_saved = false;
}

/* The saved state in one buffer the caller owns: the header, each capability record, an empty record. */
extern "C" struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return nullptr;
	size_t size = sizeof(struct pci_saved_state) + sizeof(struct pci_cap_saved_data);
	for (struct pci_cap_saved_state *st = dev->saved_cap_space; st; st = st->next)
		size += sizeof(struct pci_cap_saved_data) + st->cap.size;
	auto *state = static_cast<struct pci_saved_state *>(kzalloc(size, GFP_KERNEL));
	if (!state)
		return nullptr;
	memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
	u8 *cap = reinterpret_cast<u8 *>(state + 1);
	for (struct pci_cap_saved_state *st = dev->saved_cap_space; st; st = st->next) {
		size_t len = sizeof(struct pci_cap_saved_data) + st->cap.size;
		memcpy(cap, &st->cap, len);
		cap += len;
	}
	return state;
}
EXPORT_SYMBOL_GPL(pci_store_saved_state);

/* Takes a stored state back; each record must match a buffer of the device in ID, kind and size. */
extern "C" int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state)
{
	dev->state_saved = false;
	if (!state)
		return 0;
	memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
	const u8 *p = reinterpret_cast<const u8 *>(state + 1);
	for (;;) {
		const auto *cap = reinterpret_cast<const struct pci_cap_saved_data *>(p);
		if (!cap->size)
			break;
		struct pci_cap_saved_state *tmp = find_saved(dev, cap->cap_nr, cap->cap_extended);
		if (!tmp || tmp->cap.size != cap->size)
			return -EINVAL;
		memcpy(tmp->cap.data, cap->data, tmp->cap.size);
		p += sizeof(struct pci_cap_saved_data) + cap->size;
	}
	dev->state_saved = true;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_load_saved_state);

extern "C" int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
	int ret = pci_load_saved_state(dev, *state);
	kfree(*state);
	*state = nullptr;
	return ret;
}
EXPORT_SYMBOL_GPL(pci_load_and_free_saved_state);

/*
 * A cookie for the part of a BAR from offset on, cut to maxlen when that is
 * not 0: ports as a port cookie, memory uncached (or write-combined, which
 * port BARs refuse). An empty BAR or an offset past its end gives null.
 */
static void *__pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen, bool wc)
{
	if (bar < 0 || bar > PCI_ROM_RESOURCE)
		return nullptr;
	resource_size_t start = pci_resource_start(dev, bar);
	if (!start)
		return nullptr;
	resource_size_t len = pci_resource_end(dev, bar) - start + 1;
	if (len <= offset)
		return nullptr;
	start += offset;
	len -= offset;
	if (maxlen && len > maxlen)
		len = maxlen;
	unsigned long type = pci_resource_flags(dev, bar) & IORES_F_TYPE_BITS;
	if (type == IORESOURCE_IO)
		return wc ? nullptr : ioport_map(start, len);
	if (type == IORESOURCE_MEM)
		return wc ? ioremap_wc(start, len) : ioremap_nocache(start, len);
	return nullptr;
}

extern "C" void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
	return __pci_iomap_range(dev, bar, offset, maxlen, false);
}
EXPORT_SYMBOL(pci_iomap_range);

extern "C" void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	return pci_iomap_range(dev, bar, 0, maxlen);
}

extern "C" void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
	return __pci_iomap_range(dev, bar, offset, maxlen, true);
}
EXPORT_SYMBOL(pci_iomap_wc_range);

extern "C" void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	return pci_iomap_wc_range(dev, bar, 0, maxlen);
}
EXPORT_SYMBOL(pci_iomap_wc);

/* Cookies from 0x40000 on are memory, those above 0x10000 ports. */
constexpr unsigned long PIO_OFFSET_COOKIE = 0x10000UL;
constexpr unsigned long PIO_RESERVED_COOKIE = 0x40000UL;

/* By the cookie's value: memory is unmapped, a port needs nothing, anything else is reported. */
extern "C" void pci_iounmap(struct pci_dev *, void *addr)
{
	unsigned long cookie = reinterpret_cast<unsigned long>(addr);
	if (cookie >= PIO_RESERVED_COOKIE)
		iounmap(addr);
	else if (cookie <= PIO_OFFSET_COOKIE)
		bad_io_access(cookie, "");
}

/* The managed BAR mappings of a device: one record, created on first use. */
struct pcim_iomap_devres {
	void *table[PCI_STD_NUM_BARS];
};

static void pcim_iomap_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = static_cast<struct pcim_iomap_devres *>(res);
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (this_->table[i])
			pci_iounmap(dev, this_->table[i]);
}

extern "C" void *const *pcim_iomap_table(struct pci_dev *pdev)
{
	auto *dr = static_cast<struct pcim_iomap_devres *>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
	if (dr)
		return dr->table;
	auto *new_dr = static_cast<struct pcim_iomap_devres *>(
		devres_alloc(pcim_iomap_release, sizeof(struct pcim_iomap_devres), GFP_KERNEL));
	if (!new_dr)
		return nullptr;
	/* Another caller may have added one meanwhile: then that one is used and ours freed. */
	dr = static_cast<struct pcim_iomap_devres *>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
	return dr->table;
}

/* Maps a BAR once: a BAR already in the table gives null and keeps its mapping. */
extern "C" void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
	BUG_ON(bar < 0 || bar >= PCI_STD_NUM_BARS);
	void **tbl = const_cast<void **>(pcim_iomap_table(pdev));
	if (!tbl || tbl[bar])
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

extern "C" void pcim_iounmap(struct pci_dev *pdev, void *addr)
{
	pci_iounmap(pdev, addr);
	void **tbl = const_cast<void **>(pcim_iomap_table(pdev));
	BUG_ON(!tbl);
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (tbl[i] == addr) {
			tbl[i] = nullptr;
			return;
		}
	WARN_ON(1);
}
EXPORT_SYMBOL(pcim_iounmap);

/*
 * Requests and maps each BAR in mask; a failure unmaps and releases every
 * BAR done before it, newest first, and gives its error.
 */
extern "C" int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
	void *const *iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;
	int i, rc;
	for (i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		rc = -EINVAL;
		if (!pci_resource_len(pdev, i))
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;

err_region:
	pci_release_region(pdev, i);
err_inval:
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}
EXPORT_SYMBOL(pcim_iomap_regions);

/* Requests every standard BAR, maps those in mask. */
extern "C" int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
	int request_mask = ((1 << PCI_STD_NUM_BARS) - 1) & ~mask;
	int rc = pci_request_selected_regions(pdev, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(pdev, mask, name);
	if (rc)
		pci_release_selected_regions(pdev, request_mask);
	return rc;
}
EXPORT_SYMBOL(pcim_iomap_regions_request_all);

extern "C" void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
	void *const *iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}
EXPORT_SYMBOL(pcim_iounmap_regions);

/* The platform's VGA routing, when it has its own (none on plain PC hardware). */
static int (*arch_set_vga_state)(struct pci_dev *pdev, bool decode, unsigned int command_bits, u32 flags);

extern "C" int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
	if (arch_set_vga_state) {
		int rc = arch_set_vga_state(dev, decode, command_bits, flags);
		if (rc)
			return rc;
	}
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		cmd = decode ? (cmd | command_bits) : (cmd & ~command_bits);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
		return 0;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		ctl = decode ? (ctl | PCI_BRIDGE_CTL_VGA) : (ctl & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
	}
	return 0;
}

/*
 * Claims one BAR for a driver: I/O in the port tree, memory in the memory
 * tree (exclusive: not even /dev/mem may map it then). An empty BAR
 * needs no claim.
 */
static int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	struct resource *got;
	unsigned long flags = pci_resource_flags(pdev, bar);
	if (flags & IORESOURCE_IO)
		got = __request_region(&ioport_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar),
				       res_name, 0);
	else if (flags & IORESOURCE_MEM)
		got = __request_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar),
				       res_name, exclusive ? IORESOURCE_EXCLUSIVE : 0);
	else
		return 0;
	if (!got) {
		dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
		return -EBUSY;
	}
	struct pci_devres *dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask |= 1U << bar;
	return 0;
}

extern "C" int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, 0);
}

extern "C" int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_region_exclusive);

extern "C" void pci_release_region(struct pci_dev *pdev, int bar)
{
	if (!pci_resource_len(pdev, bar))
		return;
	struct resource *parent = (pci_resource_flags(pdev, bar) & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
	__release_region(parent, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	struct pci_devres *dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask &= ~(1U << bar);
}

static int __pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name, int excl)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if ((bars & (1 << i)) && __pci_request_region(pdev, i, res_name, excl)) {
			while (--i >= 0)
				if (bars & (1 << i))
					pci_release_region(pdev, i);
			return -EBUSY;
		}
	return 0;
}

extern "C" int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

extern "C" int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_selected_regions_exclusive);

extern "C" void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}

extern "C" int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1, res_name);
}

extern "C" int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions_exclusive(pdev, (1 << PCI_STD_NUM_BARS) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions_exclusive);

extern "C" void pci_release_regions(struct pci_dev *pdev)
{
	pci_release_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1);
}
unsigned int pci_hotplug_bus_size = 1;

EXPORT_SYMBOL(pci_enable_device);
EXPORT_SYMBOL(pci_disable_device);
EXPORT_SYMBOL(pci_set_master);
EXPORT_SYMBOL(pci_iomap);
EXPORT_SYMBOL(pci_iounmap);
EXPORT_SYMBOL(pcim_iomap);
EXPORT_SYMBOL(pcim_iomap_table);
EXPORT_SYMBOL(pci_find_capability);
EXPORT_SYMBOL(pci_find_ht_capability);
EXPORT_SYMBOL(pci_find_next_ht_capability);
EXPORT_SYMBOL(pci_request_regions);
EXPORT_SYMBOL(pci_release_regions);

extern "C" void pci_reset_secondary_bus(struct pci_dev *dev)
{
	u16 ctrl;
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl | PCI_BRIDGE_CTL_BUS_RESET);
	/* The reset must be held for at least 1 ms. */
	msleep(2);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl & ~PCI_BRIDGE_CTL_BUS_RESET);
	/* Devices may ignore configuration cycles for up to 1 s after a reset. */
	msleep(1000);
}

extern "C" void pcibios_reset_secondary_bus(struct pci_dev *dev)
{
	pci_reset_secondary_bus(dev);
}

extern "C" void pci_reset_bridge_secondary_bus(struct pci_dev *dev)
{
	pcibios_reset_secondary_bus(dev);
}
EXPORT_SYMBOL_GPL(pci_reset_bridge_secondary_bus);

enum pcie_bus_config_types pcie_bus_config = PCIE_BUS_DEFAULT;
/* "pci=noari": Alternative Routing-ID Interpretation is never switched on. */
bool pcie_ari_disabled;
/* "pci=nodomains": host bridges of segments other than 0 are ignored. */
int pci_domains_supported = 1;

/*
 * Function 0 of a bus decides whether its bridge forwards ARI routing IDs
 * (up to 256 functions, no device numbers): on when it has the ARI
 * capability, off otherwise. Later functions change nothing.
 */
extern "C" void pci_configure_ari(struct pci_dev *dev)
{
	if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
		return;
	struct pci_dev *bridge = pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
	if (!bridge || !pci_is_pcie(bridge))
		return;
	u32 cap;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = true;
	} else {
		pcie_capability_clear_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = false;
	}
}

extern "C" void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32))
{
	arch_set_vga_state = func;
}

/* I/O space is the port space here: addresses below 64 KiB are their own port numbers. */
extern "C" unsigned long pci_address_to_pio(phys_addr_t address)
{
	if (address >= 0x10000)
		return ~0UL;
	return static_cast<unsigned long>(address);
}

extern "C" phys_addr_t pci_pio_to_address(unsigned long)
{
	return ~static_cast<phys_addr_t>(0);
}

extern "C" int pci_register_io_range(phys_addr_t, resource_size_t)
{
	return 0;
}

/* No I/O space is mapped into memory here, so none is unmapped. */
extern "C" void pci_unmap_iospace(struct resource *) {}

extern "C" int pci_remap_iospace(const struct resource *, phys_addr_t)
{
	WARN_ONCE(1, "This architecture does not support memory mapped I/O\n");
	return -ENODEV;
}

namespace {

/* The code n of a size 128 << n (or base << n) in [lo, hi], or -1. */
int size_code(int size, int lo, int hi, int base)
{
	if (size < lo || size > hi || (size & (size - 1)))
		return -1;
	return __builtin_ffs(size) - __builtin_ffs(base);
}

} // namespace

extern "C" {

int pcie_get_readrq(struct pci_dev *dev)
{
	u16 ctl;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}
EXPORT_SYMBOL(pcie_get_readrq);

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (size_code(rq, 128, 4096, 128) < 0)
		return -EINVAL;
	/* Under the performance policy no read request may exceed what the device may send. */
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		int mps = pcie_get_mps(dev);
		if (mps < rq)
			rq = mps;
	}
	u16 v = static_cast<u16>(size_code(rq, 128, 4096, 128) << 12);
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, v);
}
EXPORT_SYMBOL(pcie_set_readrq);

int pcie_get_mps(struct pci_dev *dev)
{
	u16 ctl;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}
EXPORT_SYMBOL(pcie_get_mps);

int pcie_set_mps(struct pci_dev *dev, int mps)
{
	int code = size_code(mps, 128, 4096, 128);
	if (code < 0 || code > dev->pcie_mpss)
		return -EINVAL;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD,
						  static_cast<u16>(code << 5));
}
EXPORT_SYMBOL(pcie_set_mps);

/* The smallest payload every device below supports; a hotplug bridge below the root may bring a 128-byte one. */
static int pcie_find_smpss(struct pci_dev *dev, void *data)
{
	auto *smpss = static_cast<u8 *>(data);
	if (!pci_is_pcie(dev))
		return 0;
	if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;
	if (*smpss > dev->pcie_mpss)
		*smpss = dev->pcie_mpss;
	return 0;
}

static void pcie_write_mps(struct pci_dev *dev, int mps)
{
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->pcie_mpss;
		/* Parents are set first: the bridge's size caps the device's. */
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && !pci_is_root_bus(dev->bus) && dev->bus->self) {
			int parent = pcie_get_mps(dev->bus->self);
			if (parent < mps)
				mps = parent;
		}
	}
	if (pcie_set_mps(dev, mps))
		dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

static void pcie_write_mrrs(struct pci_dev *dev)
{
	if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
		return;
	int mrrs = pcie_get_mps(dev);
	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		if (!pcie_set_readrq(dev, mrrs))
			break;
		dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}
	if (mrrs < 128)
		dev_err(&dev->dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

static int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
	if (!pci_is_pcie(dev))
		return 0;
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF || pcie_bus_config == PCIE_BUS_DEFAULT)
		return 0;
	int mps = 128 << *static_cast<u8 *>(data);
	int orig_mps = pcie_get_mps(dev);
	pcie_write_mps(dev, mps);
	pcie_write_mrrs(dev);
	dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
		 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
	return 0;
}

void pcie_bus_configure_settings(struct pci_bus *bus)
{
	if (!bus->self || !pci_is_pcie(bus->self))
		return;
	u8 smpss = 0;
	if (pcie_bus_config == PCIE_BUS_SAFE) {
		smpss = bus->self->pcie_mpss;
		pcie_find_smpss(bus->self, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}
	pcie_bus_configure_set(bus->self, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}
EXPORT_SYMBOL_GPL(pcie_bus_configure_settings);

int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed, enum pcie_link_width *width)
{
	static const enum pci_bus_speed link_speed[] = {PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT,
							PCIE_SPEED_8_0GT};
	*speed = PCI_SPEED_UNKNOWN;
	*width = PCIE_LNK_WIDTH_UNKNOWN;
	while (dev) {
		u16 lnksta;
		int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
		if (ret)
			return ret;
		unsigned int s = lnksta & 0xf;
		enum pci_bus_speed next_speed = s < 4 ? link_speed[s] : PCI_SPEED_UNKNOWN;
		auto next_width = static_cast<enum pcie_link_width>((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
		if (next_speed < *speed)
			*speed = next_speed;
		if (next_width < *width)
			*width = next_width;
		dev = dev->bus->self;
	}
	return 0;
}
EXPORT_SYMBOL(pcie_get_minimum_link);

int pcix_get_max_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}
EXPORT_SYMBOL(pcix_get_max_mmrbc);

int pcix_get_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u16 cmd;
	if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}
EXPORT_SYMBOL(pcix_get_mmrbc);

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	int v = size_code(mmrbc, 512, 4096, 512);
	if (v < 0)
		return -EINVAL;
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	u16 cmd;
	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	if (static_cast<unsigned int>(v) > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	int o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o != v) {
		/* Some chipsets break on a larger count than firmware set. */
		if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
			return -EIO;
		cmd = static_cast<u16>((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
		if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
			return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL(pcix_set_mmrbc);

int pci_set_cacheline_size(struct pci_dev *dev)
{
	if (!pci_cache_line_size)
		return -EINVAL;
	u8 cacheline_size;
	/* A larger multiple the device already holds serves as well. */
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cache_line_size)
		return 0;
	dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(pci_set_cacheline_size);

int pci_set_mwi(struct pci_dev *dev)
{
	int rc = pci_set_cacheline_size(dev);
	if (rc)
		return rc;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE)) {
		dev_printk(KERN_DEBUG, &dev->dev, "enabling Mem-Wr-Inval\n");
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_mwi);

int pci_try_set_mwi(struct pci_dev *dev)
{
	return pci_set_mwi(dev);
}
EXPORT_SYMBOL(pci_try_set_mwi);

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}
EXPORT_SYMBOL(pci_clear_mwi);

} // extern "C"

/*
 * The words of "pci=", comma separated: the platform's first, then the
 * generic ones. Kept after start-up so that the parsing can be checked.
 */
extern "C" int pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi")) {
				pci_no_msi();
			} else if (!strcmp(str, "noaer")) {
				pci_no_aer();
			} else if (!strncmp(str, "realloc=", 8)) {
				pci_realloc_get_opt(str + 8);
			} else if (!strncmp(str, "realloc", 7)) {
				pci_realloc_get_opt(const_cast<char *>("on"));
			} else if (!strcmp(str, "nodomains")) {
				pci_domains_supported = 0;
			} else if (!strncmp(str, "noari", 5)) {
				pcie_ari_disabled = true;
			} else if (!strncmp(str, "cbiosize=", 9)) {
				pci_cardbus_io_size = memparse(str + 9, &str);
			} else if (!strncmp(str, "cbmemsize=", 10)) {
				pci_cardbus_mem_size = memparse(str + 10, &str);
			} else if (!strncmp(str, "resource_alignment=", 19)) {
				pci_set_resource_alignment_param(str + 19, strlen(str + 19));
			} else if (!strncmp(str, "ecrc=", 5)) {
				/* End-to-end CRC control is not built in. */
			} else if (!strncmp(str, "hpiosize=", 9)) {
				pci_hotplug_io_size = memparse(str + 9, &str);
			} else if (!strncmp(str, "hpmemsize=", 10)) {
				pci_hotplug_mem_size = memparse(str + 10, &str);
			} else if (!strncmp(str, "hpbussize=", 10)) {
				/* Compared before narrowing: a huge value must not wrap into the range. */
				unsigned long size = simple_strtoul(str + 10, &str, 0);
				pci_hotplug_bus_size = size > 0xff ? 1 : static_cast<unsigned int>(size);
			} else if (!strncmp(str, "pcie_bus_tune_off", 17)) {
				pcie_bus_config = PCIE_BUS_TUNE_OFF;
			} else if (!strncmp(str, "pcie_bus_safe", 13)) {
				pcie_bus_config = PCIE_BUS_SAFE;
			} else if (!strncmp(str, "pcie_bus_perf", 13)) {
				pcie_bus_config = PCIE_BUS_PERFORMANCE;
			} else if (!strncmp(str, "pcie_bus_peer2peer", 18)) {
				pcie_bus_config = PCIE_BUS_PEER2PEER;
			} else if (!strncmp(str, "pcie_scan_all", 13)) {
				pci_flags |= PF_SCAN_ALL_PCIE;
			} else {
				pr_err("PCI: Unknown option `%s'\n", str);
			}
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);
