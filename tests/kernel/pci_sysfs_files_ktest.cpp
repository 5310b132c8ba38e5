/*
 * The per-device files of QEMU's own functions (pc): port access through
 * the I/O BAR file of the IDE function's bus-master block, a memory BAR
 * mapped from the VGA function's file, the lines of the "resource" table,
 * and the firmware label files of a made-up on-board device list.
 */
#include "ktest_uprog.h"
#include "../../drivers/pci/pci.h"
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/io.h>
#include <varno/sprintf.h>
#include <asm/io.h>

namespace {

struct pci_dev *ide_function()
{
	struct pci_dev *dev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(1, 1));
	if (dev && !(pci_resource_flags(dev, 4) & IORESOURCE_IO)) {
		pci_dev_put(dev);
		dev = nullptr;
	}
	return dev;
}

struct pci_dev *vga_function()
{
	return pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, nullptr);
}

void bar_files(struct ktest *t)
{
	struct pci_dev *ide = ide_function();
	KTEST_ASSERT(t, ide);
	struct pci_dev *vga = vga_function();
	if (!vga) {
		pci_dev_put(ide);
		KTEST_ASSERT(t, vga);
	}
	char io_path[96], mem_path[96], wc_path[96];
	snprintf(io_path, sizeof(io_path), "/sys/bus/pci/devices/%s/resource4", pci_name(ide));
	snprintf(mem_path, sizeof(mem_path), "/sys/bus/pci/devices/%s/resource0", pci_name(vga));
	snprintf(wc_path, sizeof(wc_path), "/sys/bus/pci/devices/%s/resource0_wc", pci_name(vga));
	/* The VGA function's frame buffer is prefetchable: it has a write-combining file too. */
	KTEST_EXPECT(t, pci_resource_flags(vga, 0) & IORESOURCE_PREFETCH);

	unsigned long port = static_cast<unsigned long>(pci_resource_start(ide, 4));
	u32 saved_prd = inl(port + 4);
	const char *const args[] = {"bars", io_path, mem_path, wc_path, nullptr};
	static const char *const lines[] = {"pci_files: io bar", "pci_files: mem bar", "pci_files: passed", nullptr};
	ktest_uprog::check_run(t, {"pci_files", args, lines});
	/* What the program left in the register and in the BAR's last page reached the device. */
	KTEST_EXPECT_EQ(t, inl(port + 4), 0x1234ab78u);
	outl(saved_prd, port + 4);
	resource_size_t len = pci_resource_len(vga, 0);
	void *m = ioremap(pci_resource_start(vga, 0) + len - 4096, 4096);
	KTEST_EXPECT(t, m);
	if (m) {
		for (int i = 0; i < 16; i++)
			KTEST_CASE_EQ(t, "pattern word", readl(static_cast<u8 *>(m) + 4 * i), 0x5a5a0000u + i);
		iounmap(m);
	}
	pci_dev_put(vga);
	pci_dev_put(ide);
}

/* "resource" has a line for each BAR, the ROM and the six SR-IOV BARs of a function that is not a bridge. */
void resource_table(struct ktest *t)
{
	struct pci_dev *ide = ide_function();
	KTEST_ASSERT(t, ide && !ide->subordinate);
	char path[96];
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/resource", pci_name(ide));
	const char *const args[] = {"lines", path, "13", nullptr};
	static const char *const lines[] = {"pci_files: lines", "pci_files: passed", nullptr};
	ktest_uprog::check_run(t, {"pci_files", args, lines});
	pci_dev_put(ide);
}

void relabel(struct pci_dev *dev)
{
	pci_remove_firmware_label_files(dev);
	pci_create_firmware_label_files(dev);
}

void firmware_labels(struct ktest *t)
{
	struct pci_dev *ide = ide_function();
	KTEST_ASSERT(t, ide);
	struct pci_dev *vga = vga_function();
	if (!vga) {
		pci_dev_put(ide);
		KTEST_ASSERT(t, vga);
	}
	char ide_dir[64], vga_dir[64];
	snprintf(ide_dir, sizeof(ide_dir), "/sys/bus/pci/devices/%s", pci_name(ide));
	snprintf(vga_dir, sizeof(vga_dir), "/sys/bus/pci/devices/%s", pci_name(vga));
	/* The firmware names nothing here. */
	const char *const none_args[] = {"nolabel", ide_dir, nullptr};
	static const char *const none_lines[] = {"pci_files: no labels", "pci_files: passed", nullptr};
	ktest_uprog::check_run(t, {"pci_files", none_args, none_lines});

	/*
	 * The firmware's table names the IDE function (with a plain Ethernet
	 * record of the same name, which is skipped) and a function of another
	 * segment on the VGA function's bus and slot.
	 */
	static const char *const no_identity[DMI_STRING_MAX] = {};
	const u8 vga_bus = static_cast<u8>(vga->bus->number), ide_bus = static_cast<u8>(ide->bus->number);
	const struct dmi_made_up_onboard onboard[] = {
		{ "Elsewhere", DMI_DEV_TYPE_VIDEO, true, 7, 1, vga_bus, static_cast<u8>(vga->devfn) },
		{ "Onboard IDE", DMI_DEV_TYPE_ETHERNET, true, 2, 0, ide_bus, static_cast<u8>(ide->devfn) },
	};
	dmi_made_up_machine(no_identity, onboard, ARRAY_SIZE(onboard));
	relabel(ide);
	relabel(vga);

	const char *const args[] = {"labels", ide_dir, vga_dir, nullptr};
	static const char *const lines[] = {"pci_files: labels", "pci_files: passed", nullptr};
	ktest_uprog::check_run(t, {"pci_files", args, lines});

	dmi_made_up_restore();
	relabel(ide);
	relabel(vga);
	ktest_uprog::check_run(t, {"pci_files", none_args, none_lines});
	pci_dev_put(vga);
	pci_dev_put(ide);
}

} // namespace

KTEST_SUITE(pci_sysfs_files,
	KTEST_CASE(bar_files),
	KTEST_CASE(resource_table),
	KTEST_CASE(firmware_labels));
