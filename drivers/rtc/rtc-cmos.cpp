/*
 * The PC's MC146818-compatible CMOS clock as an RTC class device: time,
 * the alarm (seconds, minutes, hours; day and month where the firmware
 * names those registers), the alarm and update interrupts on IRQ 8 (or
 * emulated by the HPET), the battery-backed RAM as the "nvram" file, the
 * driver's lines in /proc/driver/rtc, and the alarm kept over a system
 * sleep (the one interrupt left on, to wake the system).
 *
 * Every register access happens under rtc_lock, shared with the
 * architecture's clock code and the HPET emulation.
 */
#include <varno/lockdep.h>
#include <varno/rtc_device.h>
#include <varno/bcd.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/mc146818rtc.h>
#include <varno/module.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include "rtc-cmos.h"

namespace {

struct cmos_rtc {
	struct rtc_device *rtc;
	struct device *dev;
	int irq;
	struct resource *iomem;
	time64_t alarm_expires;
	void (*wake_on)(struct device *);
	void (*wake_off)(struct device *);
	u8 enabled_wake;
	u8 suspend_ctrl;
	u8 day_alrm;
	u8 mon_alrm;
	u8 century;
	struct rtc_wkalrm saved_wkalrm;
};

/* Only one clock can be bound. */
struct cmos_rtc cmos_rtc;

constexpr int NVRAM_OFFSET = RTC_REG_D + 1;
constexpr unsigned char RTC_IRQMASK = RTC_PIE | RTC_AIE | RTC_UIE;

bool is_valid_irq(int n) { return n >= 0; }

/* ---- the HPET emulation of the clock's interrupts ---- */

bool use_hpet_alarm(void) { return is_hpet_enabled(); }

/* ---- interrupt enables ---- */

void cmos_checkintr_locked(struct cmos_rtc *cmos, unsigned char rtc_control)
{
	lockdep_assert_held(&rtc_lock);
	/* Reading register C clears it: pass on what was pending. */
	unsigned char rtc_intr = CMOS_READ(RTC_INTR_FLAGS);

	if (use_hpet_alarm())
		return;
	rtc_intr &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
	if ((rtc_intr & RTC_IRQF) && (rtc_intr & RTC_IRQMASK))
		rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

void cmos_irq_enable_locked(struct cmos_rtc *cmos, unsigned char mask)
{
	lockdep_assert_held(&rtc_lock);
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	cmos_checkintr_locked(cmos, rtc_control);
	rtc_control |= mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	if (use_hpet_alarm())
		hpet_set_rtc_irq_bit(mask);
	cmos_checkintr_locked(cmos, rtc_control);
}

void cmos_irq_disable_locked(struct cmos_rtc *cmos, unsigned char mask)
{
	lockdep_assert_held(&rtc_lock);
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	rtc_control &= (unsigned char)~mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	if (use_hpet_alarm())
		hpet_mask_rtc_irq_bit(mask);
	cmos_checkintr_locked(cmos, rtc_control);
}

/* ---- operations ---- */

int cmos_read_time(struct device *dev, struct rtc_time *t)
{
	mc146818_get_time(t);
	return 0;
}

int cmos_set_time(struct device *dev, struct rtc_time *t)
{
	return mc146818_set_time(t);
}

int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char rtc_control;
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EIO;

	spin_lock_irqsave(&rtc_lock, flags);
	t->time.tm_sec = CMOS_READ(RTC_SECONDS_ALARM);
	t->time.tm_min = CMOS_READ(RTC_MINUTES_ALARM);
	t->time.tm_hour = CMOS_READ(RTC_HOURS_ALARM);
	if (cmos->day_alrm) {
		/* The top two bits are reserved; 0 means "any day". */
		t->time.tm_mday = CMOS_READ(cmos->day_alrm) & 0x3f;
		if (!t->time.tm_mday)
			t->time.tm_mday = -1;
		if (cmos->mon_alrm) {
			t->time.tm_mon = CMOS_READ(cmos->mon_alrm);
			if (!t->time.tm_mon)
				t->time.tm_mon = -1;
		}
	}
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);

