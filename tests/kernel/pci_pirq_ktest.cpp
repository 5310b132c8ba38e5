/*
 * Legacy PCI interrupt routing on a pc machine booted without IO-APIC
 * routing: the firmware's routing table is found and checked, the router
 * named in it is recognised, an edu device's pin is routed through it
 * and its interrupt arrives; the routers' register layouts and the rules
 * of the look-up on made-up tables and functions.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/interrupt.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include "fake_pci_tree_ktest.h"

namespace {

/* A table image: header, then n slot entries; the checksum is fixed up unless asked not to. */
struct TableImage {
	struct irq_routing_table hdr;
	struct irq_info slot[8];
};

void make_table(TableImage *img, int nslots, bool good_sum)
{
	memset(img, 0, sizeof(*img));
	img->hdr.signature = PIRQ_SIGNATURE;
	img->hdr.version = PIRQ_VERSION;
	img->hdr.size = static_cast<u16>(sizeof(img->hdr) + nslots * sizeof(struct irq_info));
	u8 sum = 0;
	const u8 *b = reinterpret_cast<const u8 *>(img);
	for (unsigned int i = 0; i < img->hdr.size; i++)
		sum = static_cast<u8>(sum + b[i]);
	img->hdr.checksum = static_cast<u8>(-sum + (good_sum ? 0 : 1));
}

void table_search(struct ktest *t)
{
	struct Case {
		const char *name;
		int size; /* 0: a well-formed table */
		bool good_sum;
		u16 version;
		bool found;
	};
	static const Case cases[] = {
		{"a well-formed table", 0, true, PIRQ_VERSION, true},
		{"size not a multiple of 16", 40, true, PIRQ_VERSION, false},
		{"size below the header", 16, true, PIRQ_VERSION, false},
		{"bytes not summing to zero", 0, false, PIRQ_VERSION, false},
		{"another version", 0, true, 0x0200, false},
	};
	constexpr size_t AREA = 1024;
	/* Room behind the searched area for a whole image, so that a table running past its end is still ours to write. */
	u8 *area = static_cast<u8 *>(kzalloc(AREA + sizeof(TableImage), GFP_KERNEL));
	KTEST_ASSERT(t, area);
	for (const Case &c : cases) {
		memset(area, 0, AREA + sizeof(TableImage));
		/* The case's table at 16, a good one after it at 256: the search goes on past a bad one. */
		auto *bad = reinterpret_cast<TableImage *>(area + 16);
		make_table(bad, 2, c.good_sum);
		/* Size and version are refused before the sum is taken. */
		if (c.size)
			bad->hdr.size = static_cast<u16>(c.size);
		bad->hdr.version = c.version;
		auto *good = reinterpret_cast<TableImage *>(area + 256);
		make_table(good, 1, true);
		struct irq_routing_table *rt = pirq_find_routing_table_in(area, area + AREA);
		KTEST_CASE_EQ(t, c.name, rt == &bad->hdr, c.found);
		if (!c.found)
			KTEST_CASE_EQ(t, c.name, rt == &good->hdr, true);
	}
	/* A table that would run past the end of the area is not read. */
	memset(area, 0, AREA + sizeof(TableImage));
	auto *last = reinterpret_cast<TableImage *>(area + AREA - 48);
	make_table(last, 2, true);
	KTEST_EXPECT(t, pirq_find_routing_table_in(area, area + AREA) == nullptr);
	kfree(area);
}

/* The machine's own routing needs this suite's boot: pc, "noapic pci=noacpi" and an edu device. */
bool own_boot()
{
	return ktest_named("pci_pirq");
}

/* What the firmware of this machine set up: a table, and a router that claims its device. */
void firmware_table(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	KTEST_ASSERT(t, pirq_table != nullptr);
	KTEST_EXPECT(t, !pirq_ioapic_routing());
	KTEST_ASSERT(t, pirq_router_dev != nullptr);
	KTEST_EXPECT_EQ(t, pirq_router_dev->bus->number, static_cast<unsigned int>(pirq_table->rtr_bus));
	KTEST_EXPECT_EQ(t, pirq_router_dev->devfn, static_cast<unsigned int>(pirq_table->rtr_devfn));
	KTEST_EXPECT(t, pirq_router.get != nullptr);
	KTEST_EXPECT(t, pirq_router.set != nullptr);
	KTEST_EXPECT(t, strcmp(pirq_router.name, "default") != 0);
}

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_IRQ_STATUS = 0x24, EDU_IRQ_RAISE = 0x60, EDU_IRQ_ACK = 0x64;

