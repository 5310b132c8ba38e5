/*
 * The Atom power management controller: found through the platform
 * controller's PCI function (whose driver is someone else's), its window
 * mapped, the S0ix wake sources set, register access for the low-power
 * subsystem, power-off through the ACPI PM1 control port, and the device,
 * power-island and sleep-residency states in debugfs "pmc_atom".
 */
#include <asm/pmc_atom.h>
#include <asm/io.h>
#include <asm/reboot.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/seq_file.h>

namespace {

struct pmc_dev {
	u32 base_addr;
	void *regmap;
	const struct pmc_reg_map *map;
	struct dentry *dbgfs_dir;
	bool init;
};

constinit struct pmc_dev pmc_device;
constinit u32 acpi_base_addr;

#define BIT_MAP(name, bit) { name, 1U << (bit) }

constinit const struct pmc_bit_map d3_sts_0_map[] = {
	BIT_MAP("LPSS1_F0_DMA", 0),	BIT_MAP("LPSS1_F1_PWM1", 1),	  BIT_MAP("LPSS1_F2_PWM2", 2),
	BIT_MAP("LPSS1_F3_HSUART1", 3), BIT_MAP("LPSS1_F4_HSUART2", 4),	  BIT_MAP("LPSS1_F5_SPI", 5),
	BIT_MAP("LPSS1_F6_Reserved", 6), BIT_MAP("LPSS1_F7_Reserved", 7), BIT_MAP("SCC_EMMC", 8),
	BIT_MAP("SCC_SDIO", 9),		BIT_MAP("SCC_SDCARD", 10),	  BIT_MAP("SCC_MIPI", 11),
	BIT_MAP("HDA", 12),		BIT_MAP("LPE", 13),		  BIT_MAP("OTG", 14),
	BIT_MAP("USH", 15),		BIT_MAP("GBE", 16),		  BIT_MAP("SATA", 17),
	BIT_MAP("USB_EHCI", 18),	BIT_MAP("SEC", 19),		  BIT_MAP("PCIE_PORT0", 20),
	BIT_MAP("PCIE_PORT1", 21),	BIT_MAP("PCIE_PORT2", 22),	  BIT_MAP("PCIE_PORT3", 23),
	BIT_MAP("LPSS2_F0_DMA", 24),	BIT_MAP("LPSS2_F1_I2C1", 25),	  BIT_MAP("LPSS2_F2_I2C2", 26),
	BIT_MAP("LPSS2_F3_I2C3", 27),	BIT_MAP("LPSS2_F3_I2C4", 28),	  BIT_MAP("LPSS2_F5_I2C5", 29),
	BIT_MAP("LPSS2_F6_I2C6", 30),	BIT_MAP("LPSS2_F7_I2C7", 31),	  { nullptr, 0 },
};

constinit const struct pmc_bit_map byt_d3_sts_1_map[] = {
	BIT_MAP("SMB", 0), BIT_MAP("OTG_SS_PHY", 1), BIT_MAP("USH_SS_PHY", 2), BIT_MAP("DFX", 3), { nullptr, 0 },
};

constinit const struct pmc_bit_map cht_d3_sts_1_map[] = {
	BIT_MAP("SMB", 0), BIT_MAP("GMM", 1), BIT_MAP("ISH", 2), { nullptr, 0 },
};

constinit const struct pmc_bit_map cht_func_dis_2_map[] = {
	{ "SMB", 0x1 }, { "GMM", 0x8 }, { "ISH", 0x10 }, { nullptr, 0 },
};

constinit const struct pmc_bit_map byt_pss_map[] = {
	BIT_MAP("GBE", 0),	  BIT_MAP("SATA", 1),	   BIT_MAP("HDA", 2),	    BIT_MAP("SEC", 3),
	BIT_MAP("PCIE", 4),	  BIT_MAP("LPSS", 5),	   BIT_MAP("LPE", 6),	    BIT_MAP("DFX", 7),
	BIT_MAP("USH_CTRL", 8),	  BIT_MAP("USH_SUS", 9),   BIT_MAP("USH_VCCS", 10), BIT_MAP("USH_VCCA", 11),
	BIT_MAP("OTG_CTRL", 12),  BIT_MAP("OTG_VCCS", 13), BIT_MAP("OTG_VCCA_CLK", 14),
	BIT_MAP("OTG_VCCA", 15),  BIT_MAP("USB", 16),	   BIT_MAP("USB_SUS", 17),  { nullptr, 0 },
};

constinit const struct pmc_bit_map cht_pss_map[] = {
	{ "SATA", 0x2 },	     { "HDA", 0x4 },		  { "SEC", 0x8 },	       { "PCIE", 0x10 },
	{ "LPSS", 0x20 },	     { "LPE", 0x40 },		  { "UFS", 0x80 },	       { "UXD", 0x800 },
	{ "UXD_FD", 0x1000 },	     { "UX_ENG", 0x8000 },	  { "USB_SUS", 0x10000 },      { "GMM", 0x20000 },
	{ "ISH", 0x40000 },	     { "DFX_MASTER", 0x4000000 }, { "DFX_CLUSTER1", 0x8000000 },
	{ "DFX_CLUSTER2", 0x10000000 }, { "DFX_CLUSTER3", 0x20000000 }, { "DFX_CLUSTER4", 0x40000000 },
	{ "DFX_CLUSTER5", 0x80000000 }, { nullptr, 0 },
};

constinit const struct pmc_reg_map byt_reg_map = {
	.d3_sts_0 = d3_sts_0_map,
	.d3_sts_1 = byt_d3_sts_1_map,
	.func_dis = d3_sts_0_map,
	.func_dis_2 = byt_d3_sts_1_map,
	.pss = byt_pss_map,
};

constinit const struct pmc_reg_map cht_reg_map = {
	.d3_sts_0 = d3_sts_0_map,
	.d3_sts_1 = cht_d3_sts_1_map,
	.func_dis = d3_sts_0_map,
	.func_dis_2 = cht_func_dis_2_map,
	.pss = cht_pss_map,
};

/* The ID table's data: which register map. */
enum : unsigned long { PMC_BYT, PMC_CHT };
constinit const struct pmc_reg_map *const reg_maps[] = { &byt_reg_map, &cht_reg_map };

u32 pmc_reg_read(struct pmc_dev *pmc, int reg_offset)
{
	return readl(static_cast<u8 *>(pmc->regmap) + reg_offset);
}

void pmc_reg_write(struct pmc_dev *pmc, int reg_offset, u32 val)
{
	writel(val, static_cast<u8 *>(pmc->regmap) + reg_offset);
}

void pmc_dev_state_print(struct seq_file *s, int reg_index, u32 sts, const struct pmc_bit_map *sts_map, u32 fd,
			 const struct pmc_bit_map *fd_map)
{
	for (int index = 0; sts_map[index].name; index++) {
		seq_printf(s, "Dev: %-2d - %-32s\tState: %s [%s]\n", 32 * reg_index + index, sts_map[index].name,
			   fd_map[index].bit_mask & fd ? "Disabled" : "Enabled ",
			   sts_map[index].bit_mask & sts ? "D3" : "D0");
	}
}

int pmc_dev_state_show(struct seq_file *s, void *)
{
	auto *pmc = static_cast<struct pmc_dev *>(s->private_);
	const struct pmc_reg_map *m = pmc->map;
	u32 func_dis = pmc_reg_read(pmc, PMC_FUNC_DIS);
	u32 func_dis_2 = pmc_reg_read(pmc, PMC_FUNC_DIS_2);
	u32 d3_sts_0 = pmc_reg_read(pmc, PMC_D3_STS_0);
	u32 d3_sts_1 = pmc_reg_read(pmc, PMC_D3_STS_1);

	pmc_dev_state_print(s, 0, d3_sts_0, m->d3_sts_0, func_dis, m->func_dis);
	pmc_dev_state_print(s, 1, d3_sts_1, m->d3_sts_1, func_dis_2, m->func_dis_2);
	return 0;
}

int pmc_pss_state_show(struct seq_file *s, void *)
{
	auto *pmc = static_cast<struct pmc_dev *>(s->private_);
	const struct pmc_bit_map *map = pmc->map->pss;
	u32 pss = pmc_reg_read(pmc, PMC_PSS);

	for (int index = 0; map[index].name; index++)
		seq_printf(s, "Island: %-2d - %-32s\tState: %s\n", index, map[index].name,
			   map[index].bit_mask & pss ? "Off" : "On");
	return 0;
}

int pmc_sleep_tmr_show(struct seq_file *s, void *)
{
	auto *pmc = static_cast<struct pmc_dev *>(s->private_);
	/* The timers count in units of 32 microseconds. */
	u64 s0ir = (u64)pmc_reg_read(pmc, PMC_S0IR_TMR) << 5;
	u64 s0i1 = (u64)pmc_reg_read(pmc, PMC_S0I1_TMR) << 5;
	u64 s0i2 = (u64)pmc_reg_read(pmc, PMC_S0I2_TMR) << 5;
	u64 s0i3 = (u64)pmc_reg_read(pmc, PMC_S0I3_TMR) << 5;
	u64 s0 = (u64)pmc_reg_read(pmc, PMC_S0_TMR) << 5;

	seq_printf(s, "S0IR Residency:\t%lldus\n", (long long)s0ir);
	seq_printf(s, "S0I1 Residency:\t%lldus\n", (long long)s0i1);
	seq_printf(s, "S0I2 Residency:\t%lldus\n", (long long)s0i2);
	seq_printf(s, "S0I3 Residency:\t%lldus\n", (long long)s0i3);
	seq_printf(s, "S0   Residency:\t%lldus\n", (long long)s0);
	return 0;
}

using ShowFn = int (*)(struct seq_file *, void *);

template <ShowFn Show> int pmc_open(struct inode *inode, struct file *file)
{
	return single_open(file, Show, inode->i_private);
}

template <ShowFn Show>
constinit const struct file_operations pmc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pmc_open<Show>,
	.release = single_release,
};

