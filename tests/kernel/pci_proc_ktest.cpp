/*
 * The per-function files of /proc/bus/pci: the requests of an open file
 * (domain number, the kind of the next mapping, write combining) and
 * refused ones, with proc mounted for the case and taken away after.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pci.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include <varno/file.h>
#include <varno/task_work.h>

using ktest_user::KernelAccess;

namespace {

constexpr const char *MNT = "/ktpciproc";
constexpr unsigned int PCIIOC_BASE = 'P' << 24 | 'C' << 16 | 'I' << 8;

void file_requests(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!dev)
		KTEST_SKIP(t, "no PCI function");
	KTEST_ASSERT(t, ktest_vfs::make_dir(MNT) == 0);
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mount((char *)"proc", (char *)MNT, (char *)"proc", 0, nullptr) == 0);
	}
	char path[96];
	snprintf(path, sizeof(path), "%s/bus/pci/%02x/%02x.%x", MNT, dev->bus->number, PCI_SLOT(dev->devfn),
		 PCI_FUNC(dev->devfn));
	struct file *f = filp_open(path, O_RDWR, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KTEST_ASSERT(t, f->f_op && f->f_op->unlocked_ioctl);
		struct Case {
			unsigned int cmd;
			unsigned long arg;
			long want;
		};
		const Case cases[] = {
			{PCIIOC_BASE | 0, 0, pci_domain_nr(dev->bus)},
			{PCIIOC_BASE | 1, 0, 0},
			{PCIIOC_BASE | 2, 0, 0},
			{PCIIOC_BASE | 3, 1, 0},
			{PCIIOC_BASE | 3, 0, 0},
			{PCIIOC_BASE | 4, 0, -EINVAL},
			{0x5401, 0, -EINVAL},
		};
		for (const Case &c : cases)
			KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, c.cmd, c.arg), c.want);
		KTEST_EXPECT(t, f->private_data != nullptr);
		filp_close(f, nullptr);
		/* The last reference goes at once, so the mount is no longer busy. */
		task_work_run();
		flush_delayed_fput();
	}
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_umount((char *)MNT, 0), 0);
		KTEST_EXPECT_EQ(t, do_rmdir(AT_FDCWD, MNT), 0);
	}
	pci_dev_put(dev);
}

} // namespace

KTEST_SUITE(pci_proc, KTEST_CASE(file_requests));
