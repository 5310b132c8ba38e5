/*
 * The machine-check log for user space: a fixed lock-free log of 32
 * records that the exception handler and the poller append to, the
 * character device /dev/mcelog that reads, waits for and queries it, the
 * "machinecheck" sysfs devices with the tunables, the trigger program run
 * on new events, and the panic path that prints every pending record.
 */
#define pr_fmt(fmt) "mce: " fmt

#include "mce-internal.h"
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/segment.h>
#include <varno/lockdep.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/miscdevice.h>
#include <varno/pm.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/umh.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/trace_events_ras.h>

extern "C" {
struct mce_log_buffer mcelog = {
	.signature = { 'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K' },
	.len = MCE_LOG_LEN,
	.next = 0,
	.flags = 0,
	.recordlen = sizeof(struct mce),
	.entry = {},
};
DEFINE_MUTEX(mce_chrdev_read_mutex);
struct swork_event notify_work;
bool notify_work_ready;
ssize_t (*mce_write)(struct file *filp, const char *ubuf, size_t usize, loff_t *off);
}

DEFINE_PER_CPU(struct device *, mce_device);

namespace {

DEFINE_SPINLOCK(mce_chrdev_state_lock);
int mce_chrdev_open_count;
int mce_chrdev_open_exclu;
DECLARE_WAIT_QUEUE_HEAD(mce_chrdev_wait);
int mce_apei_read_done;
char mce_helper[128];
char *mce_helper_argv[2] = { mce_helper, nullptr };
struct work_struct mce_trigger_work;
struct cpumask mce_device_initialized;

} // namespace

/* ---- appending ---- */

DEFINE_TRACE(mce_record);
DEFINE_TRACE(mc_event);
EXPORT_SYMBOL(__tracepoint_mc_event);
/* Fired by the reader of the firmware's extended error log. */
DEFINE_TRACE(extlog_mem_event);
EXPORT_SYMBOL_GPL(__tracepoint_extlog_mem_event);

void mce_log(struct mce *m)
{
	unsigned int next, entry;

	trace_mce_record(m);

	/* The pool first: the decode chain and the panic path see every record. */
	if (!mce_gen_pool_add(m))
		irq_work_queue(&mce_irq_work);

	smp_wmb();
	for (;;) {
		entry = READ_ONCE(mcelog.next);
		for (;;) {
			/* A writer that claimed an entry and finished it: move on. */
			if (entry >= MCE_LOG_LEN) {
				AtomicRef(mcelog.flags).fetch_or(1u << MCE_OVERFLOW, MemoryOrder::SeqCst);
				return;
			}
			if (READ_ONCE(mcelog.entry[entry].finished)) {
				entry++;
				continue;
			}
			break;
		}
		smp_rmb();
		next = entry + 1;
		if (AtomicRef(mcelog.next).compare_exchange(entry, next, MemoryOrder::SeqCst))
			break;
	}
	memcpy(&mcelog.entry[entry], m, sizeof(struct mce));
	smp_wmb();
	mcelog.entry[entry].finished = 1;
	smp_wmb();
	set_bit(0, &mce_need_notify);
}

void mce_log_reset(void)
{
	MutexGuard guard(mce_chrdev_read_mutex);
	memset(mcelog.entry, 0, sizeof(mcelog.entry));
	WRITE_ONCE(mcelog.next, 0u);
	WRITE_ONCE(mcelog.flags, 0u);
}

/* ---- /dev/mcelog ---- */

namespace {

int mce_chrdev_open(struct inode *inode, struct file *file)
{
	{
		SpinLock guard(mce_chrdev_state_lock);
		if (mce_chrdev_open_exclu || (mce_chrdev_open_count && (file->f_flags & O_EXCL)))
			return -EBUSY;
		if (file->f_flags & O_EXCL)
			mce_chrdev_open_exclu = 1;
		mce_chrdev_open_count++;
	}

	return nonseekable_open(inode, file);
}

int mce_chrdev_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	SpinLock guard(mce_chrdev_state_lock);
	mce_chrdev_open_count--;
	mce_chrdev_open_exclu = 0;
	return 0;
}

void collect_tscs(void *data)
{
	unsigned long *cpu_tsc = (unsigned long *)data;
	cpu_tsc[smp_processor_id()] = rdtsc();
}