	/* BCD fields outside their range are "don't care" (0xc0 and up). */
	if (!(rtc_control & RTC_DM_BINARY) || RTC_ALWAYS_BCD) {
		t->time.tm_sec = ((unsigned)t->time.tm_sec < 0x60) ? (int)bcd2bin((u8)t->time.tm_sec) : -1;
		t->time.tm_min = ((unsigned)t->time.tm_min < 0x60) ? (int)bcd2bin((u8)t->time.tm_min) : -1;
		t->time.tm_hour = ((unsigned)t->time.tm_hour < 0x24) ? (int)bcd2bin((u8)t->time.tm_hour) : -1;
		if (cmos->day_alrm) {
			if (((unsigned)t->time.tm_mday) <= 0x31)
				t->time.tm_mday = (int)bcd2bin((u8)t->time.tm_mday);
			else
				t->time.tm_mday = -1;
			if (cmos->mon_alrm) {
				if (((unsigned)t->time.tm_mon) <= 0x12)
					t->time.tm_mon = (int)bcd2bin((u8)t->time.tm_mon) - 1;
				else
					t->time.tm_mon = -1;
			}
		}
	}
	t->enabled = !!(rtc_control & RTC_AIE);
	t->pending = 0;
	return 0;
}

int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char mon, mday, hrs, min, sec;
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EIO;

	/* Writing 0xff matches any value. */
	mon = (unsigned)(t->time.tm_mon + 1) <= 12 ? (unsigned char)(t->time.tm_mon + 1) : 0xff;
	mday = (t->time.tm_mday >= 1 && t->time.tm_mday <= 31) ? (unsigned char)t->time.tm_mday : 0xff;
	hrs = (unsigned)t->time.tm_hour < 24 ? (unsigned char)t->time.tm_hour : 0xff;
	min = (unsigned)t->time.tm_min < 60 ? (unsigned char)t->time.tm_min : 0xff;
	sec = (unsigned)t->time.tm_sec < 60 ? (unsigned char)t->time.tm_sec : 0xff;
	if (mon != 0xff)
		mon = bin2bcd(mon);
	if (mday != 0xff)
		mday = bin2bcd(mday);
	if (hrs != 0xff)
		hrs = bin2bcd(hrs);
	if (min != 0xff)
		min = bin2bcd(min);
	if (sec != 0xff)
		sec = bin2bcd(sec);

	spin_lock_irqsave(&rtc_lock, flags);
	/* No interrupt from the old setting may follow the new one. */
	cmos_irq_disable_locked(cmos, RTC_AIE);
	CMOS_WRITE(hrs, RTC_HOURS_ALARM);
	CMOS_WRITE(min, RTC_MINUTES_ALARM);
	CMOS_WRITE(sec, RTC_SECONDS_ALARM);
	if (cmos->day_alrm) {
		CMOS_WRITE(mday, cmos->day_alrm);
		if (cmos->mon_alrm)
			CMOS_WRITE(mon, cmos->mon_alrm);
	}
	if (use_hpet_alarm()) {
		hpet_set_alarm_time((unsigned char)t->time.tm_hour, (unsigned char)t->time.tm_min,
				    (unsigned char)t->time.tm_sec);
	}
	if (t->enabled)
		cmos_irq_enable_locked(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);

	cmos->alarm_expires = rtc_tm_to_time64(&t->time);
	return 0;
}

int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);

	if (!is_valid_irq(cmos->irq))
		return -EINVAL;
	SpinLockIrqSave guard(rtc_lock);
	if (enabled)
		cmos_irq_enable_locked(cmos, RTC_AIE);
	else
		cmos_irq_disable_locked(cmos, RTC_AIE);
	return 0;
}

int cmos_procfs(struct device *dev, struct seq_file *seq)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char rtc_control, valid;
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	rtc_control = CMOS_READ(RTC_CONTROL);
	valid = CMOS_READ(RTC_VALID);
	spin_unlock_irqrestore(&rtc_lock, flags);

	seq_printf(seq,
		   "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\n"
		   "DST_enable\t: %s\nperiodic_freq\t: %d\nbatt_status\t: %s\n",
		   (rtc_control & RTC_PIE) ? "yes" : "no", (rtc_control & RTC_UIE) ? "yes" : "no",
		   use_hpet_alarm() ? "yes" : "no", (rtc_control & RTC_DM_BINARY) ? "no" : "yes",
		   (rtc_control & RTC_DST_EN) ? "yes" : "no", cmos->rtc->irq_freq,
		   (valid & RTC_VRT) ? "okay" : "dead");
	return 0;
}

const struct rtc_class_ops cmos_rtc_ops = {
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.proc = cmos_procfs,
	.alarm_irq_enable = cmos_alarm_irq_enable,
};

