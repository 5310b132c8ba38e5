/*
 * USB host controllers taken over from the firmware on QEMU's UHCI, EHCI
 * and xHCI functions: after start-up each one is stopped with its
 * interrupts off; a controller set running again is stopped again by the
 * hand-off; and which UHCI states need a full reset.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <asm/io.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include "fake_pci_ktest.h"
#include "../../drivers/usb/host/pci-quirks.h"

namespace {

constexpr unsigned int CLASS_UHCI = 0x0c0300, CLASS_EHCI = 0x0c0320, CLASS_XHCI = 0x0c0330;

/* The first USB controller of this programming interface. */
struct pci_dev *find_class(unsigned int class_)
{
	return pci_get_class(class_, nullptr);
}

unsigned long uhci_io_base(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (pci_resource_flags(dev, i) & IORESOURCE_IO)
			return static_cast<unsigned long>(pci_resource_start(dev, i));
	return 0;
}

/* Whether the controller is stopped with its interrupts off. */
bool uhci_stopped(unsigned long base)
{
	return !(inw(static_cast<u16>(base)) & 0x1) && inw(static_cast<u16>(base + 4)) == 0;
}

bool ehci_stopped(char *regs)
{
	char *op = regs + readb(regs);
	return !(readl(op) & 0x1) && (readl(op + 4) & 0x1000) && readl(op + 8) == 0;
}

bool xhci_stopped(char *regs)
{
	char *op = regs + (readl(regs) & 0xff);
	return !(readl(op) & (0x1 | 0x4 | 0x8)) && (readl(op + 4) & 0x1);
}

/* The controllers are this suite's boot's own (QEMU's UHCI, EHCI and xHCI). */
bool own_boot()
{
	return ktest_named("usb_handoff");
}

/* Each controller as start-up left it, then set running and handed off once more. */
void handed_off_and_halted(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct pci_dev *uhci = find_class(CLASS_UHCI), *ehci = find_class(CLASS_EHCI), *xhci = find_class(CLASS_XHCI);
	KTEST_ASSERT(t, uhci && ehci && xhci);

	unsigned long base = uhci_io_base(uhci);
	KTEST_ASSERT(t, base != 0);
	KTEST_EXPECT(t, uhci_stopped(base));
	outw(0x1, static_cast<u16>(base));     /* run */
	outw(0x000f, static_cast<u16>(base + 4)); /* every interrupt on */
	quirk_usb_early_handoff(uhci);
	KTEST_EXPECT(t, uhci_stopped(base));

	char *eregs = static_cast<char *>(pci_ioremap_bar(ehci, 0));
	KTEST_ASSERT(t, eregs);
	KTEST_EXPECT(t, ehci_stopped(eregs));
	char *eop = eregs + readb(eregs);
	writel(0x3f, eop + 8);
	writel(readl(eop) | 0x1, eop);
	KTEST_EXPECT(t, !ehci_stopped(eregs));
	quirk_usb_early_handoff(ehci);
	KTEST_EXPECT(t, ehci_stopped(eregs));
	iounmap(eregs);

	char *xregs = static_cast<char *>(pci_ioremap_bar(xhci, 0));
	KTEST_ASSERT(t, xregs);
	KTEST_EXPECT(t, xhci_stopped(xregs));
	char *xop = xregs + (readl(xregs) & 0xff);
	writel(readl(xop) | 0x1 | 0x4, xop);
	KTEST_EXPECT(t, !xhci_stopped(xregs));
	quirk_usb_early_handoff(xhci);
	KTEST_EXPECT(t, xhci_stopped(xregs));
	iounmap(xregs);

	/* The hand-off gives back the enable it took. */
	KTEST_EXPECT(t, !pci_is_enabled(uhci) && !pci_is_enabled(ehci) && !pci_is_enabled(xhci));
	pci_dev_put(xhci);
	pci_dev_put(ehci);
	pci_dev_put(uhci);
}

/* Which states a UHCI controller may be left in without a reset: the one a suspended driver leaves. */
void uhci_reset_needed(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct Case {
		const char *name;
		u16 cmd, intr;
		int want;
	};
	static const Case cases[] = {
		{"configured and globally suspended", 0x0048, 0x0000, 0},
		{"suspended with resume interrupts", 0x0048, 0x0002, 0},
		{"running", 0x0049, 0x0000, 1},
		{"not configured", 0x0008, 0x0000, 1},
		{"not suspended", 0x0040, 0x0000, 1},
		{"other interrupts on", 0x0048, 0x0004, 1},
	};
	struct pci_dev *uhci = find_class(CLASS_UHCI);
	KTEST_ASSERT(t, uhci);
	unsigned long base = uhci_io_base(uhci);
	KTEST_ASSERT(t, base != 0);
	for (const Case &c : cases) {
		outw(c.cmd, static_cast<u16>(base));
		outw(c.intr, static_cast<u16>(base + 4));
		KTEST_CASE_EQ(t, c.name, uhci_check_and_reset_hc(uhci, base), c.want);
		if (c.want)
			KTEST_CASE_EQ(t, c.name, uhci_stopped(base) && inw(static_cast<u16>(base)) == 0, true);
	}
	/* Left as start-up left it: stopped, interrupts off. */
	uhci_reset_hc(uhci, base);
	KTEST_EXPECT(t, uhci_stopped(base));
	pci_dev_put(uhci);
}