/* One persistent record per call, ahead of the log; 0 once the store is drained. */
ssize_t __mce_read_apei(char __user **ubuf, size_t usize)
{
	struct mce m;
	u64 record_id;

	if (usize < sizeof(struct mce))
		return -EINVAL;

	ssize_t rc = apei_read_mce(&m, &record_id);
	if (rc <= 0) {
		mce_apei_read_done = 1;
		return rc;
	}
	rc = -EFAULT;
	if (copy_to_user(*ubuf, &m, sizeof(struct mce)))
		return rc;
	int err = apei_clear_mce(record_id);
	if (err) {
		mce_apei_read_done = 1;
		return err;
	}
	*ubuf += sizeof(struct mce);
	return 0;
}

/*
 * mce_chrdev_read_mutex held: the persistent records first, then the whole
 * log, emptied as it is read; cpu_tsc has a slot for every processor.
 */
ssize_t mce_read_locked(char __user *ubuf, size_t usize, loff_t *off, unsigned long *cpu_tsc)
{
	char __user *buf = ubuf;
	unsigned int prev, next;
	int err = 0;

	lockdep_assert_held(&mce_chrdev_read_mutex);
	if (!mce_apei_read_done) {
		ssize_t r = __mce_read_apei(&buf, usize);
		if (r || buf != ubuf)
			return r ? r : (ssize_t)sizeof(struct mce);
	}

	/* Only whole-log reads. */
	if (*off != 0 || usize < MCE_LOG_LEN * sizeof(struct mce))
		return -EINVAL;

	next = READ_ONCE(mcelog.next);
	prev = 0;
	do {
		for (unsigned int i = prev; i < next; i++) {
			unsigned long start = jiffies;
			struct mce *m = &mcelog.entry[i];

			while (!READ_ONCE(m->finished)) {
				if (time_after_eq(jiffies, start + 2)) {
					memset(m, 0, sizeof(*m));
					goto timeout;
				}
				cpu_relax();
			}
			smp_rmb();
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			buf += sizeof(*m);
timeout:;
		}

		memset(mcelog.entry + prev, 0, (next - prev) * sizeof(struct mce));
		prev = next;
		unsigned int expected = prev;
		if (AtomicRef(mcelog.next).compare_exchange(expected, 0u, MemoryOrder::SeqCst))
			break;
		next = expected;
	} while (true);

	/* Entries finished by writers that were still inside mce_log. */
	synchronize_sched();
	on_each_cpu(collect_tscs, cpu_tsc, 1);

	for (unsigned int i = next; i < MCE_LOG_LEN; i++) {
		struct mce *m = &mcelog.entry[i];
		if (m->finished && m->extcpu < nr_cpu_ids && m->tsc < cpu_tsc[m->extcpu]) {
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			smp_rmb();
			buf += sizeof(*m);
			memset(m, 0, sizeof(*m));
		}
	}

	return err ? -EFAULT : (ssize_t)(buf - ubuf);
}

ssize_t mce_chrdev_read(struct file *filp, char __user *ubuf, size_t usize, loff_t *off)
{
	(void)filp;
	unsigned long *cpu_tsc = (unsigned long *)kmalloc_array(nr_cpu_ids, sizeof(long), GFP_KERNEL);
	ssize_t ret;

	if (!cpu_tsc)
		return -ENOMEM;
	{
		MutexGuard guard(mce_chrdev_read_mutex);
		ret = mce_read_locked(ubuf, usize, off, cpu_tsc);
	}
	kfree(cpu_tsc);
	return ret;
}

unsigned int mce_chrdev_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &mce_chrdev_wait, wait);
	if (READ_ONCE(mcelog.next))
		return POLLIN | POLLRDNORM;
	if (!mce_apei_read_done && apei_check_mce())
		return POLLIN | POLLRDNORM;
	return 0;
}

long mce_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	(void)f;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	switch (cmd) {
	case MCE_IOC_RECORD_LEN:
		return put_user((int)sizeof(struct mce), p);
	case MCE_IOC_LOG_LEN:
		return put_user(MCE_LOG_LEN, p);
	case MCE_IOC_GETCLEAR_FLAGS: {
		unsigned int flags = AtomicRef(mcelog.flags).exchange(0u, MemoryOrder::SeqCst);
		int err = put_user((int)flags, p);
		/* A caller that could not be told leaves the news for the next one. */
		if (err)
			AtomicRef(mcelog.flags).fetch_or(flags, MemoryOrder::SeqCst);
		return err;
	}
	default:
		return -ENOTTY;
	}
}

ssize_t mce_chrdev_write(struct file *filp, const char __user *ubuf, size_t usize, loff_t *off)
{
	if (mce_write)
		return mce_write(filp, ubuf, usize, off);
	return -EINVAL;
}