struct EduIrq {
	char *regs;
	atomic_t count;
};

irqreturn_t edu_intx(int, void *data)
{
	auto *e = static_cast<EduIrq *>(data);
	u32 st = readl(e->regs + EDU_IRQ_STATUS);
	if (!st)
		return IRQ_NONE;
	writel(st, e->regs + EDU_IRQ_ACK);
	atomic_inc(&e->count);
	return IRQ_HANDLED;
}

/* The edu device's pin, routed by the table through the router, delivers its interrupt. */
void routed_interrupt(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	KTEST_ASSERT(t, pdev);
	KTEST_ASSERT(t, pci_enable_device(pdev) == 0);
	u8 pin = 0;
	pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
	KTEST_EXPECT(t, pin >= 1 && pin <= 4);
	KTEST_EXPECT(t, pdev->irq > 0 && pdev->irq < 16);
	/* The interrupt is the one the router steers the table's link to, and it is level-triggered. */
	struct irq_info *info = pirq_slots(pirq_table);
	int link = 0;
	for (int i = 0; i < pirq_nr_slots(pirq_table); i++)
		if (info[i].bus == pdev->bus->number && PCI_SLOT(info[i].devfn) == PCI_SLOT(pdev->devfn))
			link = info[i].irq[pin - 1].link;
	KTEST_EXPECT(t, link != 0);
	if (link && pirq_router.get)
		KTEST_EXPECT_EQ(t, pirq_router.get(pirq_router_dev, pdev, link), static_cast<int>(pdev->irq));
	KTEST_EXPECT(t, (elcr_irq_mask >> pdev->irq) & 1);
	KTEST_EXPECT(t, (inb(static_cast<u16>(0x4d0 + pdev->irq / 8)) >> (pdev->irq % 8)) & 1);

	auto *e = static_cast<EduIrq *>(kzalloc(sizeof(EduIrq), GFP_KERNEL));
	KTEST_ASSERT(t, e);
	e->regs = static_cast<char *>(pci_ioremap_bar(pdev, 0));
	KTEST_ASSERT(t, e->regs);
	KTEST_ASSERT(t, request_irq(pdev->irq, edu_intx, IRQ_REQ_SHARED, "edu-intx", e) == 0);
	for (int round = 1; round <= 3; round++) {
		writel(1, e->regs + EDU_IRQ_RAISE);
		/* Only a bound on failure: a stalled host may take long. */
		for (int i = 0; i < 2000 && atomic_read(&e->count) < round; i++)
			msleep(5);
		KTEST_EXPECT_EQ(t, atomic_read(&e->count), round);
	}
	free_irq(pdev->irq, e);
	iounmap(e->regs);
	kfree(e);
	pci_disable_device(pdev);
	pci_dev_put(pdev);
}

/*
 * The routers' registers: a made-up router function with the given IDs
 * (and the table's compatible IDs) is recognised, and reading and
 * steering a link touch the register the layout says.
 */
