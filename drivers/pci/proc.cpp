/*
 * /proc/bus/pci: the summary file "devices" and one file per function,
 * "BB/DD.F", through which its configuration space is read.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/capability.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/uaccess.h>
#include <varno/init.h>
#include <varno/security.h>
#include <varno/mm.h>

// Stays null until pci_proc_init has made the directory, and pci_proc_attach_device does nothing
// while it is null. Devices added earlier get their files from the loop in pci_proc_init.
static struct proc_dir_entry *proc_bus_pci_dir;

// Seeking is bounded by the whole configuration space, not by the smaller limit for unprivileged
// reads, so such a reader may seek to 200 and then read 0 bytes.
static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
	auto *dev = static_cast<struct pci_dev *>(PDE_DATA(file_inode(file)));
	return fixed_size_llseek(file, off, whence, dev->cfg_size);
}

/* Reads (any user: the first 64 bytes, 128 of a CardBus bridge) and writes (the whole space). */
static ssize_t proc_bus_pci_rw(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos, bool write)
{
	auto *dev = static_cast<struct pci_dev *>(PDE_DATA(file_inode(file)));
	loff_t size = dev->cfg_size;
	// The capability is tested on each read rather than at open, so the limit follows the task
	// doing the reading.
	if (!write && !capable(CAP_SYS_ADMIN))
		size = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
	loff_t pos = *ppos;
	if (pos >= size || pos < 0)
		return 0;
	// Shorten a request that crosses the limit: with size 64 and pos 60, a request for 16 bytes
	// becomes 4.
	if (static_cast<loff_t>(nbytes) > size - pos)
		nbytes = static_cast<size_t>(size - pos);
	// The direction is that of the user buffer: a write to the file reads user memory, a read from
	// the file fills it.
	if (!access_ok(write ? VERIFY_READ : VERIFY_WRITE, buf, nbytes))
		return -EINVAL;
	// A request for zero bytes still allocates one.
	auto *tmp = static_cast<char *>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	ssize_t n = static_cast<ssize_t>(nbytes);
	// The whole user buffer is fetched before the device is touched, so a fault here leaves the
	// configuration space unchanged.
	if (write && copy_from_user(tmp, buf, static_cast<unsigned long>(nbytes)))
		n = -EFAULT;
	if (n >= 0)
		n = pci_config_copy(dev, tmp, pos, nbytes, size, write);
	// Only the n bytes that pci_config_copy reported go out. A fault turns n negative, which also
	// keeps the file position where it was.
	if (n > 0 && !write && copy_to_user(buf, tmp, static_cast<unsigned long>(n)))
		n = -EFAULT;
	kfree(tmp);
	if (n > 0)
		*ppos = pos + n;
	return n;
}

static ssize_t proc_bus_pci_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	return proc_bus_pci_rw(file, buf, nbytes, ppos, false);
}

static ssize_t proc_bus_pci_write(struct file *file, const char __user *buf, size_t nbytes, loff_t *ppos)
{
	// Applies whatever capabilities the caller has, and comes before any user data is looked at.
	if (get_securelevel() > 0)
		return -EPERM;
	return proc_bus_pci_rw(file, const_cast<char __user *>(buf), nbytes, ppos, true);
}

/* What the next mmap of this open file maps: I/O or memory space, memory write-combined or not. */
struct pci_filp_private {
	enum pci_mmap_state mmap_state;
	int write_combine;
};

// The three letters fill the upper bytes and the command number the lowest: 0x50434900 is the
// base, 0x50434901 selects I/O.
constexpr unsigned int PCIIOC_BASE = 'P' << 24 | 'C' << 16 | 'I' << 8;
constexpr unsigned int PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00, PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01,
		       PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02, PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 0x03;

// Settings are stored per open file and take effect at a later mmap. The argument is a plain flag
// or ignored, never a pointer, so the same handler serves as compat_ioctl.
static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *dev = static_cast<struct pci_dev *>(PDE_DATA(file_inode(file)));
	auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);
	if (get_securelevel() > 0)
		return -EPERM;
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		// The domain number is the return value itself; nothing is written through arg.
		return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_state = pci_mmap_io;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = pci_mmap_mem;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		return 0;
	default:
		return -EINVAL;
	}
}

static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *dev = static_cast<struct pci_dev *>(PDE_DATA(file_inode(file)));
	auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);
	if (!capable(CAP_SYS_RAWIO) || get_securelevel() > 0)
		return -EPERM;
	unsigned long kind = fpriv->mmap_state == pci_mmap_io ? IORESOURCE_IO : IORESOURCE_MEM;
	/* The BAR whose range holds the mapping asked for, in the convention of this file (bus addresses). */
	int i;
	// On a match i stays at that BAR's index, which the prefetch test below relies on. The
	// expansion ROM is outside this range.
	for (i = 0; i < PCI_STD_NUM_BARS; i++)
		if ((pci_resource_flags(dev, i) & kind) && pci_mmap_fits(dev, i, vma, 1))
			break;
	if (i >= PCI_STD_NUM_BARS)
		return -ENODEV;
	int write_combine = 0;
	// The write-combine flag is ignored for I/O mappings. For memory, a BAR that is not
	// prefetchable makes the call fail instead of falling back to an ordinary mapping.
	if (fpriv->mmap_state == pci_mmap_mem && fpriv->write_combine) {
		if (!(dev->resource[i].flags & IORESOURCE_PREFETCH))
			return -EINVAL;
		write_combine = 1;
	}
	int ret = pci_mmap_page_range(dev, vma, fpriv->mmap_state, write_combine);
	return ret < 0 ? ret : 0;
}

