/*
 * Test module: a PCI driver for QEMU's "edu" device that asks for one MSI
 * vector, raises a given number of interrupts at probe through the
 * device's interrupt-raise register and counts what its handler sees.
 * Its parameters tell the end-to-end check what happened:
 * "interrupts" (handled), "vector" (the line), "bound" (probed, not yet
 * removed).
 */
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/interrupt.h>
#include <varno/errno.h>
#include <asm/io.h>

namespace {

constexpr unsigned int EDU_IRQ_STATUS = 0x24;
constexpr unsigned int EDU_IRQ_RAISE = 0x60;
constexpr unsigned int EDU_IRQ_ACK = 0x64;

int interrupts;
int vector;
int bound;
int raises = 16;

char *regs;

irqreturn_t edu_irq(int, void *)
{
	u32 status = readl(regs + EDU_IRQ_STATUS);
	if (!status)
		return IRQ_NONE;
	writel(status, regs + EDU_IRQ_ACK);
	WRITE_ONCE(interrupts, interrupts + 1);
	return IRQ_HANDLED;
}

int edu_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int ret = pci_enable_device(dev);
	if (ret)
		return ret;
	regs = static_cast<char *>(pci_iomap(dev, 0, 0));
	if (!regs) {
		pci_disable_device(dev);
		return -ENOMEM;
	}
	pci_set_master(dev);
	ret = pci_alloc_irq_vectors(dev, 1, 1, PCI_IRQ_MSI);
	if (ret < 0)
		goto unmap;
	vector = pci_irq_vector(dev, 0);
	ret = request_irq(static_cast<unsigned int>(vector), edu_irq, 0, "pci_msi_test", dev);
	if (ret)
		goto vectors;
	for (int i = 0; i < raises; i++) {
		int before = READ_ONCE(interrupts);
		writel(1u << (i & 7), regs + EDU_IRQ_RAISE);
		/* The message arrives at once; a bounded wait keeps a lost one from hanging the probe. */
		for (long spin = 0; spin < 10000000 && READ_ONCE(interrupts) == before; spin++)
			cpu_relax();
	}
	bound = 1;
	return 0;
vectors:
	pci_free_irq_vectors(dev);
unmap:
	pci_iounmap(dev, regs);
	pci_disable_device(dev);
	return ret;
}

void edu_remove(struct pci_dev *dev)
{
	free_irq(static_cast<unsigned int>(vector), dev);
	pci_free_irq_vectors(dev);
	pci_iounmap(dev, regs);
	pci_disable_device(dev);
	bound = 0;
}

const struct pci_device_id edu_ids[] = {
	{PCI_DEVICE(0x1234, 0x11e8)},
	{},
};

struct pci_driver edu_driver = {
	.name = "pci_msi_test",
	.id_table = edu_ids,
	.probe = edu_probe,
	.remove = edu_remove,
};

} // namespace

module_param(interrupts, int, 0444);
module_param(vector, int, 0444);
module_param(bound, int, 0444);
module_param(raises, int, 0444);

static int __init pci_msi_test_init(void)
{
	return pci_register_driver(&edu_driver);
}

static void pci_msi_test_exit(void)
{
	pci_unregister_driver(&edu_driver);
}

module_init(pci_msi_test_init);
module_exit(pci_msi_test_exit);
MODULE_LICENSE("GPL");