const struct file_operations mce_chrdev_ops = {
	.read = mce_chrdev_read,
	.write = mce_chrdev_write,
	.poll = mce_chrdev_poll,
	.unlocked_ioctl = mce_chrdev_ioctl,
	.open = mce_chrdev_open,
	.release = mce_chrdev_release,
};

struct miscdevice mce_chrdev_device = {
	.minor = MCELOG_MINOR,
	.name = "mcelog",
	.fops = &mce_chrdev_ops,
	.list = {},
	.parent = nullptr,
	.this_device = nullptr,
	.groups = nullptr,
	.nodename = nullptr,
	.mode = 0,
};

} // namespace

void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char *ubuf, size_t usize,
					       loff_t *off))
{
	mce_write = fn;
}
EXPORT_SYMBOL_GPL(register_mce_write_callback);

/* ---- notification and the trigger program ---- */

namespace {

void mce_do_trigger(struct work_struct *work)
{
	(void)work;
	call_usermodehelper(mce_helper, mce_helper_argv, nullptr, UMH_NO_WAIT);
}

void __mce_notify_work(struct swork_event *event)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 60 * HZ, 2);
	(void)event;

	wake_up_interruptible(&mce_chrdev_wait);

	if (mce_helper[0] && !work_pending(&mce_trigger_work))
		schedule_work(&mce_trigger_work);

	if (__ratelimit(&ratelimit))
		pr_info("[Hardware Error]: Machine check events logged\n");
}

} // namespace

/* ---- panic ---- */

void print_mce(struct mce *m)
{
	static DEFINE_RATELIMIT_STATE(print_rs, 5 * HZ, 10);

	pr_emerg("[Hardware Error]: CPU %d: Machine Check Exception: %Lx Bank %d: %016Lx\n", m->extcpu,
		 (unsigned long long)m->mcgstatus, m->bank, (unsigned long long)m->status);

	if (m->ip) {
		pr_emerg("[Hardware Error]: RIP%s %02x:<%016Lx> ",
			 !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs,
			 (unsigned long long)m->ip);
		if (m->cs == __KERNEL_CS)
			pr_cont("{%pS}", (void *)m->ip);
		pr_cont("\n");
	}

	pr_emerg("[Hardware Error]: TSC %llx ", (unsigned long long)m->tsc);
	if (m->addr)
		pr_cont("ADDR %llx ", (unsigned long long)m->addr);
	if (m->misc)
		pr_cont("MISC %llx ", (unsigned long long)m->misc);
	if (mce_flags.smca) {
		if (m->synd)
			pr_cont("SYND %llx ", (unsigned long long)m->synd);
		if (m->ipid)
			pr_cont("IPID %llx ", (unsigned long long)m->ipid);
	}
	pr_cont("\n");

	pr_emerg("[Hardware Error]: PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n",
		 m->cpuvendor, m->cpuid, (unsigned long long)m->time, m->socketid, m->apicid,
		 m->extcpu < nr_cpu_ids ? cpu_data(m->extcpu).microcode : 0);

	if (__ratelimit(&print_rs))
		pr_emerg("[Hardware Error]: Run the above through 'mcelog --ascii'\n");
}

namespace {

/* Prints a record and stores it for the next boot while stores succeed. */
void print_and_store(struct mce *m, bool *apei_err)
{
	print_mce(m);
	if (!*apei_err)
		*apei_err = apei_write_mce(m) != 0;
}

} // namespace

void mce_panic(const char *msg, struct mce *final, char *exp)
{
	bool apei_err = false;

	if (!fake_panic) {
		/* Only one CPU panics; the others wait for it. */
		if (atomic_inc_return(&mce_panicked) > 1)
			wait_for_panic();
		barrier();
		bust_spinlocks(1);
		if (console_loglevel)
			console_loglevel = 15;
	} else {
		if (atomic_inc_return(&mce_fake_panicked) > 1)
			return;
	}

	struct llist_node *pending = mce_gen_pool_prepare_records();

	/* Corrected and uncorrected records first, the final one last. */
	for (struct llist_node *n = pending; n; n = n->next) {
		struct mce *m = &container_of(n, struct mce_evt_llist, llnode)->mce;
		if (!(m->status & MCI_STATUS_UC))
			print_and_store(m, &apei_err);
	}
	for (struct llist_node *n = pending; n; n = n->next) {
		struct mce *m = &container_of(n, struct mce_evt_llist, llnode)->mce;
		if (!(m->status & MCI_STATUS_UC))
			continue;
		if (!final || m->bank != final->bank || m->status != final->status ||
		    m->addr != final->addr || m->misc != final->misc)
			print_and_store(m, &apei_err);
	}
	if (final)
		print_and_store(final, &apei_err);

	if (cpu_missing)
		pr_emerg("[Hardware Error]: Some CPUs didn't answer in synchronization\n");
	if (exp)
		pr_emerg("[Hardware Error]: Machine check: %s\n", exp);

	if (!fake_panic) {
		if (panic_timeout == 0)
			panic_timeout = mca_cfg.panic_timeout;
		panic("%s", msg);
	} else {
		pr_emerg("[Hardware Error]: Fake kernel panic: %s\n", msg);
		/* The system goes on: the records it printed go back to the pool. */
		for (struct llist_node *n = pending, *next; n; n = next) {
			next = n->next;
			mce_gen_pool_free(container_of(n, struct mce_evt_llist, llnode));
		}
	}
}