int pmc_dbgfs_register(struct pmc_dev *pmc)
{
	struct dentry *dir = debugfs_create_dir("pmc_atom", nullptr);

	if (!dir)
		return -ENOMEM;
	pmc->dbgfs_dir = dir;
	if (!debugfs_create_file("dev_state", 0444, dir, pmc, &pmc_fops<pmc_dev_state_show>) ||
	    !debugfs_create_file("pss_state", 0444, dir, pmc, &pmc_fops<pmc_pss_state_show>) ||
	    !debugfs_create_file("sleep_state", 0444, dir, pmc, &pmc_fops<pmc_sleep_tmr_show>)) {
		debugfs_remove_recursive(dir);
		pmc->dbgfs_dir = nullptr;
		return -ENODEV;
	}
	return 0;
}

int pmc_atom_init()
{
	struct pci_dev *pdev = nullptr;
	const struct pci_device_id *ent;

	/* Another driver owns the function: it is looked up, not bound. */
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		ent = pci_match_id(pmc_pci_ids, pdev);
		if (ent) {
			int ret = pmc_setup_dev(pdev, ent);
			pci_dev_put(pdev);
			return ret;
		}
	}
	return -ENODEV;
}

} // namespace

device_initcall(pmc_atom_init);

extern "C" {

constinit const struct pci_device_id pmc_pci_ids[] = {
	{ PCI_DEVICE(0x8086, 0x0F1C), .class_ = 0, .class_mask = 0, .driver_data = PMC_BYT },
	{ PCI_DEVICE(0x8086, 0x229C), .class_ = 0, .class_mask = 0, .driver_data = PMC_CHT },
	{},
};

int pmc_atom_read(int offset, u32 *value)
{
	struct pmc_dev *pmc = &pmc_device;

	if (!pmc->init)
		return -ENODEV;
	*value = pmc_reg_read(pmc, offset);
	return 0;
}
EXPORT_SYMBOL_GPL(pmc_atom_read);

int pmc_atom_write(int offset, u32 value)
{
	struct pmc_dev *pmc = &pmc_device;

	if (!pmc->init)
		return -ENODEV;
	pmc_reg_write(pmc, offset, value);
	return 0;
}
EXPORT_SYMBOL_GPL(pmc_atom_write);

void pmc_power_off(void)
{
	u16 pm1_cnt_port;
	u32 pm1_cnt_value;

	pr_info("pmc_atom: Preparing to enter system sleep state S5\n");
	pm1_cnt_port = (u16)(acpi_base_addr + 4);
	pm1_cnt_value = inl(pm1_cnt_port);
	/* Sleep type 7 (S5) and the sleep-enable bit. */
	pm1_cnt_value &= ~((1U << 8) | (1U << 9) | (1U << 12));
	pm1_cnt_value |= 0x3C00;
	outl(pm1_cnt_value, pm1_cnt_port);
}

int pmc_setup_dev(struct pci_dev *pdev, const struct pci_device_id *ent)
{
	struct pmc_dev *pmc = &pmc_device;
	int ret;

	pci_read_config_dword(pdev, ACPI_BASE_ADDR_OFFSET, &acpi_base_addr);
	acpi_base_addr &= ACPI_BASE_ADDR_MASK;
	if (acpi_base_addr != 0 && pm_power_off == nullptr)
		pm_power_off = pmc_power_off;

	pci_read_config_dword(pdev, PMC_BASE_ADDR_OFFSET, &pmc->base_addr);
	pmc->base_addr &= PMC_BASE_ADDR_MASK;
	pmc->regmap = ioremap_nocache(pmc->base_addr, PMC_MMIO_REG_LEN);
	if (!pmc->regmap) {
		dev_err(&pdev->dev, "error: ioremap failed\n");
		return -ENOMEM;
	}
	pmc->map = reg_maps[ent->driver_data];
	pmc_reg_write(pmc, PMC_S0IX_WAKE_EN, (u32)PMC_WAKE_EN_SETTING);

	ret = pmc_dbgfs_register(pmc);
	if (ret)
		dev_warn(&pdev->dev, "debugfs register failed\n");
	pmc->init = true;
	return ret;
}

} // extern "C"