/*
 * A machine whose firmware hangs when asked for its EHCI controller: the
 * firmware is not asked and not waited for, its semaphore is cleared, its
 * SMIs go off and the ports stay routed as they were.
 */
void ehci_of_a_listed_machine_not_asked(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct pci_dev *ehci = find_class(CLASS_EHCI);
	KTEST_ASSERT(t, ehci);
	char *regs = static_cast<char *>(pci_ioremap_bar(ehci, 0));
	KTEST_ASSERT(t, regs);
	int eecp = static_cast<int>((readl(regs + 8) >> 8) & 0xff);
	u32 cap = 0;
	if (eecp)
		pci_read_config_dword(ehci, eecp, &cap);
	KTEST_ASSERT(t, eecp && (cap & 0xff) == 1);
	/* The firmware holds it. */
	pci_write_config_byte(ehci, eecp + 2, 1);
	pci_read_config_dword(ehci, eecp, &cap);
	KTEST_ASSERT(t, cap & (1u << 16));
	char *op = regs + readb(regs);
	writel(1, op + 0x40);

	const char *fields[DMI_STRING_MAX] = {};
	fields[DMI_BOARD_NAME] = "M11JB";
	fields[DMI_BIOS_VERSION] = "Lucid-CE-1";
	dmi_made_up_machine(fields);
	const u16 device = ehci->device;
	ehci->device = 0x27cc;
	quirk_usb_early_handoff(ehci);
	ehci->device = device;
	dmi_made_up_restore();

	pci_read_config_dword(ehci, eecp, &cap);
	u32 smi = ~0u;
	pci_read_config_dword(ehci, eecp + 4, &smi);
	KTEST_EXPECT(t, !(cap & (1u << 16)));
	KTEST_EXPECT(t, !(cap & (1u << 24)));
	KTEST_EXPECT_EQ(t, smi, 0u);
	KTEST_EXPECT_EQ(t, readl(op + 0x40), 1u);
	KTEST_EXPECT(t, ehci_stopped(regs));
	iounmap(regs);
	pci_dev_put(ehci);
}

/*
 * An EHCI function of our own making over QEMU's EHCI registers, whose
 * capability list points back into the header: the walk stops there, so
 * no legacy-support write lands on the BAR behind it. Capabilities before
 * it are still handled.
 */
void ehci_capability_pointer_into_header(struct ktest *t)
{
	if (!own_boot())
		KTEST_SKIP(t, "needs its own boot");
	struct pci_dev *ehci = find_class(CLASS_EHCI);
	KTEST_ASSERT(t, ehci);
	const resource_size_t start = pci_resource_start(ehci, 0), len = pci_resource_len(ehci, 0);
	char *regs = static_cast<char *>(pci_ioremap_bar(ehci, 0));
	KTEST_ASSERT(t, regs);
	const int eecp = static_cast<int>((readl(regs + 8) >> 8) & 0xff);
	iounmap(regs);
	pci_dev_put(ehci);
	KTEST_ASSERT(t, eecp >= 0x40 && eecp <= 0xf8 && !(eecp & 3));

	FakePciDev fd(0x1234, 0x0001, 0, 0, CLASS_EHCI);
	KTEST_ASSERT(t, fd.f);
	fd.f->mem_bar(0, start, len);
	fd.f->set32(PCI_BASE_ADDRESS_0, static_cast<u32>(start));
	/* Cache line size 1 reads as a legacy-support capability with no next one. */
	fd.f->cfg[PCI_CACHE_LINE_SIZE] = 1;
	/* The firmware's legacy capability, then a pointer to 0x0c. */
	fd.f->set32(eecp, 1 | 0x0c << 8);
	fd.f->set32(eecp + 4, 0xe000003f);
	quirk_usb_early_handoff(fd.dev());
	KTEST_EXPECT_EQ(t, fd.f->cfg32(eecp + 4), 0u);
	KTEST_EXPECT_EQ(t, fd.f->cfg32(PCI_BASE_ADDRESS_0), static_cast<u32>(start));
	KTEST_EXPECT(t, !pci_is_enabled(fd.dev()));
}

} // namespace

KTEST_SUITE(usb_handoff,
	KTEST_CASE(handed_off_and_halted),
	KTEST_CASE(uhci_reset_needed),
	KTEST_CASE(ehci_of_a_listed_machine_not_asked),
	KTEST_CASE(ehci_capability_pointer_into_header));