/* ---- sysfs: the machinecheck devices ---- */

namespace {

struct bus_type mce_subsys = {
	.name = "machinecheck",
	.dev_name = "machinecheck",
};

/*
 * One store at a time: each cancels every CPU's poll timer and sets it up
 * anew, and a second store's set-up on a CPU whose timer the first one
 * already started again would re-initialise a queued timer.
 */
DEFINE_MUTEX(mce_sysfs_mutex);

ssize_t show_bank(struct device *s, struct device_attribute *attr, char *buf)
{
	(void)s;
	struct mce_bank *b = container_of(attr, struct mce_bank, attr);
	return sprintf(buf, "%llx\n", (unsigned long long)b->ctl);
}

ssize_t set_bank(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	(void)s;
	unsigned long long new_val;

	if (kstrtoull(buf, 0, &new_val) < 0)
		return -EINVAL;
	struct mce_bank *b = container_of(attr, struct mce_bank, attr);
	MutexGuard guard(mce_sysfs_mutex);
	b->ctl = new_val;
	mce_restart();
	return (ssize_t)size;
}

ssize_t show_trigger(struct device *s, struct device_attribute *attr, char *buf)
{
	(void)s;
	(void)attr;
	strcpy(buf, mce_helper);
	strcat(buf, "\n");
	return (ssize_t)strlen(mce_helper) + 1;
}

ssize_t set_trigger(struct device *s, struct device_attribute *attr, const char *buf, size_t siz)
{
	(void)s;
	(void)attr;
	strncpy(mce_helper, buf, sizeof(mce_helper));
	mce_helper[sizeof(mce_helper) - 1] = 0;
	char *p = strchr(mce_helper, '\n');
	if (p)
		*p = 0;
	(void)siz;
	return (ssize_t)(strlen(mce_helper) + !!p);
}

ssize_t set_ignore_ce(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	(void)s;
	(void)attr;
	unsigned long long new_val;

	if (kstrtoull(buf, 0, &new_val) < 0)
		return -EINVAL;

	MutexGuard guard(mce_sysfs_mutex);
	if (mca_cfg.ignore_ce ^ !!new_val) {
		if (new_val) {
			mce_timer_delete_all();
			on_each_cpu(mce_disable_cmci, nullptr, 1);
			mca_cfg.ignore_ce = true;
		} else {
			mca_cfg.ignore_ce = false;
			on_each_cpu(mce_enable_ce, (void *)1, 1);
		}
	}
	return (ssize_t)size;
}

ssize_t set_cmci_disabled(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	(void)s;
	(void)attr;
	unsigned long long new_val;

	if (kstrtoull(buf, 0, &new_val) < 0)
		return -EINVAL;

	MutexGuard guard(mce_sysfs_mutex);
	if (mca_cfg.cmci_disabled ^ !!new_val) {
		if (new_val) {
			on_each_cpu(mce_disable_cmci, nullptr, 1);
			mca_cfg.cmci_disabled = true;
		} else {
			mca_cfg.cmci_disabled = false;
			on_each_cpu(mce_enable_ce, nullptr, 1);
		}
	}
	return (ssize_t)size;
}

ssize_t store_int_with_restart(struct device *s, struct device_attribute *attr, const char *buf,
			       size_t size)
{
	MutexGuard guard(mce_sysfs_mutex);
	ssize_t ret = device_store_ulong(s, attr, buf, size);
	mce_restart();
	return ret;
}


DEVICE_ATTR(trigger, 0644, show_trigger, set_trigger);
DEVICE_INT_ATTR(tolerant, 0644, mca_cfg.tolerant);
DEVICE_INT_ATTR(monarch_timeout, 0644, mca_cfg.monarch_timeout);
DEVICE_BOOL_ATTR(dont_log_ce, 0644, mca_cfg.dont_log_ce);

/* The interval reads back in decimal seconds. */
ssize_t show_check_interval(struct device *s, struct device_attribute *attr, char *buf)
{
	(void)s;
	(void)attr;
	return sprintf(buf, "%lu\n", check_interval);
}

struct dev_ext_attribute dev_attr_check_interval = {
	__ATTR(check_interval, 0644, show_check_interval, store_int_with_restart), &check_interval
};
struct dev_ext_attribute dev_attr_ignore_ce = {
	__ATTR(ignore_ce, 0644, device_show_bool, set_ignore_ce), &mca_cfg.ignore_ce
};
struct dev_ext_attribute dev_attr_cmci_disabled = {
	__ATTR(cmci_disabled, 0644, device_show_bool, set_cmci_disabled), &mca_cfg.cmci_disabled
};

struct device_attribute *mce_device_attrs[] = {
	&dev_attr_tolerant.attr,
	&dev_attr_check_interval.attr,
	&dev_attr_trigger,
	&dev_attr_monarch_timeout.attr,
	&dev_attr_dont_log_ce.attr,
	&dev_attr_ignore_ce.attr,
	&dev_attr_cmci_disabled.attr,
	nullptr,
};

void mce_device_release(struct device *dev)
{
	kfree(dev);
}

} // namespace

