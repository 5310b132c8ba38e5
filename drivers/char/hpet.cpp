/*
 * The HPET character device "hpet" (10:228): each open claims one
 * comparator the platform does not use itself. The program sets an
 * interrupt frequency, turns interrupts on and then reads, polls or takes
 * SIGIO for each expiry; it may also map the block's registers.
 *
 * Blocks come from the platform's clock code (the one it keeps time with,
 * minus the comparators it reserved) and, once ACPI devices are
 * enumerated, from the firmware's "PNP0103" devices.
 */
#include <varno/hpet.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/irqnr.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <asm/acpi.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include "hpet_internal.h"

namespace hpet_char {
namespace {

/* Comparator record flags. */
constexpr unsigned int HPET_OPEN = 0x1;		/* claimed by a file or by the platform */
constexpr unsigned int HPET_IE = 0x2;		/* interrupts on */
constexpr unsigned int HPET_PERIODIC = 0x4;	/* periodic mode asked for */
constexpr unsigned int HPET_SHARED_IRQ = 0x8;	/* level-triggered, shared interrupt */

struct hpets;

/* One comparator as the device hands it out. */
struct hpet_dev {
	struct hpets *hd_hpets;
	u8 *hd_hpet;			/* the block's registers */
	u8 *hd_timer;			/* this comparator's registers */
	unsigned long hd_ireqfreq;	/* interrupt period in counter ticks; 0 = not set */
	unsigned long hd_irqdata;	/* expiries since the last read */
	wait_queue_head_t hd_waitqueue;
	struct fasync_struct *hd_async_queue;
	unsigned int hd_flags;
	unsigned int hd_irq;		/* the interrupt requested, 0 none */
	unsigned int hd_hdwirq;		/* the interrupt routed to the comparator, 0 none */
	char hd_name[7];
};

/* One registered block. */
struct hpets {
	struct hpets *hp_next;
	u8 *hp_hpet;
	unsigned long hp_hpet_phys;
	struct clocksource *hp_clocksource;
	unsigned long long hp_tick_freq;
	unsigned long hp_delta;		/* margin added when programming relative to the counter */
	unsigned int hp_ntimer;
	unsigned int hp_which;
	struct hpet_dev *hp_dev;	/* hp_ntimer records, allocated behind the block */
};

struct hpets *hpets;
unsigned int hpet_nhpet;
DEFINE_MUTEX(hpet_mutex);	/* opens and ioctls */
DEFINE_SPINLOCK(hpet_lock);	/* flags, expiry counts, comparator reprogramming */
int hpet_max_freq = 64;
int hpet_mmap_enabled = 1;

u64 cfg_read(const struct hpet_dev *devp)
{
	return readq(devp->hd_timer + (HPET_T0_CFG - HPET_T0_CFG));
}

void cfg_write(struct hpet_dev *devp, u64 v)
{
	writeq(v, devp->hd_timer + (HPET_T0_CFG - HPET_T0_CFG));
}

u64 cmp_read(const struct hpet_dev *devp)
{
	return readq(devp->hd_timer + (HPET_T0_CMP - HPET_T0_CFG));
}

void cmp_write(struct hpet_dev *devp, u64 v)
{
	writeq(v, devp->hd_timer + (HPET_T0_CMP - HPET_T0_CFG));
}

u64 counter_read(const u8 *hpet)
{
	return readq(hpet + HPET_COUNTER);
}

unsigned int timer_index(const struct hpet_dev *devp)
{
	return (unsigned int)(devp - devp->hd_hpets->hp_dev);
}

/* Counter ticks per period of dis Hz, or Hz per period of dis ticks: rounded. */
unsigned long time_div(const struct hpets *hp, unsigned long dis)
{
	return (unsigned long)((hp->hp_tick_freq + dis / 2) / dis);
}

} // namespace

irqreturn_t hpet_interrupt(int irq, void *data)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(data);
	u32 isr = 1u << timer_index(devp);

	if ((devp->hd_flags & HPET_SHARED_IRQ) && !(isr & readl(devp->hd_hpet + HPET_STATUS)))
		return IRQ_NONE;

