/*
 * Machine checks under Xen. The hypervisor takes the physical processors'
 * machine checks and signals the control domain, which fetches the
 * telemetry, turns each bank's report into a record in the layout user
 * space knows from /dev/mcelog, and acknowledges it so Xen's queue moves
 * on. The log keeps the earliest records when it is full.
 */
#include <varno/xen/mca.h>
#include <varno/xen/events.h>
#include <varno/xen/xen.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/lock_guard.h>
#include <varno/miscdevice.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <uapi/varno/mce.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen_mcelog: " fmt

/* One record as user space reads it from this device: 88 bytes. */
struct xen_mce {
	u64 status;
	u64 misc;
	u64 addr;
	u64 mcgstatus;
	u64 ip;
	u64 tsc;
	u64 time;
	u8 cpuvendor;
	u8 inject_flags;
	u16 pad;
	u32 cpuid;
	u8 cs;
	u8 bank;
	u8 cpu;
	u8 finished;
	u32 extcpu;
	u32 socketid;
	u32 apicid;
	u64 mcgcap;
};
static_assert(sizeof(struct xen_mce) == 88);

constexpr unsigned int XEN_MCE_LOG_LEN = 32;
constexpr unsigned int XEN_MCE_OVERFLOW = 0;

struct xen_mce_log {
	char signature[12];
	unsigned int len;
	unsigned int next;
	unsigned int flags;
	unsigned int recordlen;
	struct xen_mce entry[XEN_MCE_LOG_LEN];
};

static struct xen_mce_log xen_mcelog = {
	.signature = { 'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K' },
	.len = XEN_MCE_LOG_LEN,
	.next = 0,
	.flags = 0,
	.recordlen = sizeof(struct xen_mce),
	.entry = {},
};

static struct mc_info g_mi;
static struct mcinfo_logical_cpu *g_physinfo;
static u32 ncpus;

static DEFINE_MUTEX(mcelog_lock);
static DEFINE_SPINLOCK(xen_mce_chrdev_state_lock);
static int xen_mce_chrdev_open_count;
static int xen_mce_chrdev_open_exclu;
static DECLARE_WAIT_QUEUE_HEAD(xen_mce_chrdev_wait);

static int xen_mce_chrdev_open(struct inode *inode, struct file *file)
{
	{
		SpinLock g(xen_mce_chrdev_state_lock);
		if (xen_mce_chrdev_open_exclu || (xen_mce_chrdev_open_count && (file->f_flags & O_EXCL)))
			return -EBUSY;
		if (file->f_flags & O_EXCL)
			xen_mce_chrdev_open_exclu = 1;
		xen_mce_chrdev_open_count++;
	}
	return nonseekable_open(inode, file);
}

static int xen_mce_chrdev_release(struct inode *inode, struct file *file)
{
	SpinLock g(xen_mce_chrdev_state_lock);
	xen_mce_chrdev_open_count--;
	xen_mce_chrdev_open_exclu = 0;
	return 0;
}

static ssize_t xen_mce_chrdev_read(struct file *filp, char __user *ubuf, size_t usize, loff_t *off)
{
	MutexGuard g(mcelog_lock);

	/* Only whole reads of the log. */
	if (*off != 0 || usize < XEN_MCE_LOG_LEN * sizeof(struct xen_mce))
		return -EINVAL;

	const unsigned int num = xen_mcelog.next;
	char __user *buf = ubuf;
	int err = 0;
	for (unsigned int i = 0; i < num; i++) {
		err |= copy_to_user(buf, &xen_mcelog.entry[i], sizeof(struct xen_mce)) ? 1 : 0;
		buf += sizeof(struct xen_mce);
	}
	memset(xen_mcelog.entry, 0, num * sizeof(struct xen_mce));
	xen_mcelog.next = 0;
	return err ? -EFAULT : (ssize_t)(buf - ubuf);
}

static unsigned int xen_mce_chrdev_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &xen_mce_chrdev_wait, wait);
	return READ_ONCE(xen_mcelog.next) ? POLLIN | POLLRDNORM : 0;
}

static long xen_mce_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = reinterpret_cast<int __user *>(arg);

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	int value;
	switch (cmd) {
	case MCE_IOC_RECORD_LEN:
		value = (int)sizeof(struct xen_mce);
		break;
	case MCE_IOC_LOG_LEN:
		value = (int)XEN_MCE_LOG_LEN;
		break;
	case MCE_IOC_GETCLEAR_FLAGS:
		value = (int)AtomicRef(xen_mcelog.flags).exchange(0u, MemoryOrder::SeqCst);
		break;
	default:
		return -ENOTTY;
	}
	return copy_to_user(p, &value, sizeof(value)) ? -EFAULT : 0;
}