int mce_device_create(unsigned int cpu)
{
	struct device *dev;
	int err;
	int i, j;

	if (!mce_available(&boot_cpu_data))
		return -EIO;

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->id = cpu;
	dev->bus = &mce_subsys;
	dev->release = &mce_device_release;

	err = device_register(dev);
	if (err) {
		put_device(dev);
		return err;
	}

	for (i = 0; mce_device_attrs[i]; i++) {
		err = device_create_file(dev, mce_device_attrs[i]);
		if (err)
			goto error;
	}
	for (j = 0; j < mca_cfg.banks; j++) {
		err = device_create_file(dev, &mce_banks[j].attr);
		if (err)
			goto error2;
	}
	cpumask_set_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = dev;
	return 0;
error2:
	while (--j >= 0)
		device_remove_file(dev, &mce_banks[j].attr);
error:
	while (--i >= 0)
		device_remove_file(dev, mce_device_attrs[i]);
	device_unregister(dev);
	return err;
}

void mce_device_remove(unsigned int cpu)
{
	struct device *dev = per_cpu(mce_device, cpu);

	if (!cpumask_test_cpu(cpu, &mce_device_initialized))
		return;
	for (int i = 0; mce_device_attrs[i]; i++)
		device_remove_file(dev, mce_device_attrs[i]);
	for (int i = 0; i < mca_cfg.banks; i++)
		device_remove_file(dev, &mce_banks[i].attr);
	device_unregister(dev);
	cpumask_clear_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = nullptr;
}

namespace {

void mce_init_banks()
{
	for (int i = 0; i < mca_cfg.banks; i++) {
		struct mce_bank *b = &mce_banks[i];
		struct device_attribute *a = &b->attr;

		snprintf(b->attrname, sizeof(b->attrname), "bank%d", i);
		a->attr.name = b->attrname;
		a->attr.mode = 0644;
		a->show = show_bank;
		a->store = set_bank;
	}
}

int __init mcheck_init_device()
{
	int err;
	unsigned int i;

	if (!mce_available(&boot_cpu_data)) {
		err = -EIO;
		goto err_out;
	}

	err = swork_get();
	if (err)
		goto err_out;
	INIT_SWORK(&notify_work, __mce_notify_work);
	notify_work_ready = true;
	INIT_WORK(&mce_trigger_work, mce_do_trigger);
	cpumask_clear(&mce_device_initialized);

	mce_init_banks();

	err = subsys_system_register(&mce_subsys, nullptr);
	if (err)
		goto err_out;

	cpu_maps_update_begin();
	for_each_online_cpu(i) {
		err = mce_device_create(i);
		if (err)
			break;
	}
	__register_cpu_notifier(&mce_cpu_notifier);
	cpu_maps_update_done();
	if (err) {
		for_each_possible_cpu(i)
			mce_device_remove(i);
		goto err_out;
	}

	register_syscore_ops(&mce_syscore_ops);

	err = misc_register(&mce_chrdev_device);
	if (err) {
		unregister_syscore_ops(&mce_syscore_ops);
		for_each_possible_cpu(i)
			mce_device_remove(i);
		goto err_out;
	}
	return 0;

err_out:
	pr_err("Unable to init device /dev/mcelog (rc: %d)\n", err);
	return err;
}
device_initcall_sync(mcheck_init_device);

} // namespace