/* ---- the battery-backed RAM ---- */

ssize_t cmos_nvram_read(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			loff_t off, size_t count)
{
	size_t retval;

	off += NVRAM_OFFSET;
	SpinLockIrqSave guard(rtc_lock);
	for (retval = 0; count; count--, off++, retval++) {
		if (off < 128)
			*buf++ = (char)CMOS_READ((unsigned char)off);
		else if (off < 256) {
			outb((unsigned char)off, RTC_PORT(2));
			*buf++ = (char)inb(RTC_PORT(3));
		} else
			break;
	}
	return (ssize_t)retval;
}

ssize_t cmos_nvram_write(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			 loff_t off, size_t count)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)attr->private_;
	size_t retval;

	off += NVRAM_OFFSET;
	SpinLockIrqSave guard(rtc_lock);
	for (retval = 0; count; count--, off++, retval++) {
		/* The alarm and century registers live here too: leave them alone. */
		if (off == cmos->day_alrm || off == cmos->mon_alrm || off == cmos->century)
			buf++;
		else if (off < 128)
			CMOS_WRITE((unsigned char)*buf++, (unsigned char)off);
		else if (off < 256) {
			outb((unsigned char)off, RTC_PORT(2));
			outb((unsigned char)*buf++, RTC_PORT(3));
		} else
			break;
	}
	return (ssize_t)retval;
}

struct bin_attribute nvram = {
	.attr = { .name = "nvram", .mode = 0644 },
	.size = 0,
	.private_ = nullptr,
	.read = cmos_nvram_read,
	.write = cmos_nvram_write,
	.mmap = nullptr,
};

/* ---- interrupts ---- */

