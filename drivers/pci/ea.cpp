/*
 * Two steps every new function goes through before its resources are
 * placed: the fixed ranges it declares in an Enhanced Allocation
 * capability instead of sizable BARs, and the administrator's request
 * ("pci=resource_alignment=" or /sys/bus/pci/resource_alignment) that
 * chosen functions get their memory BARs placed afresh with a given
 * alignment.
 */
#include "pci.h"
#include <varno/pci.h>
#include <varno/device/bus.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// The resources of a function are rewritten in dev->resource here. pci_ea_init walks the entries
// of the capability and has pci_ea_read fill in the ranges they describe, while
// pci_reassigndev_resource_alignment turns the memory resources of a chosen function back into
// unplaced ranges that start at zero. The two meet in IORESOURCE_PCI_FIXED, which the first sets
// and the second respects, so the entries have to be read before the realignment runs. The request
// is kept as text in one buffer under a spinlock and parsed again for each device, so a write
// through sysfs counts for functions handled after it.
constexpr int PCI_CAP_ID_EA = 0x14;
constexpr int PCI_EA_NUM_ENT = 2;
constexpr u32 PCI_EA_NUM_ENT_MASK = 0x3f;
constexpr int PCI_EA_FIRST_ENT = 4, PCI_EA_FIRST_ENT_BRIDGE = 8;
constexpr u32 PCI_EA_ES = 0x00000007, PCI_EA_BEI = 0x000000f0, PCI_EA_PP = 0x0000ff00, PCI_EA_SP = 0x00ff0000,
	      PCI_EA_ENABLE = 0x80000000u, PCI_EA_IS_64 = 0x00000002, PCI_EA_FIELD_MASK = 0xfffffffc;
constexpr u8 PCI_EA_BEI_BAR0 = 0, PCI_EA_BEI_BAR5 = 5, PCI_EA_BEI_ROM = 8, PCI_EA_BEI_VF_BAR0 = 9,
	     PCI_EA_BEI_VF_BAR5 = 14;
constexpr u8 PCI_EA_P_MEM = 0, PCI_EA_P_MEM_PREFETCH = 1, PCI_EA_P_IO = 2, PCI_EA_P_VF_MEM_PREFETCH = 3,
	     PCI_EA_P_VF_MEM = 4, PCI_EA_P_BRIDGE_IO = 7;
constexpr u8 PCI_EA_P_RESERVED_FIRST = 0x08, PCI_EA_P_RESERVED_LAST = 0xfc;

// Turns a property code into resource flags. Zero means the code has no resource type here, and
// pci_ea_read then drops the entry. A result for a known code is never zero, because the fixed and
// EA bits are set from the start.
unsigned long pci_ea_flags(struct pci_dev *dev, u8 prop)
{
	unsigned long flags = IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
	switch (prop) {
	case PCI_EA_P_MEM:
	case PCI_EA_P_VF_MEM:
		flags |= IORESOURCE_MEM;
		break;
	case PCI_EA_P_MEM_PREFETCH:
	case PCI_EA_P_VF_MEM_PREFETCH:
		flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
		break;
	case PCI_EA_P_IO:
		flags |= IORESOURCE_IO;
		break;
	default:
		return 0;
	}
	return flags;
}

// Picks the slot in dev->resource by BEI and property together, so a VF BAR number needs a VF
// property and an ordinary BAR must not have one. BEI 10 with property 4, for example, lands one
// slot after PCI_IOV_RESOURCES. Null means no slot fits the pair.
struct resource *pci_ea_get_resource(struct pci_dev *dev, u8 bei, u8 prop)
{
	if (bei <= PCI_EA_BEI_BAR5 && prop <= PCI_EA_P_IO)
		return &dev->resource[bei];
	if (bei >= PCI_EA_BEI_VF_BAR0 && bei <= PCI_EA_BEI_VF_BAR5 &&
	    (prop == PCI_EA_P_VF_MEM || prop == PCI_EA_P_VF_MEM_PREFETCH))
		return &dev->resource[PCI_IOV_RESOURCES + bei - PCI_EA_BEI_VF_BAR0];
	if (bei == PCI_EA_BEI_ROM)
		return &dev->resource[PCI_ROM_RESOURCE];
	return nullptr;
}

