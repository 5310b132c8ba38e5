/*
 * The Atom power management controller on a Cherryview platform
 * controller of our own making whose register window is the last page of
 * the VGA card's frame buffer: QEMU backs it with plain memory and nothing
 * draws there in these boots. Register access before and after start-up,
 * the wake sources, the power-off routine's install, and the three
 * debugfs files.
 */
#include <asm/pmc_atom.h>
#include <asm/reboot.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>
#include "fake_pci_ktest.h"
#include "ktest_debugfs.h"

namespace {

void controller_window_and_files(struct ktest *t)
{
	u32 v = 0x1234;
	KTEST_EXPECT_EQ(t, pmc_atom_read(PMC_FUNC_DIS, &v), -ENODEV);
	KTEST_EXPECT_EQ(t, v, 0x1234U);
	KTEST_EXPECT_EQ(t, pmc_atom_write(PMC_FUNC_DIS, 1), -ENODEV);

	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
	if (!vga)
		KTEST_SKIP(t, "no QEMU VGA card to lend a register window");
	resource_size_t window = pci_resource_start(vga, 0) + pci_resource_len(vga, 0) - 0x1000;
	pci_dev_put(vga);

	FakePciDev pcu(0x8086, 0x229C);
	KTEST_ASSERT(t, pcu.f);
	pcu.f->set32(ACPI_BASE_ADDR_OFFSET, 0x00000401);
	pcu.f->set32(PMC_BASE_ADDR_OFFSET, (u32)window | 0x1FF); /* the low bits are not address */
	const struct pci_device_id *ent = pci_match_id(pmc_pci_ids, pcu.dev());
	KTEST_ASSERT(t, ent);
	void (*old_power_off)(void) = pm_power_off;
	int ret = pmc_setup_dev(pcu.dev(), ent);
	void (*installed)(void) = pm_power_off;
	pm_power_off = old_power_off; /* the test machine keeps its own way out */
	KTEST_ASSERT(t, ret == 0);
	if (!old_power_off)
		KTEST_EXPECT(t, installed == pmc_power_off);

	KTEST_EXPECT_EQ(t, pmc_atom_read(PMC_S0IX_WAKE_EN, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xFFE3FFCFU);
	struct Reg {
		int offset;
		u32 value;
	};
	static const Reg regs[] = {
		{ PMC_FUNC_DIS, 1U << 5 }, { PMC_FUNC_DIS_2, 0x8 },  { PMC_D3_STS_0, 1U << 3 }, { PMC_D3_STS_1, 0x2 },
		{ PMC_PSS, 0x80000002 },   { PMC_S0IR_TMR, 1000 }, { PMC_S0I1_TMR, 0 },	  { PMC_S0I2_TMR, 2 },
		{ PMC_S0I3_TMR, 0x80000000 }, { PMC_S0_TMR, 7 },
	};
	for (const Reg &r : regs) {
		KTEST_EXPECT_EQ(t, pmc_atom_write(r.offset, r.value), 0);
		v = 0;
		KTEST_EXPECT_EQ(t, pmc_atom_read(r.offset, &v), 0);
		KTEST_CASE_EQ(t, "read back", v, r.value);
	}

	struct Line {
		const char *file, *text;
	};
	static const Line lines[] = {
		{ "pmc_atom/dev_state", "Dev: 0  - LPSS1_F0_DMA                    \tState: Enabled  [D0]\n" },
		{ "pmc_atom/dev_state", "Dev: 3  - LPSS1_F3_HSUART1                \tState: Enabled  [D3]\n" },
		{ "pmc_atom/dev_state", "Dev: 5  - LPSS1_F5_SPI                    \tState: Disabled [D0]\n" },
		{ "pmc_atom/dev_state", "Dev: 31 - LPSS2_F7_I2C7                   \tState: Enabled  [D0]\n"
					"Dev: 32 - SMB                             \tState: Enabled  [D0]\n"
					"Dev: 33 - GMM                             \tState: Disabled [D3]\n"
					"Dev: 34 - ISH                             \tState: Enabled  [D0]\n" },
		{ "pmc_atom/pss_state", "Island: 0  - SATA                            \tState: Off\n"
					"Island: 1  - HDA                             \tState: On\n" },
		{ "pmc_atom/pss_state", "Island: 18 - DFX_CLUSTER5                    \tState: Off\n" },
		{ "pmc_atom/sleep_state", "S0IR Residency:\t32000us\nS0I1 Residency:\t0us\nS0I2 Residency:\t64us\n"
					  "S0I3 Residency:\t68719476736us\nS0   Residency:\t224us\n" },
	};
	static char text[4096];
	for (const Line &l : lines) {
		KTEST_CASE_EQ(t, l.file, ktest_debugfs::read_all(l.file, text, sizeof(text)) > 0, true);
		KTEST_CASE_EQ(t, l.text, strstr(text, l.text) != nullptr, true);
	}
	/* Cherryview has three devices in its high part, none after ISH. */
	KTEST_EXPECT(t, ktest_debugfs::read_all("pmc_atom/dev_state", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, strstr(text, "Dev: 35") == nullptr);
}

} // namespace

KTEST_SUITE(pmc_atom, KTEST_CASE(controller_window_and_files));