irqreturn_t cmos_interrupt(int irq, void *p)
{
	u8 irqstat, rtc_control;

	spin_lock(&rtc_lock);
	/* With the HPET emulation the flags come in the "interrupt number". */
	if (use_hpet_alarm())
		irqstat = (u8)(irq & 0xf0);
	else
		irqstat = CMOS_READ(RTC_INTR_FLAGS);

	/* The firmware may have changed register B during a suspend. */
	if (cmos_rtc.suspend_ctrl)
		rtc_control = cmos_rtc.suspend_ctrl;
	else
		rtc_control = CMOS_READ(RTC_CONTROL);
	irqstat &= (u8)((rtc_control & RTC_IRQMASK) | RTC_IRQF);

	/* The alarm is one-shot: no more interrupts from it until it is armed again. */
	if (irqstat & RTC_AIE) {
		cmos_rtc.suspend_ctrl &= (u8)~RTC_AIE;
		rtc_control = CMOS_READ(RTC_CONTROL);
		rtc_control &= (u8)~RTC_AIE;
		CMOS_WRITE(rtc_control, RTC_CONTROL);
		if (use_hpet_alarm())
			hpet_mask_rtc_irq_bit(RTC_AIE);
		CMOS_READ(RTC_INTR_FLAGS);
	}
	spin_unlock(&rtc_lock);

	if ((irqstat & RTC_IRQF) && (irqstat & RTC_IRQMASK)) {
		rtc_update_irq(cmos_rtc.rtc, 1, irqstat);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

void cmos_hpet_callback(int interrupt, void *cookie)
{
	cmos_interrupt(interrupt, cookie);
}

} // namespace

/* ---- binding ---- */

int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
	struct cmos_rtc_board_info *info = (struct cmos_rtc_board_info *)dev_get_platdata(dev);
	unsigned char rtc_control;
	unsigned address_space;
	u32 flags = 0;
	int retval = 0;

	if (cmos_rtc.dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;

	struct resource *iomem = __request_region(&ioport_resource, ports->start, resource_size(ports), "rtc_cmos", 0);
	if (!iomem) {
		dev_dbg(dev, "i/o registers already in use\n");
		return -EBUSY;
	}

	cmos_rtc.irq = rtc_irq;
	cmos_rtc.iomem = iomem;
	cmos_rtc.dev = dev;
	dev_set_drvdata(dev, &cmos_rtc);

	/* More than two ports: the upper 128 bytes are reachable through 0x72/0x73. */
	address_space = resource_size(ports) > 2 ? 256 : 128;
	if (info) {
		if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
			cmos_rtc.day_alrm = info->rtc_day_alarm;
		if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
			cmos_rtc.mon_alrm = info->rtc_mon_alarm;
		if (info->rtc_century && info->rtc_century < 128)
			cmos_rtc.century = info->rtc_century;
		if (info->wake_on && info->wake_off) {
			cmos_rtc.wake_on = info->wake_on;
			cmos_rtc.wake_off = info->wake_off;
		}
		flags = info->flags;
		if (info->address_space)
			address_space = info->address_space;
	}

	cmos_rtc.rtc = rtc_device_register("rtc_cmos", dev, &cmos_rtc_ops, THIS_MODULE);
	if (IS_ERR(cmos_rtc.rtc)) {
		retval = (int)PTR_ERR(cmos_rtc.rtc);
		goto cleanup0;
	}
	iomem->name = dev_name(&cmos_rtc.rtc->dev);

	spin_lock_irq(&rtc_lock);
	if (!(flags & CMOS_RTC_FLAGS_NOFREQ)) {
		/* 32.768 kHz time base, 1024 Hz periodic rate. */
		cmos_rtc.rtc->irq_freq = 1024;
		hpet_set_periodic_freq((unsigned long)cmos_rtc.rtc->irq_freq);
		CMOS_WRITE(RTC_REF_CLCK_32KHZ | 0x06, RTC_FREQ_SELECT);
	}
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable_locked(&cmos_rtc, RTC_IRQMASK);
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irq(&rtc_lock);

	if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
		dev_warn(dev, "only 24-hr supported\n");
		retval = -ENXIO;
		goto cleanup1;
	}

	hpet_rtc_timer_init();

	if (is_valid_irq(rtc_irq)) {
		irq_handler_t rtc_cmos_int_handler;

		if (use_hpet_alarm()) {
			rtc_cmos_int_handler = hpet_rtc_interrupt;
			retval = hpet_register_irq_handler(cmos_hpet_callback);
			if (retval) {
				hpet_mask_rtc_irq_bit(RTC_IRQMASK);
				dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
				goto cleanup1;
			}
		} else {
			rtc_cmos_int_handler = cmos_interrupt;
		}
		retval = request_irq((unsigned int)rtc_irq, rtc_cmos_int_handler, IRQ_REQ_SHARED,
				     dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc);
		if (retval < 0) {
			dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
			goto cleanup_hpet;
		}
	}

	nvram.size = address_space - NVRAM_OFFSET;
	nvram.private_ = &cmos_rtc;
	retval = sysfs_create_bin_file(&dev->kobj, &nvram);
	if (retval) {
		dev_dbg(dev, "can't create nvram file? %d\n", retval);
		goto cleanup2;
	}

	dev_info(dev, "%s%s, %zd bytes nvram%s\n",
		 !is_valid_irq(rtc_irq) ? "no alarms" :
		 cmos_rtc.mon_alrm    ? "alarms up to one year" :
		 cmos_rtc.day_alrm    ? "alarms up to one month" :
					"alarms up to one day",
		 cmos_rtc.century ? ", y3k" : "", (ssize_t)nvram.size, use_hpet_alarm() ? ", hpet irqs" : "");
	return 0;

cleanup2:
	if (is_valid_irq(rtc_irq))
		free_irq((unsigned int)rtc_irq, cmos_rtc.rtc);
cleanup_hpet:
	/* A callback left with the HPET would report to the clock freed below. */
	if (is_valid_irq(rtc_irq))
		hpet_unregister_irq_handler(cmos_hpet_callback);
cleanup1:
	cmos_rtc.dev = nullptr;
	rtc_device_unregister(cmos_rtc.rtc);
	cmos_rtc.rtc = nullptr;
cleanup0:
	cmos_rtc.dev = nullptr;
	__release_region(&ioport_resource, ports->start, resource_size(ports));
	return retval;
}

void cmos_do_remove(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);

	if (is_valid_irq(cmos->irq)) {
		SpinLockIrq guard(rtc_lock);
		cmos_irq_disable_locked(cmos, RTC_IRQMASK);
	}
	sysfs_remove_bin_file(&dev->kobj, &nvram);
	if (is_valid_irq(cmos->irq)) {
		free_irq((unsigned int)cmos->irq, cmos->rtc);
		hpet_unregister_irq_handler(cmos_hpet_callback);
	}
	rtc_device_unregister(cmos->rtc);
	cmos->rtc = nullptr;

	struct resource *ports = cmos->iomem;
	__release_region(&ioport_resource, ports->start, resource_size(ports));
	cmos->iomem = nullptr;
	cmos->dev = nullptr;
}