static const struct file_operations xen_mce_chrdev_ops = {
	.read = xen_mce_chrdev_read,
	.poll = xen_mce_chrdev_poll,
	.unlocked_ioctl = xen_mce_chrdev_ioctl,
	.open = xen_mce_chrdev_open,
	.release = xen_mce_chrdev_release,
};

static struct miscdevice xen_mce_chrdev_device = {
	.minor = MCELOG_MINOR,
	.name = "mcelog",
	.fops = &xen_mce_chrdev_ops,
	.list = {},
	.parent = nullptr,
	.this_device = nullptr,
	.groups = nullptr,
	.nodename = nullptr,
	.mode = 0,
};

/* A full log drops the new record: the earliest errors are the ones that matter. */
static void xen_mce_log(const struct xen_mce *mce)
{
	const unsigned int entry = xen_mcelog.next;
	if (entry >= XEN_MCE_LOG_LEN) {
		AtomicRef(xen_mcelog.flags).fetch_or(1u << XEN_MCE_OVERFLOW, MemoryOrder::SeqCst);
		return;
	}
	memcpy(&xen_mcelog.entry[entry], mce, sizeof(struct xen_mce));
	xen_mcelog.next++;
}

/* The entries of the telemetry, each starting size bytes after the last. */
static const struct mcinfo_common *mic_first(const struct mc_info *mi)
{
	return reinterpret_cast<const struct mcinfo_common *>(mi->mi_data);
}

static const struct mcinfo_common *mic_next(const struct mcinfo_common *mic)
{
	return reinterpret_cast<const struct mcinfo_common *>(reinterpret_cast<const u8 *>(mic) + mic->size);
}

/* Whether mic lies wholly inside the telemetry buffer. */
static bool mic_inside(const struct mc_info *mi, const struct mcinfo_common *mic, size_t size)
{
	const u8 *end = reinterpret_cast<const u8 *>(mi->mi_data) + sizeof(mi->mi_data);
	return reinterpret_cast<const u8 *>(mic) + size <= end;
}

static const struct mcinfo_common *x86_mcinfo_lookup(const struct mc_info *mi, u16 type)
{
	const struct mcinfo_common *mic = mic_first(mi);
	for (u32 i = 0; i < mi->mi_nentries; i++) {
		if (!mic_inside(mi, mic, sizeof(*mic)))
			return nullptr;
		if (mic->type == type)
			return mic;
		/* An entry of no size would hold the walk on one spot. */
		if (mic->size == 0)
			return nullptr;
		mic = mic_next(mic);
	}
	return nullptr;
}

static int convert_log(const struct mc_info *mi)
{
	const auto *mc_global =
		reinterpret_cast<const struct mcinfo_global *>(x86_mcinfo_lookup(mi, MC_TYPE_GLOBAL));
	if (!mc_global || !mic_inside(mi, &mc_global->common, sizeof(*mc_global))) {
		pr_warn("Failed to find global error info\n");
		return -ENODEV;
	}

	struct xen_mce m = {};
	m.mcgstatus = mc_global->mc_gstatus;
	m.apicid = mc_global->mc_apicid;

	u32 i;
	for (i = 0; i < ncpus; i++)
		if (g_physinfo[i].mc_apicid == m.apicid)
			break;
	if (i == ncpus) {
		pr_warn("Failed to match cpu with apicid %d\n", m.apicid);
		return -ENODEV;
	}
	m.socketid = g_physinfo[i].mc_chipid;
	m.cpu = (u8)g_physinfo[i].mc_cpunr;
	m.extcpu = g_physinfo[i].mc_cpunr;
	m.cpuvendor = (u8)g_physinfo[i].mc_vendor;
	m.mcgcap = g_physinfo[i].mc_msrvalues[0].value;

	const struct mcinfo_common *mic = x86_mcinfo_lookup(mi, MC_TYPE_BANK);
	if (!mic) {
		pr_warn("Fail to find bank error info\n");
		return -ENODEV;
	}

	while (mic_inside(mi, mic, sizeof(*mic)) && mic->size && mic->type <= MC_TYPE_RECOVERY) {
		if (mic->type == MC_TYPE_BANK) {
			if (!mic_inside(mi, mic, sizeof(struct mcinfo_bank)))
				break;
			const auto *bank = reinterpret_cast<const struct mcinfo_bank *>(mic);
			m.misc = bank->mc_misc;
			m.status = bank->mc_status;
			m.addr = bank->mc_addr;
			m.tsc = bank->mc_tsc;
			m.bank = (u8)bank->mc_bank;
			m.finished = 1;
			xen_mce_log(&m);
		}
		mic = mic_next(mic);
	}
	return 0;
}