	spin_lock(&hpet_lock);
	devp->hd_irqdata++;
	/* One-shot: the next expiry on the period's grid, so a late interrupt skips a slot instead of missing one. */
	if ((devp->hd_flags & (HPET_IE | HPET_PERIODIC)) == HPET_IE) {
		u64 t = devp->hd_ireqfreq;
		u64 m = counter_read(devp->hd_hpet);
		u64 base = m % t;
		u64 k = (m - base + devp->hd_hpets->hp_delta) / t;
		cmp_write(devp, t * (k + 1) + base);
	}
	if (devp->hd_flags & HPET_SHARED_IRQ)
		writel(isr, devp->hd_hpet + HPET_STATUS);
	spin_unlock(&hpet_lock);

	wake_up_interruptible(&devp->hd_waitqueue);
	kill_fasync(&devp->hd_async_queue, SIGIO, FASYNC_POLL_IN);
	return IRQ_HANDLED;
}

namespace {

/* Routes the comparator to the first interrupt its route capability offers that the platform can give. */
void hpet_timer_set_irq(struct hpet_dev *devp)
{
	if (devp->hd_hdwirq)
		return;

	unsigned long flags;
	spin_lock_irqsave(&hpet_lock, flags);
	u64 v = cfg_read(devp);
	/* Level-triggered, so that a shared line can tell whose expiry it was. */
	if (!(v & HPET_TN_LEVEL)) {
		v |= HPET_TN_LEVEL;
		cfg_write(devp, v);
	}
	spin_unlock_irqrestore(&hpet_lock, flags);

	u32 routes = (u32)(cfg_read(devp) >> 32);
	/* Under the 8259 only lines 5, 10 and 11 are free for it; above 15 always. */
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC)
		routes &= 0xffff0c20u;
	else
		routes &= 0xffff0000u;

	for (unsigned int route = 0; route < 32 && route < (unsigned int)nr_irqs; route++) {
		if (!(routes & (1u << route)))
			continue;
		int gsi = acpi_register_gsi(nullptr, route, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		if (gsi > 0) {
			v = cfg_read(devp);
			v = (v & ~(u64)HPET_TN_ROUTE) | ((u64)route << HPET_TN_ROUTE_SHIFT);
			cfg_write(devp, v);
			devp->hd_hdwirq = (unsigned int)gsi;
			return;
		}
	}
}

int hpet_open(struct inode *inode, struct file *file)
{
	if (file->f_mode & FMODE_WRITE)
		return -EINVAL;

	MutexGuard guard(hpet_mutex);
	SpinLockIrq hpet_lock_guard(hpet_lock);
	struct hpet_dev *devp = nullptr;
	for (struct hpets *hp = hpets; hp && !devp; hp = hp->hp_next)
		for (unsigned int i = 0; i < hp->hp_ntimer; i++)
			if (!(hp->hp_dev[i].hd_flags & HPET_OPEN)) {
				devp = &hp->hp_dev[i];
				break;
			}
	if (!devp)
		return -EBUSY;
	file->private_data = devp;
	devp->hd_irqdata = 0;
	devp->hd_flags |= HPET_OPEN;
	hpet_lock_guard.unlock();
	guard.unlock();

	hpet_timer_set_irq(devp);
	return 0;
}

ssize_t hpet_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	unsigned long data;
	ssize_t ret;

	if (!devp->hd_ireqfreq)
		return -EIO;
	if (count < sizeof(unsigned long))
		return -EINVAL;

	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&devp->hd_waitqueue, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&hpet_lock);
		data = devp->hd_irqdata;
		devp->hd_irqdata = 0;
		spin_unlock_irq(&hpet_lock);
		if (data)
			break;
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		schedule();
	}
	ret = put_user(data, (unsigned long __user *)buf) ? -EFAULT : (ssize_t)sizeof(unsigned long);
out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&devp->hd_waitqueue, &wait);
	return ret;
}

unsigned int hpet_poll(struct file *file, poll_table *wait)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);

	if (!devp->hd_ireqfreq)
		return 0;
	poll_wait(file, &devp->hd_waitqueue, wait);

	spin_lock_irq(&hpet_lock);
	unsigned long v = devp->hd_irqdata;
	spin_unlock_irq(&hpet_lock);
	return v ? POLLIN | POLLRDNORM : 0;
}

int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	unsigned long addr = devp->hd_hpets->hp_hpet_phys;

	if (!hpet_mmap_enabled)
		return -EACCES;
	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	/* The one register page only: a longer area or an offset past it is refused, not left to anonymous faults. */
	return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

int hpet_fasync(int fd, struct file *file, int on)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	return fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0 ? 0 : -EIO;
}

