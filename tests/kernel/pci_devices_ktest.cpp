/*
 * The PCI core on QEMU's own functions: power-state moves read back from
 * the control register of a function with a power-management capability
 * (the e1000e the machine is given), its configuration header saved and
 * written back, and the e1000's expansion ROM mapped and measured.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/io.h>
#include <asm/io.h>

namespace {

struct pci_dev *find(unsigned int vendor, unsigned int device)
{
	return pci_get_device(vendor, device, nullptr);
}

u16 pmcsr(struct pci_dev *d)
{
	u16 v = 0xffff;
	pci_read_config_word(d, d->pm_cap + PCI_PM_CTRL, &v);
	return v;
}

/* D0, D3hot and back on a real function; its BARs survive. */
void power_states_read_back(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x10d3); /* e1000e */
	if (!d && !ktest_named("pci_devices"))
		KTEST_SKIP(t, "no e1000e in this machine");
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, d->pm_cap);
	u32 bar0, bar0_after;
	pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0);
	pci_update_current_state(d, PCI_D0);
	KTEST_EXPECT_EQ(t, d->current_state, PCI_D0);
	struct Step {
		int to, want;
	};
	static const Step steps[] = {{PCI_D3hot, PCI_D3hot}, {PCI_D3hot, PCI_D3hot}, {PCI_D0, PCI_D0}};
	for (const Step &s : steps) {
		KTEST_EXPECT_EQ(t, pci_set_power_state(d, s.to), 0);
		KTEST_EXPECT_EQ(t, d->current_state, s.want);
		KTEST_EXPECT_EQ(t, pmcsr(d) & PCI_PM_CTRL_STATE_MASK, s.want);
	}
	pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0_after);
	KTEST_EXPECT_EQ(t, bar0_after, bar0);
	/* PME# is armed and disarmed at the register. */
	if (d->pme_support) {
		pci_pme_active(d, true);
		KTEST_EXPECT(t, pmcsr(d) & PCI_PM_CTRL_PME_ENABLE);
		pci_pme_active(d, false);
		KTEST_EXPECT_EQ(t, pmcsr(d) & PCI_PM_CTRL_PME_ENABLE, 0);
	}
	KTEST_EXPECT_EQ(t, pci_check_pme_status(d), false);
	pci_dev_put(d);
}

/* The header comes back as saved, once: a restore without a new save does nothing. */
void save_and_restore_header(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x100e); /* e1000 */
	KTEST_ASSERT(t, d);
	struct Reg {
		int where;
		u8 scribble;
	};
	static const Reg regs[] = {{PCI_INTERRUPT_LINE, 0x5a}, {PCI_LATENCY_TIMER, 0x40}, {PCI_CACHE_LINE_SIZE, 0x08}};
	u8 before[3];
	for (int i = 0; i < 3; i++)
		pci_read_config_byte(d, regs[i].where, &before[i]);
	KTEST_EXPECT_EQ(t, pci_save_state(d), 0);
	for (const Reg &r : regs)
		pci_write_config_byte(d, r.where, r.scribble);
	pci_restore_state(d);
	for (int i = 0; i < 3; i++) {
		u8 v;
		pci_read_config_byte(d, regs[i].where, &v);
		KTEST_CASE_EQ(t, "restored", v, before[i]);
	}
	pci_write_config_byte(d, PCI_INTERRUPT_LINE, 0x5a);
	pci_restore_state(d);
	u8 v;
	pci_read_config_byte(d, PCI_INTERRUPT_LINE, &v);
	KTEST_EXPECT_EQ(t, v, 0x5a);
	pci_write_config_byte(d, PCI_INTERRUPT_LINE, before[0]);
	pci_dev_put(d);
}

/* The e1000's ROM: placed when it has no address yet, a valid image chain, decoding off afterwards. */
void rom_of_a_device(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x100e);
	KTEST_ASSERT(t, d);
	size_t window = pci_resource_len(d, PCI_ROM_RESOURCE);
	KTEST_ASSERT(t, window);
	size_t size = 0;
	void *rom = pci_map_rom(d, &size);
	KTEST_ASSERT(t, rom);
	u32 reg;
	pci_read_config_dword(d, d->rom_base_reg, &reg);
	KTEST_EXPECT(t, reg & PCI_ROM_ADDRESS_ENABLE);
	KTEST_EXPECT_EQ(t, reg & PCI_ROM_ADDRESS_MASK, d->resource[PCI_ROM_RESOURCE].start);
	KTEST_EXPECT_EQ(t, readw(rom), 0xaa55);
	KTEST_EXPECT(t, size > 0 && size <= window && size % 512 == 0);
	KTEST_EXPECT_EQ(t, pci_get_rom_size(d, rom, window), size);
	pci_unmap_rom(d, rom);
	pci_read_config_dword(d, d->rom_base_reg, &reg);
	KTEST_EXPECT_EQ(t, reg & PCI_ROM_ADDRESS_ENABLE, 0);
	pci_dev_put(d);
}

} // namespace

KTEST_SUITE(pci_devices,
	KTEST_CASE(power_states_read_back),
	KTEST_CASE(save_and_restore_header),
	KTEST_CASE(rom_of_a_device));