void router_registers(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;         /* the router function's own IDs */
		u16 rtr_vendor, rtr_device; /* the table's compatible router, 0 for none */
		const char *want_name;
		int link;
		int reg;
		u8 preset; /* the register's byte before the read */
		int want_get;
		int set_irq;
		u8 want_after_set;
	};
	static const Case cases[] = {
		{"PIIX: the link's byte", 0x8086, 0x7000, 0, 0, "PIIX/ICH", 0x61, 0x61, 11, 11, 5, 5},
		{"PIIX: 16 and above read as none", 0x8086, 0x7000, 0, 0, "PIIX/ICH", 0x62, 0x62, 0x80, 0, 10, 10},
		{"ICH range member", 0x8086, 0x1c4a, 0, 0, "PIIX/ICH", 0x60, 0x60, 9, 9, 9, 9},
		{"ICH9 0x2919 routes", 0x8086, 0x2919, 0, 0, "PIIX/ICH", 0x60, 0x60, 7, 7, 9, 9},
		{"0x2918 between listed IDs does not", 0x8086, 0x2918, 0, 0, "default", 0x60, 0x60, 7, 0, 0, 7},
		{"ALi: translated nibble", 0x10b9, 0x1533, 0, 0, "ALI", 2, 0x48, 0x30, 10, 11, 0x90},
		{"ITE: link 1 is nibble 1", 0x1283, 0xe886, 0, 0, "ITE", 1, 0x43, 0x5a, 5, 3, 0x3a},
		{"VIA 586: link 1 is nibble 3", 0x1106, 0x0586, 0, 0, "VIA", 1, 0x56, 0xb7, 11, 4, 0x47},
		{"VIA with 586 table ID: ordinary layout", 0x1106, 0x0686, 0x1106, 0x0586, "VIA", 4, 0x57, 0xc1, 12, 9,
		 0x91},
		{"OPTi: link / 16", 0x1045, 0xc700, 0, 0, "OPTI", 0x21, 0xb9, 0x57, 7, 3, 0x53},
		{"SiS: bit 7 disables", 0x1039, 0x0008, 0, 0, "SIS", 2, 0x42, 0x8b, 0, 0, 0x80},
		{"SiS: low bits kept apart", 0x1039, 0x0008, 0, 0, "SIS", 3, 0x43, 0x35, 5, 10, 0x3a},
		{"Cyrix: nibble xor 1", 0x1078, 0x0002, 0, 0, "NatSemi", 1, 0x5c, 0x6e, 6, 3, 0x3e},
		{"VLSI: link 3", 0x1004, 0x0102, 0, 0, "VLSI 82C534", 3, 0x75, 0x4c, 12, 9, 0x49},
		{"AMD 768", 0x1022, 0x7443, 0, 0, "AMD768", 2, 0x56, 0xa3, 10, 5, 0x53},
		{"table ID claims a router of another ID", 0x8086, 0xffff, 0x8086, 0x7000, "PIIX/ICH", 0x63, 0x63, 10, 10,
		 11, 11},
		{"unknown router: default", 0x1af4, 0x1000, 0, 0, "default", 0x60, 0x60, 10, 0, 0, 10},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(1, 0), c.vendor, c.device, 0x060100 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(f, c.reg & ~3, 0, 4);
		s.t->put(f, c.reg, c.preset, 1);
		s.t->set_wmask(f, c.reg & ~3, 0xffffffff);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *router = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, router);
		struct irq_routing_table rt = {};
		rt.rtr_vendor = c.rtr_vendor;
		rt.rtr_device = c.rtr_device;
		struct irq_router r = {};
		bool claimed = pirq_find_router(&r, router, &rt);
		KTEST_CASE_EQ(t, c.name, claimed, strcmp(c.want_name, "default") != 0);
		KTEST_CASE_EQ(t, c.name, strcmp(r.name, c.want_name), 0);
		if (!claimed) {
			KTEST_CASE_EQ(t, c.name, r.get == nullptr && r.set == nullptr, true);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, r.get(router, router, c.link), c.want_get);
		KTEST_CASE_EQ(t, c.name, r.set(router, router, c.link, c.set_irq), 1);
		u8 after = 0;
		pci_read_config_byte(router, c.reg, &after);
		KTEST_CASE_EQ(t, c.name, after, c.want_after_set);
	}
}

/* A look-up on made-up functions of segment 0 against a made-up table; global routing state is put back. */
struct Saved {
	struct irq_routing_table *table;
	struct irq_router router;
	struct pci_dev *router_dev;
	int penalty[16];
	u16 elcr_mask;
	u8 elcr[2];
	unsigned int probe;

	void save()
	{
		table = pirq_table;
		router = pirq_router;
		router_dev = pirq_router_dev;
		memcpy(penalty, pirq_penalty, sizeof(penalty));
		elcr_mask = elcr_irq_mask;
		elcr[0] = inb(0x4d0);
		elcr[1] = inb(0x4d1);
		probe = pci_probe;
	}
	void restore()
	{
		pirq_table = table;
		pirq_router = router;
		pirq_router_dev = router_dev;
		memcpy(pirq_penalty, penalty, sizeof(penalty));
		elcr_irq_mask = elcr_mask;
		outb(elcr[0], 0x4d0);
		outb(elcr[1], 0x4d1);
		pci_probe = probe;
	}
};

constexpr int FAKE_BUS = 0x40;
constexpr u16 TEST_VENDOR = 0x1234, TEST_DEVICE = 0xbee5;