int hpet_release(struct inode *inode, struct file *file)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);

	spin_lock_irq(&hpet_lock);
	cfg_write(devp, cfg_read(devp) & ~(u64)HPET_TN_ENABLE);
	unsigned int irq = devp->hd_irq;
	devp->hd_irq = 0;
	devp->hd_ireqfreq = 0;
	if ((devp->hd_flags & HPET_PERIODIC) && (cfg_read(devp) & HPET_TN_PERIODIC))
		cfg_write(devp, cfg_read(devp) & ~(u64)HPET_TN_PERIODIC);
	devp->hd_flags &= ~(HPET_OPEN | HPET_IE | HPET_PERIODIC);
	spin_unlock_irq(&hpet_lock);

	if (irq)
		free_irq(irq, devp);
	file->private_data = nullptr;
	return 0;
}

int hpet_ioctl_ieon(struct hpet_dev *devp)
{
	struct hpets *hp = devp->hd_hpets;
	unsigned int index = timer_index(devp);
	u32 isr = 1u << index;

	if (!devp->hd_ireqfreq)
		return -EIO;

	SpinLockIrq guard(hpet_lock);
	if (devp->hd_flags & HPET_IE)
		return -EBUSY;
	devp->hd_flags |= HPET_IE;
	if (cfg_read(devp) & HPET_TN_LEVEL)
		devp->hd_flags |= HPET_SHARED_IRQ;
	guard.unlock();

	unsigned int irq = devp->hd_hdwirq;
	if (irq) {
		bool shared = devp->hd_flags & HPET_SHARED_IRQ;
		/* No stale status from an earlier user may look like our expiry. */
		if (shared) {
			cfg_write(devp, cfg_read(devp) & ~(u64)HPET_TN_PERIODIC);
			cmp_write(devp, counter_read(hp->hp_hpet));
			writel(isr, hp->hp_hpet + HPET_STATUS);
		}
		snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%u", index);
		if (request_irq(irq, hpet_interrupt, shared ? IRQ_REQ_SHARED : 0, devp->hd_name, devp)) {
			pr_err("hpet: IRQ %d is not free\n", irq);
			irq = 0;
		}
	}
	if (!irq) {
		SpinLockIrq ie_guard(hpet_lock);
		devp->hd_flags &= ~HPET_IE;
		return -EIO;
	}

	devp->hd_irq = irq;
	u64 t = devp->hd_ireqfreq;
	u64 v = cfg_read(devp);
	unsigned long flags;
	local_irq_save(flags);
	u64 g = v | HPET_TN_32BIT | HPET_TN_ENABLE;
	if (devp->hd_flags & HPET_PERIODIC) {
		g |= HPET_TN_PERIODIC;
		cfg_write(devp, v | HPET_TN_PERIODIC | HPET_TN_SETVAL);
		/* The first write sets the first expiry, the second the period. */
		cmp_write(devp, t + counter_read(hp->hp_hpet) + hp->hp_delta);
		cmp_write(devp, t);
	} else {
		cmp_write(devp, t + counter_read(hp->hp_hpet) + hp->hp_delta);
	}
	if (devp->hd_flags & HPET_SHARED_IRQ)
		writel(isr, hp->hp_hpet + HPET_STATUS);
	cfg_write(devp, g);
	local_irq_restore(flags);
	return 0;
}

