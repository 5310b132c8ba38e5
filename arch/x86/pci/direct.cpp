/*
 * Port-I/O configuration mechanisms: type 1 (address at 0xCF8, data at
 * 0xCFC) and type 2 (function at 0xCF8, bus at 0xCFA, a window at
 * 0xC000-0xCFFF), the probe that picks one at boot, the raw accessors the
 * root buses use, and the early accessors of boot code.
 */
#include <asm/pci_x86.h>
#include <asm/pci-direct.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/spinlock.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/dmi.h>
#include <varno/irqflags.h>

extern "C" {
constinit unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
constinit const struct pci_raw_ops *raw_pci_ops = nullptr;
constinit const struct pci_raw_ops *raw_pci_ext_ops = nullptr;
}

DEFINE_RAW_SPINLOCK(pci_config_lock);

static u32 conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	return 0x80000000u | (static_cast<u32>(reg & 0xf00) << 16) | (bus << 16) | (devfn << 8) |
	       static_cast<u32>(reg & 0xfc);
}

/* One data-port access of len bytes (1, 2 or 4; any other length touches nothing). */
static void port_access(u16 port, int len, u32 *value, bool write)
{
	switch (len) {
	case 1:
		if (write)
			outb(static_cast<u8>(*value), port);
		else
			*value = inb(port);
		break;
	case 2:
		if (write)
			outw(static_cast<u16>(*value), port);
		else
			*value = inw(port);
		break;
	case 4:
		if (write)
			outl(*value, port);
		else
			*value = inl(port);
		break;
	}
}

static int conf1_access(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value,
			bool write)
{
	if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		if (!write)
			*value = ~0U;
		return -EINVAL;
	}
	RawSpinLockIrqSave guard(pci_config_lock);
	outl(conf1_address(bus, devfn, reg), 0xcf8);
	u16 port = static_cast<u16>(0xcfc + (len == 1 ? (reg & 3) : len == 2 ? (reg & 2) : 0));
	port_access(port, len, value, write);
	return 0;
}

static int conf2_access(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value,
			bool write)
{
	WARN_ON(seg);
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) {
		if (!write)
			*value = ~0U;
		return -EINVAL;
	}
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	RawSpinLockIrqSave guard(pci_config_lock);
	outb(static_cast<u8>(0xf0 | (fn << 1)), 0xcf8);
	outb(static_cast<u8>(bus), 0xcfa);
	port_access(static_cast<u16>(0xc000 | (dev << 8) | static_cast<unsigned int>(reg)), len, value, write);
	outb(0, 0xcf8);
	return 0;
}

static int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	return conf1_access(seg, bus, devfn, reg, len, value, false);
}

static int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	return conf1_access(seg, bus, devfn, reg, len, &value, true);
}

static int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	return conf2_access(seg, bus, devfn, reg, len, value, false);
}

static int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	return conf2_access(seg, bus, devfn, reg, len, &value, true);
}

extern "C" {

constinit const struct pci_raw_ops pci_direct_conf1 = {.read = pci_conf1_read, .write = pci_conf1_write};
constinit const struct pci_raw_ops pci_direct_conf2 = {.read = pci_conf2_read, .write = pci_conf2_write};

/* Offsets above 255 and other domains need the extended accessors. */
int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

/*
 * A mechanism that answers must also show a function no machine lacks:
 * a host bridge, a display, or an Intel or Compaq device on bus 0. Firmware
 * dated after 2000 is trusted without the scan: machines that recent have
 * working port mechanisms, and some lack every function the scan looks for.
 */
bool pci_sanity_check(const struct pci_raw_ops *o)
{
	if (pci_probe & PCI_NO_CHECKS)
		return true;
	int year;
	if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year > 2000)
		return true;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		if (!o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x) &&
		    (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA))
			return true;
		if (!o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x) && (x == 0x8086 || x == 0x0e11))
			return true;
	}
	return false;
}

} // extern "C"