/* Leaves an alarm that powers the machine on armed. */
int cmos_aie_poweroff(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct rtc_time now;
	unsigned char rtc_control;

	if (!cmos->alarm_expires)
		return -EINVAL;

	spin_lock_irq(&rtc_lock);
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irq(&rtc_lock);
	if (rtc_control & RTC_AIE)
		return -EBUSY;

	cmos_read_time(dev, &now);
	time64_t t_now = rtc_tm_to_time64(&now);

	/* An alarm due within the next second may restart the machine right after power-off. */
	if (cmos->alarm_expires == t_now + 1) {
		struct rtc_wkalrm alarm;

		rtc_time64_to_tm(t_now - 1, &alarm.time);
		alarm.enabled = 0;
		return cmos_set_alarm(dev, &alarm);
	}
	if (cmos->alarm_expires > t_now + 1)
		return -EBUSY;
	return 0;
}

void cmos_do_shutdown(struct device *dev, int rtc_irq)
{
	if (system_state == SYSTEM_POWER_OFF && cmos_aie_poweroff(dev) < 0)
		return;
	if (is_valid_irq(rtc_irq)) {
		SpinLockIrq guard(rtc_lock);
		cmos_irq_disable_locked(&cmos_rtc, RTC_IRQMASK);
	}
}

namespace {

/* ---- system sleep ---- */

/*
 * Every interrupt off but the alarm, which stays on to wake the system when
 * the device may do so; the alarm is read back to be checked at resume.
 */
int cmos_suspend(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char tmp;

	spin_lock_irq(&rtc_lock);
	cmos->suspend_ctrl = tmp = CMOS_READ(RTC_CONTROL);
	if (tmp & RTC_IRQMASK) {
		const unsigned char mask = device_may_wakeup(dev) ? (RTC_IRQMASK & ~RTC_AIE) : RTC_IRQMASK;

		tmp &= (unsigned char)~mask;
		CMOS_WRITE(tmp, RTC_CONTROL);
		if (use_hpet_alarm())
			hpet_mask_rtc_irq_bit(mask);
		cmos_checkintr_locked(cmos, tmp);
	}
	spin_unlock_irq(&rtc_lock);

	if (tmp & RTC_AIE) {
		cmos->enabled_wake = 1;
		if (cmos->wake_on)
			cmos->wake_on(dev);
		else if (is_valid_irq(cmos->irq))
			enable_irq_wake((unsigned int)cmos->irq);
	}
	cmos_read_alarm(dev, &cmos->saved_wkalrm);
	dev_dbg(dev, "suspend%s, ctrl %02x\n", (tmp & RTC_AIE) ? ", alarm may wake" : "", tmp);
	return 0;
}

/* The firmware may have changed the alarm while the system slept: the one set before comes back. */
void cmos_check_wkalrm(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct rtc_wkalrm current_alarm = {};

	if (cmos_read_alarm(dev, &current_alarm))
		return;
	if (rtc_tm_to_time64(&current_alarm.time) != rtc_tm_to_time64(&cmos->saved_wkalrm.time) ||
	    current_alarm.enabled != cmos->saved_wkalrm.enabled)
		cmos_set_alarm(dev, &cmos->saved_wkalrm);
}

int cmos_resume(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char tmp;

	if (cmos->enabled_wake) {
		if (cmos->wake_off)
			cmos->wake_off(dev);
		else if (is_valid_irq(cmos->irq))
			disable_irq_wake((unsigned int)cmos->irq);
		cmos->enabled_wake = 0;
	}
	cmos_check_wkalrm(dev);

	spin_lock_irq(&rtc_lock);
	tmp = cmos->suspend_ctrl;
	cmos->suspend_ctrl = 0;
	if (tmp & RTC_IRQMASK) {
		unsigned char mask;

		if (device_may_wakeup(dev))
			hpet_rtc_timer_init();
		/*
		 * The HPET's emulation does not hold an alarm that came due
		 * while the system slept: report it here, once.
		 */
		do {
			CMOS_WRITE(tmp, RTC_CONTROL);
			if (use_hpet_alarm())
				hpet_set_rtc_irq_bit(tmp & RTC_IRQMASK);
			mask = CMOS_READ(RTC_INTR_FLAGS);
			mask &= (unsigned char)((tmp & RTC_IRQMASK) | RTC_IRQF);
			if (!use_hpet_alarm() || !((mask & RTC_IRQF) && (mask & RTC_IRQMASK)))
				break;
			rtc_update_irq(cmos->rtc, 1, mask);
			tmp &= (unsigned char)~RTC_AIE;
			hpet_mask_rtc_irq_bit(RTC_AIE);
		} while (mask & RTC_AIE);
	}
	spin_unlock_irq(&rtc_lock);

	dev_dbg(dev, "resume, ctrl %02x\n", tmp);
	return 0;
}

constinit const struct dev_pm_ops cmos_pm_ops = {
	.suspend = cmos_suspend,
	.resume = cmos_resume,
	.freeze = cmos_suspend,
	.thaw = cmos_resume,
	.poweroff = cmos_suspend,
	.restore = cmos_resume,
};

/*
 * The firmware's wake-up set-up: the device may wake the system from its
 * alarm. (The ACPI fixed "RTC" event is not handled: no ACPI event
 * handlers exist in this system.)
 */
void cmos_wake_setup(struct device *dev)
{
	device_init_wakeup(dev, true);
}

} // namespace