/* One entry at offset; the offset of the next, whatever this one held. */
int pci_ea_read(struct pci_dev *dev, int offset)
{
	int ent_offset = offset;
	u32 dw0;
	pci_read_config_dword(dev, ent_offset, &dw0);
	ent_offset += 4;
	/* The size field counts the dwords after the first. */
	int ent_size = static_cast<int>((dw0 & PCI_EA_ES) + 1) << 2;
	// A disabled entry still takes up its space, so the walk steps over it by its declared size.
	if (!(dw0 & PCI_EA_ENABLE))
		return offset + ent_size;
	u8 bei = static_cast<u8>((dw0 & PCI_EA_BEI) >> 4);
	u8 prop = static_cast<u8>((dw0 & PCI_EA_PP) >> 8);
	/* A reserved primary property: the secondary one tells what the range is. */
	if (prop >= PCI_EA_P_RESERVED_FIRST && prop <= PCI_EA_P_RESERVED_LAST)
		prop = static_cast<u8>((dw0 & PCI_EA_SP) >> 16);
	if (prop > PCI_EA_P_BRIDGE_IO)
		return offset + ent_size;
	struct resource *res = pci_ea_get_resource(dev, bei, prop);
	if (!res) {
		dev_err(&dev->dev, "Unsupported EA entry BEI: %u\n", bei);
		return offset + ent_size;
	}
	unsigned long flags = pci_ea_flags(dev, prop);
	if (!flags) {
		dev_err(&dev->dev, "Unsupported EA properties: %#x\n", prop);
		return offset + ent_size;
	}
	u32 base, max_offset;
	pci_read_config_dword(dev, ent_offset, &base);
	// The low two bits of the base are not address bits; bit 1 says that an upper dword exists, so
	// both are masked off.
	u64 start = base & PCI_EA_FIELD_MASK;
	ent_offset += 4;
	pci_read_config_dword(dev, ent_offset, &max_offset);
	ent_offset += 4;
	// The upper halves are optional and come after both low dwords, base first. ent_offset
	// therefore moves only for dwords really read, which the length check below relies on.
	if (base & PCI_EA_IS_64) {
		u32 base_upper;
		pci_read_config_dword(dev, ent_offset, &base_upper);
		ent_offset += 4;
		flags |= IORESOURCE_MEM_64;
		start |= static_cast<u64>(base_upper) << 32;
	}
	// The field holds the offset of the last dword, so the low two bits are filled with ones to
	// reach its last byte. A value of 0x00000ffc gives end = start + 0xfff, a 4 KiB range.
	u64 end = start + ((max_offset & PCI_EA_FIELD_MASK) | 0x03);
	if (max_offset & PCI_EA_IS_64) {
		u32 max_offset_upper;
		pci_read_config_dword(dev, ent_offset, &max_offset_upper);
		ent_offset += 4;
		flags |= IORESOURCE_MEM_64;
		end += static_cast<u64>(max_offset_upper) << 32;
	}
	// Unsigned addition wraps past the top of the 64-bit space, which shows as an end below the
	// start.
	if (end < start) {
		dev_err(&dev->dev, "EA Entry crosses address boundary\n");
		return offset + ent_size;
	}
	// With a size field of 2 the entry is 12 bytes: header, base and offset. A 64-bit flag on
	// either adds 4 bytes, and the size must agree. The resource is written only after this check,
	// so a rejected entry leaves it as it was.
	if (ent_size != ent_offset - offset) {
		dev_err(&dev->dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, ent_offset - offset);
		return offset + ent_size;
	}
	res->name = pci_name(dev);
	res->start = start;
	res->end = end;
	res->flags = flags;
	if (bei <= PCI_EA_BEI_BAR5)
		dev_dbg(&dev->dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
	else if (bei == PCI_EA_BEI_ROM)
		dev_dbg(&dev->dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
	else if (bei >= PCI_EA_BEI_VF_BAR0 && bei <= PCI_EA_BEI_VF_BAR5)
		dev_dbg(&dev->dev, "VF BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n",
			bei - PCI_EA_BEI_VF_BAR0, res, prop);
	else
		dev_dbg(&dev->dev, "BEI %d res: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
	return offset + ent_size;
}

/* ---- requested alignment ---- */

constexpr size_t RESOURCE_ALIGNMENT_PARAM_SIZE = 2048;
// Always ends in a zero byte; an empty string means that nothing is requested. Reads and writes
// hold resource_alignment_lock.
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
DEFINE_SPINLOCK(resource_alignment_lock);
// Keeps the probe-only message to a single line in the log however many devices are examined;
// changed under resource_alignment_lock.
bool probe_only_noted;

/*
 * Reads hex digits into *v and advances *p. No digit, or a number that
 * does not fit 32 bits, is a failure: a wrapped number would name
 * another device.
 */
bool scan_hex(const char **p, unsigned int *v)
{
	const char *s = *p;
	unsigned int x = 0;
	int n = 0;
	for (;; s++, n++) {
		unsigned int d;
		if (*s >= '0' && *s <= '9')
			d = static_cast<unsigned int>(*s - '0');
		else if (*s >= 'a' && *s <= 'f')
			d = static_cast<unsigned int>(*s - 'a' + 10);
		else if (*s >= 'A' && *s <= 'F')
			d = static_cast<unsigned int>(*s - 'A' + 10);
		else
			break;
		// Checked before the multiplication: 0x0fffffff can take one more digit and become at most
		// 0xffffffff, while 0x10000000 would lose its top digit.
		if (x > 0x0fffffffu)
			return false;
		x = x * 16 + d;
	}
	if (!n)
		return false;
	*v = x;
	*p = s;
	return true;
}

// Steps over c if it is next; otherwise leaves the position alone, so the caller can try something
// else there.
bool scan_char(const char **p, char c)
{
	if (**p != c)
		return false;
	++*p;
	return true;
}

/* "h:h:h:h" or "h:h"; the count of numbers read (4 or 2), 0 on a failure. */
int scan_ids(const char **p, unsigned int ids[4])
{
	const char *s = *p;
	if (!scan_hex(&s, &ids[0]) || !scan_char(&s, ':') || !scan_hex(&s, &ids[1]))
		return 0;
	// The position after the second number is kept, since the subsystem pair is optional. If it is
	// absent or incomplete, scanning returns here and both IDs become 0, which the caller takes as
	// matching anything.
	const char *mark = s;
	if (scan_char(&s, ':') && scan_hex(&s, &ids[2]) && scan_char(&s, ':') && scan_hex(&s, &ids[3])) {
		*p = s;
		return 4;
	}
	ids[2] = ids[3] = 0;
	*p = mark;
	return 2;
}

/* "h:h:h.h" (domain, bus, slot, function) or "h:h.h" in domain 0. */
bool scan_address(const char **p, unsigned int a[4])
{
	const char *s = *p;
	unsigned int x, y, z, w;
	if (!scan_hex(&s, &x) || !scan_char(&s, ':') || !scan_hex(&s, &y))
		return false;
	// The separator after the second number decides the form. "0001:03:00.0" has a colon and gives
	// domain 1, bus 3, slot 0, function 0; "03:00.0" has a dot, so its first number is the bus.
	if (scan_char(&s, ':')) {
		if (!scan_hex(&s, &z) || !scan_char(&s, '.') || !scan_hex(&s, &w))
			return false;
		a[0] = x, a[1] = y, a[2] = z, a[3] = w;
	} else {
		if (!scan_char(&s, '.') || !scan_hex(&s, &z))
			return false;
		a[0] = 0, a[1] = x, a[2] = y, a[3] = z;
	}
	*p = s;
	return true;
}

// Returns the alignment in bytes asked for this device, or 0 for none. Entries are tried from left
// to right and the first match wins; one that can't be parsed ends the search. The lock is held
// throughout because p points into the shared buffer, which a sysfs write may replace.
resource_size_t pci_specified_resource_alignment(struct pci_dev *dev)
{
	resource_size_t align = 0;
	unsigned long flags;
	spin_lock_irqsave(&resource_alignment_lock, flags);
	const char *p = resource_alignment_param;
	if (!*p)
		goto out;
	if (pci_flags & PCI_PROBE_ONLY) {
		if (!probe_only_noted) {
			probe_only_noted = true;
			pr_info("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
		}
		goto out;
	}
	while (*p) {
		int align_order = -1;
		/*
		 * An order is a decimal number directly before "@". Every digit
		 * is read; a large order stays large (it is limited below)
		 * instead of wrapping to a small one.
		 */
		const char *q = p;
		int order = 0, digits = 0;
		// Accumulation stops once the value passes 30, so it can't exceed 309, but q still runs
		// over the remaining digits to find the "@".
		for (; *q >= '0' && *q <= '9'; q++, digits++)
			if (order <= 30)
				order = order * 10 + (*q - '0');
		// Without the "@" the digits belong to the address, as "03" does in "03:00.0", and p stays
		// where it was.
		if (digits && *q == '@') {
			align_order = order;
			p = q + 1;
		}
		bool match = false;
		if (!strncmp(p, "pci:", 4)) {
			p += 4;
			unsigned int ids[4];
			if (!scan_ids(&p, ids)) {
				pr_err("PCI: Can't parse resource_alignment parameter: pci:%s\n", p);
				break;
			}
			// An ID of 0 in the request is a wildcard: "pci:8086:0" matches every device of vendor
			// 0x8086.
			match = (!ids[0] || ids[0] == dev->vendor) && (!ids[1] || ids[1] == dev->device) &&
				(!ids[2] || ids[2] == dev->subsystem_vendor) &&
				(!ids[3] || ids[3] == dev->subsystem_device);
		} else {
			unsigned int a[4];
			if (!scan_address(&p, a)) {
				pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
				break;
			}
			match = a[0] == static_cast<unsigned int>(pci_domain_nr(dev->bus)) && a[1] == dev->bus->number &&
				a[2] == PCI_SLOT(dev->devfn) && a[3] == PCI_FUNC(dev->devfn);
		}
		if (match) {
			/* Orders past 30 do not fit: they are held at 30. */
			if (align_order > 30)
				align_order = 30;
			// "20@03:00.0" gives 1 << 20, or 1 MiB; without an order the alignment is 4096.
			align = align_order < 0 ? 4096 : static_cast<resource_size_t>(1) << align_order;
			break;
		}
		// Anything but a separator ends the list, including the final zero byte or a newline left
		// by a shell write.
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
out:
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	return align;
}

ssize_t pci_resource_alignment_show(struct bus_type *, char *buf)
{
	unsigned long flags;
	spin_lock_irqsave(&resource_alignment_lock, flags);
	ssize_t n = snprintf(buf, PAGE_SIZE, "%s", resource_alignment_param);
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	return n;
}

ssize_t pci_resource_alignment_store(struct bus_type *, const char *buf, size_t count)
{
	return pci_set_resource_alignment_param(buf, count);
}

struct bus_attribute bus_attr_resource_alignment = {{"resource_alignment", 0644}, pci_resource_alignment_show,
						    pci_resource_alignment_store};

int pci_resource_alignment_sysfs_init(void)
{
	return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_initcall(pci_resource_alignment_sysfs_init);

} // namespace

extern "C" {

// Does nothing for a function without the capability. dev->hdr_type must already be set, because
// bridges have one more dword ahead of the first entry.
void pci_ea_init(struct pci_dev *dev)
{
	int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
	if (!ea)
		return;
	u8 num_ent;
	pci_bus_read_config_byte(dev->bus, dev->devfn, ea + PCI_EA_NUM_ENT, &num_ent);
	num_ent &= PCI_EA_NUM_ENT_MASK;
	int offset = ea + PCI_EA_FIRST_ENT;
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE)
		offset = ea + PCI_EA_FIRST_ENT_BRIDGE;
	// pci_ea_read returns the next offset even for an entry it rejects, so one bad entry does not
	// hide those after it.
	for (int i = 0; i < num_ent; ++i)
		offset = pci_ea_read(dev, offset);
}

// Replaces the whole request, keeping at most 2047 bytes to leave room for the terminator, and
// returns the number kept. A count of 0 clears the request.
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
	if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
		count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
	unsigned long flags;
	spin_lock_irqsave(&resource_alignment_lock, flags);
	memcpy(resource_alignment_param, buf, count);
	resource_alignment_param[count] = 0;
	spin_unlock_irqrestore(&resource_alignment_lock, flags);
	return static_cast<ssize_t>(count);
}

void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
	// A virtual function has no memory BARs of its own to place; its ranges are carved from the VF
	// BARs of the physical function.
	if (dev->is_virtfn)
		return;
	resource_size_t align = pci_specified_resource_alignment(dev);
	if (!align)
		return;
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
		dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
		return;
	}
	dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// Decoding goes off before the resources lose their addresses, so the device stops answering
	// at ranges that may be given to others.
	command &= ~PCI_COMMAND_MEMORY;
	pci_write_config_word(dev, PCI_COMMAND, command);
	for (int i = 0; i <= PCI_IOV_RESOURCE_END; i++) {
		struct resource *r = &dev->resource[i];
		if (!(r->flags & IORESOURCE_MEM))
			continue;
		if (r->flags & IORESOURCE_PCI_FIXED) {
			dev_info(&dev->dev, "Ignoring requested alignment for BAR%d: %pR\n", i, r);
			continue;
		}
		resource_size_t size = resource_size(r);
		// A small BAR is enlarged to the alignment: with 1 MiB requested, a 4 KiB BAR becomes 0 to
		// 0xfffff. A larger one keeps its size.
		if (size < align) {
			size = align;
			dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i,
				 static_cast<unsigned long long>(size));
		}
		r->flags |= IORESOURCE_UNSET;
		r->end = size - 1;
		r->start = 0;
	}
	/* A bridge's memory windows follow what lies behind them: they are sized afresh too. */
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!(r->flags & IORESOURCE_MEM))
				continue;
			r->flags |= IORESOURCE_UNSET;
			// The end has to be computed before the start is cleared, since resource_size uses
			// both. A window from 0xe0000000 to 0xe00fffff becomes 0 to 0xfffff.
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		pci_disable_bridge_window(dev);
	}
}

} // extern "C"