static int mc_queue_handle(u32 flags)
{
	struct xen_mc mc_op = {};
	mc_op.cmd = XEN_MC_fetch;
	mc_op.u.mc_fetch.data = &g_mi;
	do {
		mc_op.u.mc_fetch.flags = flags;
		long ret = HYPERVISOR_mca(&mc_op);
		if (ret) {
			pr_err("Failed to fetch %surgent error log\n", flags == XEN_MC_URGENT ? "" : "non");
			return (int)ret;
		}
		if (mc_op.u.mc_fetch.flags & (XEN_MC_FETCHFAILED | XEN_MC_NODATA))
			break;

		if (convert_log(&g_mi))
			pr_warn("Failed to convert this error log, continue acking it anyway\n");

		/* Acknowledged whatever the conversion did, so Xen's queue moves on. */
		mc_op.u.mc_fetch.flags = flags | XEN_MC_ACK;
		ret = HYPERVISOR_mca(&mc_op);
		if (ret) {
			pr_err("Failed to ack previous error log\n");
			return (int)ret;
		}
	} while (1);
	return 0;
}

static void xen_mce_work_fn(struct work_struct *work)
{
	{
		MutexGuard g(mcelog_lock);
		if (mc_queue_handle(XEN_MC_URGENT))
			pr_err("Failed to handle urgent mc_info queue, continue handling nonurgent mc_info queue anyway\n");
		if (mc_queue_handle(XEN_MC_NONURGENT))
			pr_err("Failed to handle nonurgent mc_info queue\n");
	}
	wake_up_interruptible(&xen_mce_chrdev_wait);
}
static DECLARE_WORK(xen_mce_work, xen_mce_work_fn);

static irqreturn_t xen_mce_interrupt(int irq, void *dev_id)
{
	schedule_work(&xen_mce_work);
	return IRQ_HANDLED;
}

static int bind_virq_for_mce(void)
{
	struct xen_mc mc_op = {};
	mc_op.cmd = XEN_MC_physcpuinfo;
	mc_op.u.mc_physcpuinfo.info = nullptr;
	long ret = HYPERVISOR_mca(&mc_op);
	if (ret) {
		pr_err("Failed to get CPU numbers\n");
		return (int)ret;
	}

	ncpus = mc_op.u.mc_physcpuinfo.ncpus;
	g_physinfo = static_cast<struct mcinfo_logical_cpu *>(kcalloc(ncpus, sizeof(struct mcinfo_logical_cpu),
								       GFP_KERNEL));
	if (!g_physinfo)
		return -ENOMEM;
	mc_op.u.mc_physcpuinfo.info = g_physinfo;
	ret = HYPERVISOR_mca(&mc_op);
	if (ret) {
		pr_err("Failed to get CPU info\n");
		kfree(g_physinfo);
		g_physinfo = nullptr;
		return (int)ret;
	}
	/* Xen may say fewer the second time; never more than were allocated. */
	if (mc_op.u.mc_physcpuinfo.ncpus < ncpus)
		ncpus = mc_op.u.mc_physcpuinfo.ncpus;

	const int irq = bind_virq_to_irqhandler(VIRQ_MCA, 0, xen_mce_interrupt, 0, "mce", nullptr);
	if (irq < 0) {
		pr_err("Failed to bind virq\n");
		kfree(g_physinfo);
		g_physinfo = nullptr;
		return irq;
	}
	return 0;
}

extern "C" int xen_late_init_mcelog(void)
{
	if (!xen_initial_domain())
		return -ENODEV;

	int ret = misc_register(&xen_mce_chrdev_device);
	if (ret)
		return ret;
	ret = bind_virq_for_mce();
	if (ret) {
		misc_deregister(&xen_mce_chrdev_device);
		return ret;
	}
	return 0;
}

static int __init xen_late_init_mcelog_initcall(void)
{
	return xen_late_init_mcelog();
}
device_initcall(xen_late_init_mcelog_initcall);
