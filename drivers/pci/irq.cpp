/*
 * A driver's report that its device's interrupt never arrived: the likely
 * cause, told to the user with the bridge above the device.
 */
#include <varno/pci.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/printk.h>

namespace {

void pci_note_irq_problem(struct pci_dev *pdev, const char *reason)
{
	/* The bridge above the device; on a root bus the host bridge, which has no IDs. */
	struct pci_dev *bridge = pdev->bus->self;
	dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
		bridge ? dev_name(&bridge->dev) : (pdev->bus->bridge ? dev_name(pdev->bus->bridge) : "none"),
		bridge ? bridge->vendor : 0, bridge ? bridge->device : 0);
	dev_err(&pdev->dev, "%s\n", reason);
	dev_err(&pdev->dev, "Please report to the kernel's developers with the kernel log\n");
	WARN_ON(1);
}

} // namespace

extern "C" enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev)
{
	if (pdev->msix_enabled) {
		pci_note_irq_problem(pdev, "MSIX routing failure");
		return PCI_LOST_IRQ_DISABLE_MSIX;
	}
	if (pdev->msi_enabled) {
		pci_note_irq_problem(pdev, "MSI routing failure");
		return PCI_LOST_IRQ_DISABLE_MSI;
	}
	if (acpi_disabled || acpi_noirq) {
		pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
		return PCI_LOST_IRQ_NO_INFORMATION;
	}
	pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
	return PCI_LOST_IRQ_DISABLE_ACPI;
}
EXPORT_SYMBOL(pci_lost_interrupt);