namespace {

/* ---- the clock as the firmware describes it ---- */

int cmos_pnp_probe(struct pnp_dev *pnp, const struct pnp_device_id *id)
{
	int irq;

	cmos_wake_setup(&pnp->dev);
	/* Some firmware lists the clock's ports without its interrupt: at 0x70 it is IRQ 8. */
	if (pnp_port_start(pnp, 0) == RTC_PORT(0) && !pnp_irq_valid(pnp, 0))
		irq = RTC_IRQ;
	else
		irq = pnp_irq_valid(pnp, 0) ? (int)pnp_irq(pnp, 0) : -1;
	return cmos_do_probe(&pnp->dev, pnp_port_valid(pnp, 0) ? &pnp->port[0] : nullptr, irq);
}

void cmos_pnp_remove(struct pnp_dev *pnp)
{
	cmos_do_remove(&pnp->dev);
}

void cmos_pnp_shutdown(struct pnp_dev *pnp)
{
	cmos_do_shutdown(&pnp->dev, cmos_rtc.irq);
}

const struct pnp_device_id rtc_ids[] = {
	{ "PNP0b00", 0 }, /* AT real-time clock */
	{ "PNP0b01", 0 }, /* Intel PIIX4 real-time clock */
	{ "PNP0b02", 0 }, /* AT real-time clock with century register */
	{ "", 0 },
};

/* Resources stay as the firmware assigned them. */
constexpr unsigned int PNP_DRIVER_RES_DO_NOT_CHANGE = 0x0001;

} // namespace

struct pnp_driver cmos_pnp_driver = {
	.node = {},
	.name = "rtc_cmos",
	.id_table = rtc_ids,
	.flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
	.probe = cmos_pnp_probe,
	.remove = cmos_pnp_remove,
	.shutdown = cmos_pnp_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = { .name = "rtc_cmos", .pm = &cmos_pm_ops },
};

namespace {

int cmos_platform_probe(struct platform_device *pdev)
{
	cmos_wake_setup(&pdev->dev);
	struct resource *resource = platform_get_resource(pdev, IORESOURCE_IO, 0);
	int irq = platform_get_irq(pdev, 0);

	return cmos_do_probe(&pdev->dev, resource, irq < 0 ? -1 : irq);
}

int cmos_platform_remove(struct platform_device *pdev)
{
	cmos_do_remove(&pdev->dev);
	return 0;
}

void cmos_platform_shutdown(struct platform_device *pdev)
{
	cmos_do_shutdown(&pdev->dev, cmos_rtc.irq);
}

struct platform_driver cmos_platform_driver = {
	.probe = nullptr,
	.remove = cmos_platform_remove,
	.shutdown = cmos_platform_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = { .name = "rtc_cmos", .pm = &cmos_pm_ops },
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

/* The clock the firmware describes, or else the architecture's platform device. */
int __init cmos_init(void)
{
	const bool pnp_registered = pnp_register_driver(&cmos_pnp_driver) == 0;
	int retval = 0;

	if (!cmos_rtc.dev)
		retval = __platform_driver_probe(&cmos_platform_driver, cmos_platform_probe, THIS_MODULE);
	if (retval && pnp_registered)
		pnp_unregister_driver(&cmos_pnp_driver);
	return retval;
}
device_initcall(cmos_init);

} // namespace
