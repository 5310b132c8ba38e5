/*
 * What the PCI interrupt glue of a Xen guest reaches outside itself: the
 * PCI and ACPI interrupt hooks it installs, a configuration space per test
 * device, the MSI messages it writes, the firmware's interrupt overrides,
 * and the x86 platform's switches.
 */
#include "xen_sim.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/printk_host.h"
#include "host_prefix.h"
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <asm/i8259.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

namespace xensim {
// Shared by the fakes below: a test seeds the configuration words and interrupt overrides, and the
// kernel-side calls leave their counts, claimed regions, messages and registered pointers here to
// be checked.
PciSim pci;
}
using namespace xensim;

static void log_device_line(const char *fmt, va_list ap)
{
	// Text past 255 characters is cut. The finished text goes out through "%s", so a percent sign
	// in it is not read as a format again.
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	varno_printk("%s", buf);
}

struct bus_type pci_bus_type;

extern "C" {

// Null until pci_xen_initial_domain() installs its hook; the tests then register GSIs by calling
// through it.
int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
void (*__acpi_unregister_gsi)(u32 gsi);
int acpi_noirq;
int disable_apic;
int x2apic_mode;
int nr_ioapics = 1;
unsigned long max_pfn;
int no_iommu;
int swiotlb;
int pci_msi_ignore_mask;
const struct dma_map_ops *dma_ops;
int (*pcibios_enable_irq)(struct pci_dev *dev);
void (*pcibios_disable_irq)(struct pci_dev *dev);
struct x86_msi_ops x86_msi;
static struct legacy_pic sim_pic = { .nr_legacy_irqs = 16 };
struct legacy_pic *legacy_pic = &sim_pic;

int pci_enable_device(struct pci_dev *dev)
{
	pci.enabled++;
	return 0;
}
void pci_disable_device(struct pci_dev *dev) { pci.enabled--; }
int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	// insert() reports whether the BAR was new, so a second claim gives -EBUSY until it is
	// released. The key is the BAR number alone, whichever device asks.
	return pci.regions.insert(bar).second ? 0 : -EBUSY;
}
void pci_release_region(struct pci_dev *pdev, int bar) { pci.regions.erase(bar); }
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	pci.driver = drv;
	return 0;
}

int pci_bus_register_notifier(struct notifier_block *nb)
{
	// Only the latest block is kept; tests deliver bus events by calling its notifier_call
	// directly.
	pci.bus_nb = nb;
	return 0;
}

void native_init_IRQ(void) { pci.native_irq_inits++; }
void pcibios_set_cache_line_size(void) {}
void default_teardown_msi_irqs(struct pci_dev *dev) { pci.default_teardowns++; }

void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	pci.msi_msgs.push_back({ msg->address_lo, msg->address_hi, msg->data });
}

int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
	auto it = pci.overrides.find(gsi);
	// No override is -1, leaving both outputs untouched; a found one supplies the trigger, with
	// polarity fixed at 0.
	if (it == pci.overrides.end())
		return -1;
	*trigger = it->second;
	*polarity = 0;
	return 0;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	if (pci.config_fails)
		return -EIO;
	// Configuration is stored as aligned 32-bit words: offset 0x52 reads the word at 0x50 and
	// shifts it right by 16.
	u32 v = pci.config[{ dev, where & ~3 }];
	*val = (u8)(v >> ((where & 3) * 8));
	return 0;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	*val = pci.config[{ dev, where }];
	// The offset is the key as given, so it must be the aligned one the test stored under;
	// config_fails affects byte reads only.
	return 0;
}

void dev_warn(const struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_device_line(fmt, ap);
	va_end(ap);
}

void dev_err(const struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_device_line(fmt, ap);
	va_end(ap);
}

void _dev_info(const struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_device_line(fmt, ap);
	va_end(ap);
}

} // extern "C"
