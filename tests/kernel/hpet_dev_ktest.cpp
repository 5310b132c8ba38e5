/*
 * The HPET character device on QEMU's HPET: three comparators, of which the
 * platform keeps 0 and 1, so comparator 2 is the one a program can have.
 * Opens, the frequency and mode requests with their refusals, the report,
 * reads without an interrupt, the expiry handler (driven directly: QEMU's
 * comparators offer no route this device may take), mapping the
 * registers (one page only), and a second registration of the same block.
 */
#include <varno/ktest.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hpet.h>
#include <varno/kdev_t.h>
#include <varno/miscdevice.h>
#include <varno/cdev.h>
#include <uapi/varno/poll.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include "ktest_mm_borrowed.h"
#include "ktest_user_page.h"
#include "../../drivers/char/hpet_internal.h"


namespace {

constexpr const char *NODE = "/ktest_hpet";

/* 10:228 as mknod takes it from a program. */
constexpr u32 HPET_NODE = (HPET_MINOR & 0xff) | (MISC_MAJOR << 8);

bool make_node(struct ktest *t)
{
	if (!hpet_virt_address) {
		t->skipped = "no HPET";
		return false;
	}
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, NODE);
	return do_mknodat(AT_FDCWD, NODE, S_IFCHR | 0600, HPET_NODE) == 0;
}

void drop_node()
{
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, NODE);
}

long ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	ktest_user::KernelAccess ka;
	return f->f_op->unlocked_ioctl(f, cmd, arg);
}

struct hpet_info info_of(struct file *f)
{
	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	(void)ioctl(f, HPET_INFO, reinterpret_cast<unsigned long>(&info));
	return info;
}

/* Calls with CAP_SYS_RESOURCE dropped. */
template <typename Fn>
long without_resource_cap(Fn fn)
{
	struct cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	cap_lower(&c->cap_effective, CAP_SYS_RESOURCE);
	const struct cred *old = override_creds(c);
	long r = fn();
	revert_creds(old);
	put_cred(c);
	return r;
}

u64 tick_freq()
{
	u64 period = readq(static_cast<u8 *>(hpet_virt_address) + HPET_ID) >> 32;
	return (1000000000000000ull + period / 2) / period;
}

/* The one free comparator goes to the first opener; writers are refused; closing frees it. */
void hpet_dev_open(struct ktest *t)
{
	if (!make_node(t))
		return;
	struct file *w = filp_open(NODE, O_RDWR, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(w), -EINVAL);
	if (!IS_ERR(w))
		filp_close(w, nullptr);

	struct file *a = filp_open(NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct hpet_info info = info_of(a);
	KTEST_EXPECT_EQ(t, info.hi_hpet, 0);
	KTEST_EXPECT_EQ(t, info.hi_timer, 2);
	KTEST_EXPECT_EQ(t, info.hi_ireqfreq, 0ul);

	struct file *b = filp_open(NODE, O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(b), -EBUSY);
	if (!IS_ERR(b))
		filp_close(b, nullptr);

	filp_close(a, nullptr);
	flush_delayed_fput();
	b = filp_open(NODE, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(b));
	if (!IS_ERR(b))
		filp_close(b, nullptr);
	flush_delayed_fput();
	drop_node();
}

/* Frequencies, modes and the report; reads and interrupts before a frequency is set. */
void hpet_dev_requests(struct ktest *t)
{
	if (!make_node(t))
		return;
	struct file *f = filp_open(NODE, O_RDONLY | O_NONBLOCK, 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	unsigned long data = 0;
	loff_t pos = 0;
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, f->f_op->read(f, reinterpret_cast<char *>(&data), sizeof(data), &pos), -EIO);
	}
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IE_ON, 0), -EIO);
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, without_resource_cap([&] { return ioctl(f, HPET_IRQFREQ, 65); }), -EACCES);
	KTEST_EXPECT_EQ(t, without_resource_cap([&] { return ioctl(f, HPET_IRQFREQ, 64); }), 0);
	/* With the capability the user limit does not apply. */
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, 1000), 0);
	KTEST_EXPECT_EQ(t, info_of(f).hi_ireqfreq, 1000ul);
	/* Twice the counter's rate still gives a one-tick period; faster would give none and is refused. */
	const unsigned long too_fast[] = { 2 * tick_freq() + 2, ~0ul };
	for (unsigned long hz : too_fast)
		KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, hz), -EINVAL);
	KTEST_EXPECT_EQ(t, info_of(f).hi_ireqfreq, 1000ul);
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, 2 * tick_freq()), 0);
	KTEST_EXPECT_EQ(t, info_of(f).hi_ireqfreq, (unsigned long)tick_freq());
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, 64), 0);
	u64 ticks = (tick_freq() + 32) / 64;
	KTEST_EXPECT_EQ(t, info_of(f).hi_ireqfreq, (unsigned long)((tick_freq() + ticks / 2) / ticks));
	KTEST_EXPECT_EQ(t, ioctl(f, 0x6807, 0), -EINVAL);

	/* Periodic mode only where the comparator has it. */
	u32 cfg = readl(static_cast<u8 *>(hpet_virt_address) + HPET_Tn_CFG(2));
	long want = (cfg & HPET_TN_PERIODIC_CAP) ? 0 : -ENXIO;
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_EPI, 0), want);
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_DPI, 0), want);
	KTEST_EXPECT_EQ(t, info_of(f).hi_flags, (unsigned long)(cfg & HPET_TN_PERIODIC_CAP));

	{
		ktest_user::KernelAccess ka;
		/* Shorter than the count a read returns. */
		KTEST_EXPECT_EQ(t, f->f_op->read(f, reinterpret_cast<char *>(&data), 4, &pos), -EINVAL);
		/* No expiry yet, and the caller will not wait. */
		KTEST_EXPECT_EQ(t, f->f_op->read(f, reinterpret_cast<char *>(&data), sizeof(data), &pos), -EAGAIN);
	}
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);

	/* QEMU's comparators route only to line 2, which the device may not take: interrupts stay off. */
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IE_ON, 0), -EIO);
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IE_OFF, 0), 0);

	filp_close(f, nullptr);
	flush_delayed_fput();
	drop_node();
}

