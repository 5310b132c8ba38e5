/*
 * The edu device's interrupt for the interrupt-remapping suites: MSI
 * enabled with a counting handler ("edu-ir"), a raise that waits for the
 * handler, and the /proc/interrupts row of a line.
 */
#pragma once
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/interrupt.h>
#include <varno/mount.h>
#include <varno/pci.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>

namespace edu_irq_test {
namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_IRQ_STATUS = 0x24, EDU_IRQ_RAISE = 0x60, EDU_IRQ_ACK = 0x64;
constexpr int PCI_MSI_ADDRESS_LO = 4;

struct Edu {
	struct pci_dev *pdev;
	char *regs;
	bool msi;
	bool irq_requested;
};

constinit atomic_t edu_hits = ATOMIC_INIT(0);

irqreturn_t edu_irq(int, void *dev_id)
{
	auto *e = static_cast<Edu *>(dev_id);
	const u32 status = readl(e->regs + EDU_IRQ_STATUS);
	if (!status)
		return IRQ_NONE;
	writel(status, e->regs + EDU_IRQ_ACK);
	atomic_inc(&edu_hits);
	return IRQ_HANDLED;
}

bool edu_get(Edu &e)
{
	e.pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!e.pdev || pci_enable_device(e.pdev))
		return false;
	/* A message is a memory write of the device: it needs bus mastering. */
	pci_set_master(e.pdev);
	e.regs = static_cast<char *>(pci_ioremap_bar(e.pdev, 0));
	if (!e.regs)
		return false;
	if (pci_enable_msi(e.pdev))
		return false;
	e.msi = true;
	if (request_irq(e.pdev->irq, edu_irq, 0, "edu-ir", &e))
		return false;
	e.irq_requested = true;
	return true;
}

void edu_put(Edu &e)
{
	if (e.irq_requested)
		free_irq(e.pdev->irq, &e);
	if (e.msi)
		pci_disable_msi(e.pdev);
	if (e.regs)
		iounmap(e.regs);
	pci_dev_put(e.pdev);
}

/* Raises the device's interrupt; true when the handler saw it (the MSI is delivered synchronously). */
bool edu_raise(Edu &e)
{
	const int before = atomic_read(&edu_hits);
	writel(1, e.regs + EDU_IRQ_RAISE);
	for (int i = 0; i < 100; i++) {
		if (atomic_read(&edu_hits) != before)
			return true;
		msleep(1);
	}
	return false;
}

char *read_proc(const char *name)
{
	constexpr size_t SIZE = 16384;
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	size_t len = 0;
	while (buf && len < SIZE - 1) {
		const int n = kernel_read(f, (loff_t)len, buf + len, SIZE - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	fput(f);
	if (buf)
		buf[len] = 0;
	return buf;
}

/* The /proc/interrupts row of irq, copied into out. */
bool interrupts_row(unsigned int irq, char *out, size_t n)
{
	char *s = read_proc("interrupts");
	if (!s)
		return false;
	char label[16];
	snprintf(label, sizeof(label), "%u:", irq);
	bool found = false;
	for (char *p = s; *p;) {
		char *end = strchrnul(p, '\n');
		char *q = p;
		while (*q == ' ')
			q++;
		if (!strncmp(q, label, strlen(label))) {
			const size_t len = min(static_cast<size_t>(end - p), n - 1);
			memcpy(out, p, len);
			out[len] = 0;
			found = true;
			break;
		}
		p = *end ? end + 1 : end;
	}
	kfree(s);
	return found;
}

} // namespace
} // namespace edu_irq_test