/* The commands under hpet_mutex; HPET_INFO fills *info for the caller to copy out. */
int hpet_ioctl_common(struct hpet_dev *devp, unsigned int cmd, unsigned long arg, struct hpet_info *info)
{
	struct hpets *hp = devp->hd_hpets;

	switch (cmd) {
	case HPET_IE_ON:
		return hpet_ioctl_ieon(devp);
	case HPET_IE_OFF:
		if (!(devp->hd_flags & HPET_IE))
			return 0;
		cfg_write(devp, cfg_read(devp) & ~(u64)HPET_TN_ENABLE);
		if (devp->hd_irq) {
			free_irq(devp->hd_irq, devp);
			devp->hd_irq = 0;
		}
		devp->hd_flags &= ~HPET_IE;
		return 0;
	case HPET_INFO:
		memset(info, 0, sizeof(*info));
		if (devp->hd_ireqfreq)
			info->hi_ireqfreq = time_div(hp, devp->hd_ireqfreq);
		info->hi_flags = cfg_read(devp) & HPET_TN_PERIODIC_CAP;
		info->hi_hpet = (unsigned short)hp->hp_which;
		info->hi_timer = (unsigned short)timer_index(devp);
		return 0;
	case HPET_EPI:
		if (!(cfg_read(devp) & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		devp->hd_flags |= HPET_PERIODIC;
		return 0;
	case HPET_DPI:
		if (!(cfg_read(devp) & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		if ((devp->hd_flags & HPET_PERIODIC) && (cfg_read(devp) & HPET_TN_PERIODIC))
			cfg_write(devp, cfg_read(devp) & ~(u64)HPET_TN_PERIODIC);
		devp->hd_flags &= ~HPET_PERIODIC;
		return 0;
	case HPET_IRQFREQ:
		if (arg > (unsigned long)hpet_max_freq && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		/* Above twice the counter's rate the period rounds to no ticks: "unset", and a divisor of 0. */
		if (time_div(hp, arg) == 0)
			return -EINVAL;
		devp->hd_ireqfreq = time_div(hp, arg);
		return 0;
	default:
		return -EINVAL;
	}
}

long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_info info;

	mutex_lock(&hpet_mutex);
	int err = hpet_ioctl_common(static_cast<struct hpet_dev *>(file->private_data), cmd, arg, &info);
	mutex_unlock(&hpet_mutex);
	if (!err && cmd == HPET_INFO && copy_to_user((void __user *)arg, &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

/* A 32-bit program's report: the same four fields, 12 bytes. */
struct compat_hpet_info {
	u32 hi_ireqfreq;
	u32 hi_flags;
	u16 hi_hpet;
	u16 hi_timer;
};
static_assert(sizeof(struct compat_hpet_info) == 12);
static_assert(sizeof(struct hpet_info) == 24);

long hpet_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_info info;

	mutex_lock(&hpet_mutex);
	int err = hpet_ioctl_common(static_cast<struct hpet_dev *>(file->private_data), cmd, arg, &info);
	mutex_unlock(&hpet_mutex);
	if (!err && cmd == HPET_INFO) {
		struct compat_hpet_info __user *u = (struct compat_hpet_info __user *)(unsigned long)(u32)arg;
		if (put_user((u32)info.hi_ireqfreq, &u->hi_ireqfreq) || put_user((u32)info.hi_flags, &u->hi_flags) ||
		    put_user(info.hi_hpet, &u->hi_hpet) || put_user(info.hi_timer, &u->hi_timer))
			err = -EFAULT;
	}
	return err;
}

constinit const struct file_operations hpet_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.unlocked_ioctl = hpet_ioctl,
	.compat_ioctl = hpet_compat_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

struct miscdevice hpet_misc = {
	.minor = HPET_MINOR,
	.name = "hpet",
	.fops = &hpet_fops,
};

/*
 * The margin in counter ticks that a comparator programmed relative to the
 * running counter needs so that its target is not already past: the ticks
 * one read-and-write round takes, over about a millisecond.
 */
noinline unsigned long hpet_calibrate_once(struct hpets *hp)
{
	struct hpet_dev *devp = nullptr;
	for (unsigned int j = 0; j < hp->hp_ntimer; j++)
		if (!(hp->hp_dev[j].hd_flags & HPET_OPEN)) {
			devp = &hp->hp_dev[j];
			break;
		}
	if (!devp)
		return 0;

	u64 t = cmp_read(devp);
	u64 count = time_div(hp, 1000);
	u64 m, start;
	unsigned long rounds = 0;
	unsigned long flags;
	local_irq_save(flags);
	start = counter_read(hp->hp_hpet);
	do {
		m = counter_read(hp->hp_hpet);
		cmp_write(devp, t + m + hp->hp_delta);
		rounds++;
	} while (m - start < count);
	local_irq_restore(flags);
	return (unsigned long)((m - start) / rounds);
}

unsigned long hpet_calibrate(struct hpets *hp)
{
	unsigned long best = ~0ul;
	for (;;) {
		unsigned long d = hpet_calibrate_once(hp);
		if (best <= d)
			return best;
		best = d;
	}
}

struct ctl_table hpet_table[] = {
	{
		.procname = "max-user-freq",
		.data = &hpet_max_freq,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

/*
 * "hpet_mmap" receives what follows the option's name: "=N" sets N, the
 * bare word keeps the default.
 */
int __init hpet_mmap_enable(char *str)
{
	if (*str == '=')
		str++;
	int v;
	if (*str && !kstrtoint(str, 0, &v))
		hpet_mmap_enabled = v;
	pr_info("HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("hpet_mmap", hpet_mmap_enable);

int __init hpet_init(void)
{
	if (misc_register(&hpet_misc) < 0)
		return -ENODEV;
	register_sysctl("dev/hpet", hpet_table);
	/* FIXME: register the ACPI driver "hpet" (PNP0103) once ACPI devices and their _CRS are enumerated. */
	return 0;
}
device_initcall(hpet_init);

int hpet_alloc_block(struct hpet_data *hdp)
{
	for (struct hpets *hp = hpets; hp; hp = hp->hp_next)
		if (hp->hp_hpet_phys == hdp->hd_phys_address) {
			pr_debug("%s: duplicate HPET ignored\n", __func__);
			return 0;
		}

	size_t size = sizeof(struct hpets) + hdp->hd_nirqs * sizeof(struct hpet_dev);
	struct hpets *hp = static_cast<struct hpets *>(kzalloc(size, GFP_KERNEL));
	if (!hp)
		return -ENOMEM;
	hp->hp_dev = reinterpret_cast<struct hpet_dev *>(hp + 1);
	hp->hp_which = hpet_nhpet++;
	hp->hp_hpet = static_cast<u8 *>(hdp->hd_address);
	hp->hp_hpet_phys = hdp->hd_phys_address;
	hp->hp_ntimer = hdp->hd_nirqs;
	for (unsigned int i = 0; i < hdp->hd_nirqs && i < HPET_MAX_TIMERS; i++)
		hp->hp_dev[i].hd_hdwirq = hdp->hd_irq[i];

	u64 cap = readq(hp->hp_hpet + HPET_ID);
	unsigned int ntimer = (unsigned int)((cap & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	if (hp->hp_ntimer != ntimer) {
		pr_warn("hpet: number irqs doesn't agree with number of timers\n");
		kfree(hp);
		return -ENODEV;
	}

	/* Appended: the first block registered is the first opened from. */
	struct hpets **last = &hpets;
	while (*last)
		last = &(*last)->hp_next;
	*last = hp;

	u64 period = cap >> 32; /* femtoseconds per tick */
	hp->hp_tick_freq = (1000000000000000ull + period / 2) / period;

	char line[160];
	int n = snprintf(line, sizeof(line), "hpet%u: at MMIO 0x%lx, IRQ%s", hp->hp_which, hp->hp_hpet_phys,
			 hp->hp_ntimer > 1 ? "s" : "");
	for (unsigned int i = 0; i < hp->hp_ntimer && n < (int)sizeof(line); i++)
		n += snprintf(line + n, sizeof(line) - (size_t)n, "%s %d", i > 0 ? "," : "",
			      hp->hp_dev[i].hd_hdwirq);
	pr_info("%s\n", line);

	unsigned long long mhz = hp->hp_tick_freq / 1000000;
	unsigned long long rem = hp->hp_tick_freq % 1000000;
	pr_info("hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", hp->hp_which, hp->hp_ntimer,
		(cap & HPET_ID_64BIT) ? 64 : 32, (unsigned int)mhz, (unsigned int)rem);

	u64 cfg = readq(hp->hp_hpet + HPET_CFG);
	if (!(cfg & HPET_CFG_ENABLE)) {
		writeq(0, hp->hp_hpet + HPET_COUNTER);
		writeq(cfg | HPET_CFG_ENABLE, hp->hp_hpet + HPET_CFG);
	}

	for (unsigned int i = 0; i < hp->hp_ntimer; i++) {
		struct hpet_dev *devp = &hp->hp_dev[i];
		devp->hd_hpets = hp;
		devp->hd_hpet = hp->hp_hpet;
		devp->hd_timer = hp->hp_hpet + HPET_Tn_CFG(i);
		if (hdp->hd_state & (1u << i)) {
			/* The platform's: never offered to programs. */
			devp->hd_flags = HPET_OPEN;
			continue;
		}
		init_waitqueue_head(&devp->hd_waitqueue);
	}

	hp->hp_delta = hpet_calibrate(hp);
	return 0;
}

} // namespace
} // namespace hpet_char

extern "C" int hpet_alloc(struct hpet_data *hdp)
{
	return hpet_char::hpet_alloc_block(hdp);
}