void lookup_rules(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct Case {
		const char *name;
		u8 link;
		u16 mask;
		u8 router_reg;     /* the router's byte for the link before the look-up */
		bool router;       /* a PIIX router is there (else: the default, without get and set) */
		unsigned int class_; /* the device's class code >> 8 */
		bool use_pirq_mask;
		int dev_irq;       /* the device's interrupt before the look-up */
		int want_ret, want_irq;
		u8 want_router_reg;
	};
	static const Case cases[] = {
		{"a hard-wired link", 0xf5, 0x0020, 0, true, 0x0200, false, 0, 1, 5, 0x80},
		{"the router's link", 0x60, 0x0c00, 11, true, 0x0200, false, 0, 1, 11, 11},
		{"an unrouted link gets the cheapest IRQ", 0x61, 0x0c00, 0x80, true, 0x0200, false, 0, 1, 11, 11},
		{"a display is never steered", 0x61, 0x0c00, 0x80, true, 0x0300, false, 0, 0, 0, 0x80},
		{"one IRQ in the mask: guessed", 0x62, 0x0800, 0x80, false, 0x0200, false, 0, 1, 11, 0x80},
		{"no link for the pin", 0x00, 0x0c00, 0, true, 0x0200, false, 0, 0, 0, 0x80},
		{"firmware IRQ outside the mask, pci=usepirqmask", 0x61, 0x0800, 0x80, true, 0x0200, true, 10, 1, 11, 11},
		/* An interrupt line of 0xff is "unknown", not an IRQ to steer the link to. */
		{"firmware IRQ past the ISA range", 0x61, 0x0c00, 0x80, true, 0x0200, false, 255, 1, 11, 11},
		{"firmware IRQ past the ISA range, pci=usepirqmask", 0x61, 0x0c00, 0x80, true, 0x0200, true, 255, 1, 11, 11},
	};
	for (const Case &c : cases) {
		Saved sv;
		sv.save();
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->sysdata.domain = 0;
		int rf = s.t->add(-1, PCI_DEVFN(1, 0), 0x8086, 0x7198, 0x060100 << 8, PCI_HEADER_TYPE_NORMAL);
		/* Links 0x60-0x63 start unrouted; the case's link holds its byte. */
		bool real_link = c.link >= 0x60 && c.link <= 0x63;
		s.t->put(rf, 0x60, 0x80808080, 4);
		if (real_link)
			s.t->put(rf, c.link, c.router_reg, 1);
		s.t->set_wmask(rf, 0x60, 0xffffffff);
		/* A function of slot 3 that is not function 0: the slot's entry serves every function. */
		s.t->add(-1, PCI_DEVFN(3, 0), TEST_VENDOR, TEST_DEVICE, 0x088000 << 8, PCI_HEADER_TYPE_NORMAL | 0x80);
		int df = s.t->add(-1, PCI_DEVFN(3, 2), TEST_VENDOR, TEST_DEVICE, c.class_ << 16, PCI_HEADER_TYPE_NORMAL);
		s.t->put(df, PCI_INTERRUPT_PIN, 1, 1);
		KTEST_ASSERT(t, s.scan(FAKE_BUS));
		pci_bus_add_devices(s.root);
		struct pci_bus *bus = pci_find_bus(0, FAKE_BUS);
		struct pci_dev *router = bus ? pci_get_slot(bus, PCI_DEVFN(1, 0)) : nullptr;
		struct pci_dev *dev = bus ? pci_get_slot(bus, PCI_DEVFN(3, 2)) : nullptr;
		KTEST_ASSERT(t, router && dev);
		TableImage img;
		make_table(&img, 1, true);
		img.slot[0].bus = FAKE_BUS;
		img.slot[0].devfn = PCI_DEVFN(3, 0);
		img.slot[0].irq[0].link = c.link;
		img.slot[0].irq[0].bitmap = c.mask;
		pirq_table = &img.hdr;
		pirq_router_dev = router;
		if (c.router)
			pirq_find_router(&pirq_router, router, &img.hdr);
		else
			pirq_router = irq_router{"default", 0, 0, nullptr, nullptr};
		/* IRQ 11 is the cheapest of the mask. */
		pirq_penalty[10] = 50;
		pirq_penalty[11] = 0;
		if (c.use_pirq_mask)
			pci_probe |= PCI_USE_PIRQ_MASK;
		dev->irq = static_cast<unsigned int>(c.dev_irq);
		int ret = pirq_ioapic_routing() ? -1 : pcibios_lookup_irq(dev, 1);
		KTEST_CASE_EQ(t, c.name, ret, c.want_ret);
		KTEST_CASE_EQ(t, c.name, static_cast<int>(dev->irq), c.want_ret ? c.want_irq : c.dev_irq);
		u8 reg = 0;
		pci_read_config_byte(router, real_link ? c.link : 0x60, &reg);
		KTEST_CASE_EQ(t, c.name, reg, c.want_router_reg);
		pci_dev_put(dev);
		pci_dev_put(router);
		sv.restore();
	}
}

