/*
 * The AMD chipset identification behind the USB workarounds: on this
 * machine (no AMD southbridge) and with made-up SMBus and northbridge
 * functions of each generation, which checks answer yes, and that the
 * record holds its devices until the last user lets go.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <asm/hpet.h>
#include "fake_pci_tree_ktest.h"
#include "../../drivers/usb/host/pci-quirks.h"

namespace {

void no_amd_chipset(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, usb_amd_find_chipset_info(), 0);
	KTEST_EXPECT(t, !usb_amd_hang_symptom_quirk());
	KTEST_EXPECT(t, !usb_amd_prefetch_quirk());
	struct pci_dev *any = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (any) {
		KTEST_EXPECT(t, !usb_hcd_amd_remote_wakeup_quirk(any));
		usb_amd_dev_put();
		pci_dev_put(any);
	}
	/* Nothing to program: the nested requests change no register. */
	usb_amd_quirk_pll_disable();
	usb_amd_quirk_pll_disable();
	usb_amd_quirk_pll_enable();
	usb_amd_quirk_pll_enable();
	for (int i = 0; i < 3; i++)
		usb_amd_dev_put();
}

void generations(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		u8 rev;
		u16 nb_device; /* 0: none */
		int pll;
		bool hang, prefetch, wakeup;
	};
	static const Case cases[] = {
		{"SB600", 0x1002, 0x4385, 0x14, 0x9601, 0, true, false, false},
		{"SB700 rev 0x3a", 0x1002, 0x4385, 0x3a, 0x9601, 1, true, false, false},
		{"SB700 rev 0x3c", 0x1002, 0x4385, 0x3c, 0x9601, 0, false, false, false},
		{"SB800", 0x1002, 0x4385, 0x42, 0x1510, 1, false, true, false},
		{"SB800 without a northbridge", 0x1002, 0x4385, 0x42, 0, 1, false, true, false},
		{"an unknown ATI revision", 0x1002, 0x4385, 0x20, 0x9601, 0, false, false, false},
		{"Hudson-2", 0x1022, 0x780b, 0x13, 0x9600, 1, false, false, false},
		{"Bolton", 0x1022, 0x780b, 0x16, 0x9601, 1, false, false, false},
		{"Yangtze", 0x1022, 0x780b, 0x39, 0x9601, 0, false, false, true},
		{"Taishan", 0x1022, 0x145c, 0x00, 0, 1, false, false, true},
	};
	u8 saved_hpet_msi = hpet_msi_disable;
	for (const Case &c : cases) {
		{
			Scan s;
			KTEST_ASSERT(t, s.t);
			int sm = s.t->add(-1, PCI_DEVFN(20, 0), c.vendor, c.device, 0x0c0500 << 8 | c.rev,
					  PCI_HEADER_TYPE_NORMAL);
			if (c.nb_device)
				s.t->add(-1, PCI_DEVFN(0, 0), 0x1022, c.nb_device, 0x060000 << 8, PCI_HEADER_TYPE_NORMAL);
			(void)sm;
			KTEST_ASSERT(t, s.scan());
			struct pci_dev *smbus = s.dev(0, PCI_DEVFN(20, 0));
			KTEST_ASSERT(t, smbus);
			pci_bus_add_devices(s.root);
			KTEST_CASE_EQ(t, c.name, usb_amd_find_chipset_info(), c.pll);
			/* A second user gets the stored answer. */
			KTEST_CASE_EQ(t, c.name, usb_amd_find_chipset_info(), c.pll);
			KTEST_CASE_EQ(t, c.name, usb_amd_hang_symptom_quirk(), c.hang);
			KTEST_CASE_EQ(t, c.name, usb_amd_prefetch_quirk(), c.prefetch);
			KTEST_CASE_EQ(t, c.name, usb_hcd_amd_remote_wakeup_quirk(smbus), c.wakeup);
			for (int i = 0; i < 5; i++)
				usb_amd_dev_put();
		}
		/* The last user let go: with the functions gone nothing is found again. */
		KTEST_CASE_EQ(t, c.name, usb_amd_prefetch_quirk(), false);
		usb_amd_dev_put();
	}
	hpet_msi_disable = saved_hpet_msi;
}

/* The prefetch bits of an SB800 controller and the ASMedia write handshake, on made-up functions. */
void controller_registers(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(3, 0), 0x1b21, 0x1042, 0x0c0330 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->set_wmask(f, 0x50, 0xffff);
	s.t->put(f, 0x50, 0x0401, 2);
	s.t->set_wmask(f, 0xe0, 0x00);
	s.t->set_wmask(f, 0xf8, 0xffffffff);
	s.t->set_wmask(f, 0xfc, 0xffffffff);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, d);
	sb800_prefetch(&d->dev, 1);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0x50) & 0xffff, 0x0701u);
	sb800_prefetch(&d->dev, 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0x50) & 0xffff, 0x0401u);
	/* Ready at once (the control byte is read-only 0 here): both commands go out, the last one stays. */
	usb_asmedia_modifyflowcontrol(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0xf8), 0xbau);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0xfc), 0u);
	/* A device that went away answers all ones: nothing is written. */
	s.t->put(f, 0xe0, 0xff, 1);
	s.t->put(f, 0xf8, 0, 4);
	usb_asmedia_modifyflowcontrol(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0xf8), 0u);
}

} // namespace

KTEST_SUITE(usb_amd_quirks, KTEST_CASE(no_amd_chipset), KTEST_CASE(generations), KTEST_CASE(controller_registers));
