/*
 * Chipset corrections for I/O blocks and HyperTransport MSI mappings:
 * the PIIX4 power-management function's ACPI and SMBus blocks claimed on
 * QEMU's pc machine where its registers put them, a made-up CS5536 ISA
 * bridge whose header lies about its BARs, and the HT MSI mapping states
 * of made-up functions.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"
#include <asm/hpet.h>
#include "../../drivers/pci/pci.h"

namespace {

/* Each block sits where the function's base register says, in slots 13 and 14, claimed. */
void piix4_blocks_claimed(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(0x8086, 0x7113, nullptr);
	if (!dev)
		KTEST_SKIP(t, "no PIIX4 power-management function on this machine");
	struct Block {
		int reg, slot;
		resource_size_t size;
	};
	static const Block blocks[] = {{0x40, PCI_BRIDGE_RESOURCES, 64}, {0x90, PCI_BRIDGE_RESOURCES + 1, 16}};
	for (const Block &b : blocks) {
		u16 base;
		pci_read_config_word(dev, b.reg, &base);
		base = static_cast<u16>(base & ~(b.size - 1));
		struct resource *r = &dev->resource[b.slot];
		if (!base) {
			KTEST_EXPECT_EQ(t, r->flags, 0ul);
			continue;
		}
		KTEST_EXPECT_EQ(t, r->start, static_cast<resource_size_t>(base));
		KTEST_EXPECT_EQ(t, resource_size(r), b.size);
		KTEST_EXPECT(t, r->flags & IORESOURCE_IO);
		KTEST_EXPECT(t, r->parent != nullptr);
	}
	pci_dev_put(dev);
}

void cs5536_bars_fixed(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(15, 0), 0x1022, 0x2090, 0x060100 << 8, PCI_HEADER_TYPE_NORMAL);
	/* The header sizes BAR 0 at 16 ports; the block is really 8, 256 and 64 ports. */
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0x6001, 0xfff1);
	s.t->bar(f, PCI_BASE_ADDRESS_1, 0x6101, 0xfff1);
	s.t->bar(f, PCI_BASE_ADDRESS_2, 0x6241, 0xfff1);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(15, 0));
	KTEST_ASSERT(t, d);
	struct Want {
		int bar;
		resource_size_t start, size;
	};
	static const Want want[] = {{0, 0x6000, 8}, {1, 0x6100, 256}, {2, 0x6240, 64}};
	for (const Want &w : want) {
		struct resource *r = &d->resource[w.bar];
		KTEST_EXPECT_EQ(t, r->start, w.start);
		KTEST_EXPECT_EQ(t, resource_size(r), w.size);
		KTEST_EXPECT(t, (r->flags & (IORESOURCE_IO | IORESOURCE_PCI_FIXED)) == (IORESOURCE_IO | IORESOURCE_PCI_FIXED));
	}
}

void ht_msi_mapping_states(struct ktest *t)
{
	constexpr int HT = 0x50;
	struct Case {
		const char *name;
		bool cap;
		u8 flags;
		int want_check, want_enabled;
	};
	static const Case cases[] = {
		{"no mapping", false, 0, 0, 0},
		{"a mapping, off", true, 0x00, 1, 0},
		{"a mapping, on", true, 0x01, 2, 1},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(2, 0), 0x1234, 0xbee8, 0x060000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.cap) {
			s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			s.t->put(f, PCI_CAPABILITY_LIST, HT, 1);
			s.t->put(f, HT, PCI_CAP_ID_HT | static_cast<u32>(c.flags) << 16 | HT_CAPTYPE_MSI_MAPPING << 24, 4);
		}
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, ht_check_msi_mapping(d), c.want_check);
		KTEST_CASE_EQ(t, c.name, msi_ht_cap_enabled(d), c.want_enabled);
	}
}

/* BARs the x86 corrections pin: the SB600's BAR that shows the HPET, the Siemens interrupt controller's. */
void x86_fixed_bars(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		u8 rev;
		int bar;
		bool at_hpet, want_fixed;
	};
	static const Case cases[] = {
		{"SB600 BAR at the HPET", 0x1002, 0x4385, 0x30, 1, true, true},
		{"SB600 BAR elsewhere", 0x1002, 0x4385, 0x30, 1, false, false},
		{"Siemens interrupt controller", 0x110a, 0x0015, 0x00, 0, false, true},
	};
	if (!hpet_address)
		KTEST_SKIP(t, "no HPET on this machine");
	u8 saved_hpet_msi = hpet_msi_disable;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(16, 0), c.vendor, c.device, 0x0c0500 << 8 | c.rev, PCI_HEADER_TYPE_NORMAL);
		u32 base = c.at_hpet ? static_cast<u32>(hpet_address) : 0xfe800000u;
		s.t->bar(f, PCI_BASE_ADDRESS_0 + 4 * c.bar, base, 0xfffffc00);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(16, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, (d->resource[c.bar].flags & IORESOURCE_PCI_FIXED) != 0, c.want_fixed);
	}
	hpet_msi_disable = saved_hpet_msi;
}

} // namespace

KTEST_SUITE(pci_io_quirks,
	KTEST_CASE(piix4_blocks_claimed),
	KTEST_CASE(cs5536_bars_fixed),
	KTEST_CASE(ht_msi_mapping_states),
	KTEST_CASE(x86_fixed_bars));