static bool pci_check_type1(void)
{
	unsigned long flags = arch_local_irq_save();
	outb(0x01, 0xcfb);
	u32 tmp = inl(0xcf8);
	outl(0x80000000u, 0xcf8);
	bool works = inl(0xcf8) == 0x80000000u && pci_sanity_check(&pci_direct_conf1);
	outl(tmp, 0xcf8);
	arch_local_irq_restore(flags);
	return works;
}

static bool pci_check_type2(void)
{
	unsigned long flags = arch_local_irq_save();
	outb(0x00, 0xcfb);
	outb(0x00, 0xcf8);
	outb(0x00, 0xcfa);
	bool works = inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2);
	arch_local_irq_restore(flags);
	return works;
}

extern "C" {

int pci_direct_probe(void)
{
	if (pci_probe & PCI_PROBE_CONF1) {
		struct resource *region = __request_region(&ioport_resource, 0xcf8, 8, "PCI conf1", 0);
		if (region) {
			if (pci_check_type1()) {
				raw_pci_ops = &pci_direct_conf1;
				port_cf9_safe = true;
				return 1;
			}
			__release_region(&ioport_resource, 0xcf8, 8);
		}
	}
	if (pci_probe & PCI_PROBE_CONF2) {
		struct resource *region = __request_region(&ioport_resource, 0xcf8, 4, "PCI conf2", 0);
		if (!region)
			return 0;
		struct resource *window = __request_region(&ioport_resource, 0xc000, 0x1000, "PCI conf2", 0);
		if (window) {
			if (pci_check_type2()) {
				raw_pci_ops = &pci_direct_conf2;
				port_cf9_safe = true;
				return 2;
			}
			__release_region(&ioport_resource, 0xc000, 0x1000);
		}
		__release_region(&ioport_resource, 0xcf8, 4);
	}
	return 0;
}

void pci_direct_init(int type)
{
	if (type == 0)
		return;
	pr_info("PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		pr_info("PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}

/* The early accessors: plain type 1 cycles, no lock (boot runs alone). */

bool early_pci_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

static void early_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | static_cast<u32>(bus) << 16 | static_cast<u32>(slot) << 11 | static_cast<u32>(func) << 8 |
		     offset,
	     0xcf8);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_address(bus, slot, func, offset);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_address(bus, slot, func, offset);
	return inb(static_cast<u16>(0xcfc + (offset & 3)));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_address(bus, slot, func, offset);
	return inw(static_cast<u16>(0xcfc + (offset & 2)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	early_address(bus, slot, func, offset);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	early_address(bus, slot, func, offset);
	outb(val, static_cast<u16>(0xcfc + (offset & 3)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	early_address(bus, slot, func, offset);
	outw(val, static_cast<u16>(0xcfc + (offset & 2)));
}

void early_dump_pci_device(u8 bus, u8 slot, u8 func)
{
	pr_info("pci 0000:%02x:%02x.%d config space:", bus, slot, func);
	for (int i = 0; i < 256; i += 4) {
		if (!(i & 0x0f))
			pr_cont("\n  %02x:", i);
		u32 val = read_pci_config(bus, slot, func, static_cast<u8>(i));
		for (int j = 0; j < 4; j++) {
			pr_cont(" %02x", val & 0xff);
			val >>= 8;
		}
	}
	pr_cont("\n");
}

void early_dump_pci_devices(void)
{
	if (!early_pci_allowed())
		return;
	for (unsigned int bus = 0; bus < 256; bus++)
		for (unsigned int slot = 0; slot < 32; slot++)
			for (unsigned int func = 0; func < 8; func++) {
				u32 class_ = read_pci_config(static_cast<u8>(bus), static_cast<u8>(slot),
							     static_cast<u8>(func), PCI_CLASS_REVISION);
				if (class_ == 0xffffffff)
					continue;
				early_dump_pci_device(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(func));
				if (func == 0) {
					u8 type = read_pci_config_byte(static_cast<u8>(bus), static_cast<u8>(slot), 0,
								       PCI_HEADER_TYPE);
					if (!(type & 0x80))
						break;
				}
			}
}

} // extern "C"