/* Two functions on one link: both get its interrupt and its penalty grows by one for each. */
void shared_link(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	Saved sv;
	sv.save();
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->sysdata.domain = 0;
	int rf = s.t->add(-1, PCI_DEVFN(1, 0), 0x8086, 0x7198, 0x060100 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->put(rf, 0x60, 0x8080800b, 4);
	s.t->set_wmask(rf, 0x60, 0xffffffff);
	int a = s.t->add(-1, PCI_DEVFN(3, 0), TEST_VENDOR, TEST_DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	int b = s.t->add(-1, PCI_DEVFN(4, 0), TEST_VENDOR, TEST_DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->put(a, PCI_INTERRUPT_PIN, 1, 1);
	s.t->put(b, PCI_INTERRUPT_PIN, 2, 1);
	KTEST_ASSERT(t, s.scan(FAKE_BUS));
	pci_bus_add_devices(s.root);
	struct pci_bus *bus = pci_find_bus(0, FAKE_BUS);
	KTEST_ASSERT(t, bus);
	struct pci_dev *router = pci_get_slot(bus, PCI_DEVFN(1, 0));
	struct pci_dev *da = pci_get_slot(bus, PCI_DEVFN(3, 0));
	struct pci_dev *db = pci_get_slot(bus, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, router && da && db);
	TableImage img;
	make_table(&img, 2, true);
	img.slot[0] = {.bus = FAKE_BUS, .devfn = PCI_DEVFN(3, 0), .irq = {{0x60, 0x0e00}, {0x61, 0x0e00}, {}, {}},
		       .slot = 3, .rfu = 0};
	/* Slot 4's pin B is wired to the same link as slot 3's pin A. */
	img.slot[1] = {.bus = FAKE_BUS, .devfn = PCI_DEVFN(4, 0), .irq = {{0x62, 0x0e00}, {0x60, 0x0e00}, {}, {}},
		       .slot = 4, .rfu = 0};
	pirq_table = &img.hdr;
	pirq_router_dev = router;
	pirq_find_router(&pirq_router, router, &img.hdr);
	da->irq = 0;
	db->irq = 0;
	int before = pirq_penalty[11];
	KTEST_EXPECT_EQ(t, pcibios_lookup_irq(da, 1), 1);
	KTEST_EXPECT_EQ(t, da->irq, 11u);
	KTEST_EXPECT_EQ(t, db->irq, 11u);
	KTEST_EXPECT_EQ(t, pirq_penalty[11] - before, 2);
	pci_dev_put(db);
	pci_dev_put(da);
	pci_dev_put(router);
	sv.restore();
}

/* Which devices keep their interrupt mapping while they go to sleep. */
void keep_irq_while_sleeping(struct ktest *t)
{
	struct Case {
		const char *name;
		bool prepared;
		enum rpm_status status;
		bool want;
	};
	static const Case cases[] = {
		{"active", false, RPM_ACTIVE, false},
		{"suspended at run time", false, RPM_SUSPENDED, false},
		{"resuming", false, RPM_RESUMING, false},
		{"suspending at run time", false, RPM_SUSPENDING, true},
		{"prepared for system sleep", true, RPM_ACTIVE, true},
	};
	for (const Case &c : cases) {
		struct device dev = {};
		dev.power.is_prepared = c.prepared;
		dev.power.runtime_status = c.status;
		KTEST_CASE_EQ(t, c.name, mp_should_keep_irq(&dev), c.want);
	}
}

} // namespace

KTEST_SUITE(pci_pirq,
	KTEST_CASE(table_search),
	KTEST_CASE(firmware_table),
	KTEST_CASE(routed_interrupt),
	KTEST_CASE(router_registers),
	KTEST_CASE(lookup_rules),
	KTEST_CASE(shared_link),
	KTEST_CASE(keep_irq_while_sleeping));