/* Expiries counted by the handler (an unshared line) reach readers once and wake pollers. */
void hpet_dev_expiries(struct ktest *t)
{
	if (!make_node(t))
		return;
	struct file *f = filp_open(NODE, O_RDONLY | O_NONBLOCK, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, ioctl(f, HPET_IRQFREQ, 50), 0);

	void *devp = f->private_data;
	KTEST_EXPECT_EQ(t, hpet_char::hpet_interrupt(0, devp), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, hpet_char::hpet_interrupt(0, devp), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));

	unsigned long data = 0;
	loff_t pos = 0;
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, f->f_op->read(f, reinterpret_cast<char *>(&data), sizeof(data), &pos),
				(ssize_t)sizeof(data));
		KTEST_EXPECT_EQ(t, data, 2ul);
		KTEST_EXPECT_EQ(t, f->f_op->read(f, reinterpret_cast<char *>(&data), sizeof(data), &pos), -EAGAIN);
	}
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);

	filp_close(f, nullptr);
	flush_delayed_fput();
	drop_node();
}

/* The register page maps alone: a longer area, or one at an offset past the page, is refused. */
void hpet_dev_mmap(struct ktest *t)
{
	if (!make_node(t))
		return;
	struct file *f = filp_open(NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	{
		ktest_mm::BorrowedSpace space;
		KTEST_ASSERT(t, space.ok());
		struct {
			unsigned long pages, offset;
			bool ok;
		} cases[] = { { 1, 0, true }, { 2, 0, false }, { 1, 1, false } };
		for (const auto &c : cases) {
			unsigned long len = c.pages * PAGE_SIZE;
			unsigned long a = vm_mmap(f, 0, len, PROT_READ, MAP_SHARED, c.offset * PAGE_SIZE);
			KTEST_EXPECT_EQ(t, !IS_ERR_VALUE(a), c.ok);
			if (IS_ERR_VALUE(a))
				continue;
			/* The capabilities register, as the program sees it. */
			u64 cap = 0;
			KTEST_EXPECT_EQ(t, copy_from_user(&cap, (const void __user *)(a + HPET_ID), sizeof(cap)), 0ul);
			KTEST_EXPECT_EQ(t, cap, readq(static_cast<u8 *>(hpet_virt_address) + HPET_ID));
			KTEST_EXPECT_EQ(t, vm_munmap(a, len), 0);
		}
	}
	filp_close(f, nullptr);
	flush_delayed_fput();
	drop_node();
}

/* The platform's block again (as ACPI would describe it) is ignored. */
void hpet_dev_registration(struct ktest *t)
{
	if (!hpet_virt_address)
		KTEST_SKIP(t, "no HPET");

	struct hpet_data hd;
	memset(&hd, 0, sizeof(hd));
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = 3;
	KTEST_EXPECT_EQ(t, hpet_alloc(&hd), 0);

	/* Still one free comparator, not a second block's three. */
	if (!make_node(t))
		return;
	struct file *a = filp_open(NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct file *b = filp_open(NODE, O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(b), -EBUSY);
	if (!IS_ERR(b))
		filp_close(b, nullptr);
	filp_close(a, nullptr);
	flush_delayed_fput();
	drop_node();
}

} // namespace

/*
 * Expiries come before the requests: an interrupt request marks the
 * level-triggered comparator shared for good, and the handler then asks the
 * status register, which only a real expiry sets.
 */
KTEST_SUITE(hpet_dev, KTEST_CASE(hpet_dev_open), KTEST_CASE(hpet_dev_expiries), KTEST_CASE(hpet_dev_requests),
	    KTEST_CASE(hpet_dev_mmap), KTEST_CASE(hpet_dev_registration));
