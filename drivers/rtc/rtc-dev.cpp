/*
 * /dev/rtcN: one opener at a time reads the clock's event word (blocking
 * until an alarm, update or periodic event), polls for it and drives the
 * clock through ioctls.
 */
#include <varno/rtc_device.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/uaccess.h>

namespace {

constexpr int RTC_DEV_MAX = 16;

dev_t rtc_devt;

int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
	const struct rtc_class_ops *ops = rtc->ops;

	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	file->private_data = rtc;

	int err = ops && ops->open ? ops->open(rtc->dev.parent) : 0;
	if (err == 0) {
		SpinLockIrq guard(rtc->irq_lock);
		rtc->irq_data = 0;
		return 0;
	}
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return err;
}

ssize_t rtc_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	wait_queue_t wait;
	unsigned long data;
	ssize_t ret;

	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;

	init_waitqueue_entry(&wait, current);
	add_wait_queue(&rtc->irq_queue, &wait);
	do {
		__set_current_state(TASK_INTERRUPTIBLE);

		spin_lock_irq(&rtc->irq_lock);
		data = rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);

		if (data != 0) {
			ret = 0;
			break;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	} while (1);
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);

	if (ret == 0) {
		if (rtc->ops && rtc->ops->read_callback)
			data = (unsigned long)rtc->ops->read_callback(rtc->dev.parent, (int)data);

		if (count == sizeof(unsigned int)) {
			unsigned int word = (unsigned int)data;

			ret = put_user(word, (unsigned int __user *)buf) ?: (ssize_t)sizeof(unsigned int);
		} else {
			ret = put_user(data, (unsigned long __user *)buf) ?: (ssize_t)sizeof(unsigned long);
		}
	}
	return ret;
}

unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	poll_wait(file, &rtc->irq_queue, wait);
	return READ_ONCE(rtc->irq_data) != 0 ? (POLLIN | POLLRDNORM) : 0;
}

/* RTC_ALM_SET: a time of day; the alarm falls within the next 24 hours and stays off. */
long set_alarm_time_of_day(struct rtc_device *rtc, const void __user *uarg)
{
	struct rtc_wkalrm alarm;
	struct rtc_time tm;

	if (copy_from_user(&alarm.time, uarg, sizeof(tm)))
		return -EFAULT;
	alarm.enabled = 0;
	alarm.pending = 0;
	alarm.time.tm_wday = -1;
	alarm.time.tm_yday = -1;
	alarm.time.tm_isdst = -1;

	long err = rtc_read_time(rtc, &tm);
	if (err < 0)
		return err;
	time64_t now = rtc_tm_to_time64(&tm);

	alarm.time.tm_mday = tm.tm_mday;
	alarm.time.tm_mon = tm.tm_mon;
	alarm.time.tm_year = tm.tm_year;
	err = rtc_valid_tm(&alarm.time);
	if (err < 0)
		return err;
	time64_t then = rtc_tm_to_time64(&alarm.time);

	/* Already past today: the same time tomorrow. */
	if (then < now) {
		rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
		alarm.time.tm_mday = tm.tm_mday;
		alarm.time.tm_mon = tm.tm_mon;
		alarm.time.tm_year = tm.tm_year;
	}
	return rtc_set_alarm(rtc, &alarm);
}

long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	void __user *uarg = (void __user *)arg;
	struct rtc_time tm;
	struct rtc_wkalrm alarm;

	long err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	/* Read under the lock: unregistration clears it while holding the lock. */
	const struct rtc_class_ops *ops = rtc->ops;

	/* Privileges first, under the lock. */
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
		if (!capable(CAP_SYS_TIME))
			err = -EACCES;
		break;
	case RTC_IRQP_SET:
		/* The whole argument counts: high bits must not pass as a small frequency. */
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	case RTC_PIE_ON:
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	}
	if (err)
		goto done;

	/* The services that take the lock themselves run after it is released. */
	switch (cmd) {
	case RTC_ALM_READ:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(tm)) ? -EFAULT : 0;

	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		return set_alarm_time_of_day(rtc, uarg);

	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;

	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);

	case RTC_PIE_ON:
		err = rtc_irq_set_state(rtc, nullptr, 1);
		break;
	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, nullptr, 0);
		break;

	case RTC_AIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 0);

	case RTC_UIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 1);
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 0);

	case RTC_IRQP_SET:
		err = rtc_irq_set_freq(rtc, nullptr, arg > INT_MAX ? -1 : (int)arg);
		break;
	case RTC_IRQP_READ:
		err = put_user((unsigned long)rtc->irq_freq, (unsigned long __user *)uarg);
		break;

	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);

	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;

	default:
		/* Whatever the class does not know goes to the driver. */
		if (ops && ops->ioctl) {
			err = ops->ioctl(rtc->dev.parent, cmd, arg);
			if (err == -ENOIOCTLCMD)
				err = -ENOTTY;
		} else {
			err = -ENOTTY;
		}
		break;
	}
done:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_dev_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	return fasync_helper(fd, file, on, &rtc->async_queue);
}

int rtc_dev_release(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	/*
	 * Events this opener switched on stop with it; the alarm stays as set.
	 * The lock is waited for without regard to signals: a process being
	 * killed closes its files with one pending, and an interruptible wait
	 * would leave the update timer running for nobody.
	 */
	rtc_timer_cancel(rtc, &rtc->uie_rtctimer);
	rtc_irq_set_state(rtc, nullptr, 0);

	if (rtc->ops && rtc->ops->release)
		rtc->ops->release(rtc->dev.parent);
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

const struct file_operations rtc_dev_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = rtc_dev_read,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.fasync = rtc_dev_fasync,
};

} // namespace

extern "C" {

void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	if (rtc->id >= RTC_DEV_MAX) {
		dev_dbg(&rtc->dev, "%s: too many RTC devices\n", rtc->name);
		return;
	}
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
	rtc->char_dev.kobj.parent = &rtc->dev.kobj;
}

void rtc_dev_add_device(struct rtc_device *rtc)
{
	if (!rtc->dev.devt)
		return;
	if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1))
		dev_warn(&rtc->dev, "%s: failed to add char device %d:%d\n", rtc->name, MAJOR(rtc_devt), rtc->id);
	else
		dev_dbg(&rtc->dev, "%s: dev (%d:%d)\n", rtc->name, MAJOR(rtc_devt), rtc->id);
}

void rtc_dev_del_device(struct rtc_device *rtc)
{
	if (rtc->dev.devt)
		cdev_del(&rtc->char_dev);
}

void rtc_dev_init(void)
{
	int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");

	if (err < 0) {
		rtc_devt = 0;
		pr_err("rtc_core: failed to allocate char dev region\n");
	}
}

void rtc_dev_exit(void)
{
	if (rtc_devt)
		unregister_chrdev_region(rtc_devt, RTC_DEV_MAX);
}

} // extern "C"