static int proc_bus_pci_open(struct inode *, struct file *file)
{
	auto *fpriv = static_cast<struct pci_filp_private *>(kmalloc(sizeof(struct pci_filp_private), GFP_KERNEL));
	if (!fpriv)
		return -ENOMEM;
	// kmalloc does not clear memory, so both fields must be set. Until an ioctl selects memory,
	// mmap looks for I/O BARs.
	fpriv->mmap_state = pci_mmap_io;
	fpriv->write_combine = 0;
	file->private_data = fpriv;
	return 0;
}

static int proc_bus_pci_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

static const struct file_operations proc_bus_pci_operations = {
	.owner = nullptr,
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.unlocked_ioctl = proc_bus_pci_ioctl,
	.compat_ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

/* Every added PCI device, in the order added. */
static void *pci_seq_start(struct seq_file *, loff_t *pos)
{
	// Walks from the first device on every call, counting n down: *pos of 2 passes two devices and
	// returns the third. pci_get_device drops the reference on the device passed in and takes one
	// on its result, so the returned device is still held.
	struct pci_dev *dev = nullptr;
	loff_t n = *pos;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (n-- == 0)
			return dev;
	return nullptr;
}

static void *pci_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<struct pci_dev *>(v));
}

static void pci_seq_stop(struct seq_file *, void *v)
{
	// Drops the reference on the device at which the iteration stopped; those passed over were
	// released by pci_get_device.
	pci_dev_put(static_cast<struct pci_dev *>(v));
}

static int show_device(struct seq_file *m, void *v)
{
	const auto *dev = static_cast<const struct pci_dev *>(v);
	// Bus and devfn form one four-digit field: bus 0, slot 31, function 2 gives devfn 0xfa and
	// prints 00fa.
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource *r = &dev->resource[i];
		// The low four flag bits are merged into the address as in a BAR register: start
		// 0xf0000000 with low bits 8 prints f0000008.
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r->start | (r->flags & 0xf)));
	}
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource *r = &dev->resource[i];
		// The end is inclusive, so 0xe000 to 0xe0ff gives 100. The comparison makes an unset
		// resource, with start and end both 0, print 0 rather than 1.
		seq_printf(m, "\t%16llx",
			   static_cast<unsigned long long>(r->start < r->end ? r->end - r->start + 1 : 0));
	}
	seq_putc(m, '\t');
	const struct pci_driver *drv = pci_dev_driver(dev);
	// Without a driver the last field is empty, but its tab and the newline are still written.
	if (drv)
		seq_puts(m, drv->name);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_bus_pci_devices_op = {
	.start = pci_seq_start,
	.stop = pci_seq_stop,
	.next = pci_seq_next,
	.show = show_device,
};

static int proc_bus_pci_dev_open(struct inode *, struct file *file)
{
	return seq_open(file, &proc_bus_pci_devices_op);
}

static const struct file_operations proc_bus_pci_dev_operations = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_bus_pci_dev_open,
	.release = seq_release,
};

extern "C" void pci_proc_attach_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;
	if (!proc_bus_pci_dir || dev->procent)
		return;
	// The first function attached on a bus creates the bus directory. If that fails, procdir stays
	// null and the next attach tries again.
	if (!bus->procdir) {
		char name[16];
		snprintf(name, sizeof(name), pci_domain_nr(bus) ? "%04x:%02x" : "%02x", pci_domain_nr(bus), bus->number);
		// Domain 0 is left out of the name, so this replaces the text formatted above: bus 2 is
		// "02" in domain 0 and "0001:02" in domain 1.
		if (!pci_domain_nr(bus))
			snprintf(name, sizeof(name), "%02x", bus->number);
		bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->procdir)
			return;
	}
	char name[16];
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	// The device is stored as the entry's data, which the file operations get back through
	// PDE_DATA. For devfn 0xfa the name is "1f.2".
	dev->procent = proc_create_data(name, 0644, bus->procdir, &proc_bus_pci_operations, dev);
	if (dev->procent)
		proc_set_size(dev->procent, dev->cfg_size);
}

extern "C" void pci_proc_detach_device(struct pci_dev *dev)
{
	proc_remove(dev->procent);
	// Clearing the pointer lets pci_proc_attach_device create the file again.
	dev->procent = nullptr;
}

// Clears only the bus's own pointer, not the procent of its functions, so detach those first.
extern "C" void pci_proc_detach_bus(struct pci_bus *bus)
{
	proc_remove(bus->procdir);
	bus->procdir = nullptr;
}

static int pci_proc_init(void)
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	// Failure is not reported: the directory pointer stays null, which turns later attaches into
	// no-ops.
	if (!proc_bus_pci_dir)
		return 0;
	proc_create("devices", 0444, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
	struct pci_dev *dev = nullptr;
	// Devices not yet marked as added are skipped here.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (dev->is_added)
			pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);
