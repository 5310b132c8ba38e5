/*
 * The RTC class on a fake clock: registration names, alarm completion for
 * clocks that match only some fields, the timer queue and its events, the
 * periodic-event rules, a clock that went away under its holder, the
 * character device's frequency limit and close, the wakealarm writes; the
 * CMOS clock's port access under rtc_lock and its PnP driver. "rtc_sleep"
 * takes QEMU's CMOS clock (rtc0) through the device phases of a system
 * sleep, moving its time while the devices are suspended: the alarm stays
 * armed to wake the system, and the time asleep reaches realtime and boot
 * time when the time-keeper has no clock of its own to measure it.
 *
 * The fake keeps its time in seconds and an alarm in calendar fields, as a
 * hardware clock would; it matches only the fields the test leaves set.
 */
#include <varno/ktest.h>
#include <varno/rtc_device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/sched.h>
#include <uapi/varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/bcd.h>
#include <varno/mc146818rtc.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/pnp.h>
#include <varno/slab.h>
#include <varno/timekeeping.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <asm/io.h>
#include "../../drivers/rtc/rtc-cmos.h"
#include "../../kernel/time/timekeeping_internal.h"

namespace {

struct FakeClock {
	time64_t now;
	struct rtc_wkalrm alarm;
	int alarm_irq;
	int set_alarm_calls;
};

FakeClock fake;

int fake_read_time(struct device *dev, struct rtc_time *tm)
{
	rtc_time64_to_tm(fake.now, tm);
	return 0;
}

int fake_set_time(struct device *dev, struct rtc_time *tm)
{
	fake.now = rtc_tm_to_time64(tm);
	return 0;
}

int fake_read_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	alrm->time = fake.alarm.time;
	alrm->enabled = fake.alarm.enabled;
	return 0;
}

int fake_set_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	fake.alarm = *alrm;
	fake.set_alarm_calls++;
	return 0;
}

int fake_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	fake.alarm_irq = (int)enabled;
	return 0;
}

const struct rtc_class_ops fake_ops = {
	.read_time = fake_read_time,
	.set_time = fake_set_time,
	.read_alarm = fake_read_alarm,
	.set_alarm = fake_set_alarm,
	.alarm_irq_enable = fake_alarm_irq_enable,
};

struct rtc_time tm_of(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time tm = {};

	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

void no_alarm(void)
{
	memset(&fake.alarm, 0, sizeof(fake.alarm));
	fake.alarm.time = tm_of(1970, 1, 1, 0, 0, 0);
}

struct Registered {
	struct device *parent;
	struct rtc_device *rtc;

	explicit Registered(const char *name = "ktest_rtc", const char *parent_name = "ktest_rtc_parent")
	{
		parent = root_device_register(parent_name);
		rtc = IS_ERR(parent) ? (struct rtc_device *)parent : rtc_device_register(name, parent, &fake_ops, nullptr);
	}
	~Registered()
	{
		if (!IS_ERR(rtc))
			rtc_device_unregister(rtc);
		if (!IS_ERR(parent))
			root_device_unregister(parent);
	}
	bool ok() const { return !IS_ERR(parent) && !IS_ERR(rtc); }
};

int id_of(struct rtc_device *rtc)
{
	return rtc->id;
}

void names_and_reuse(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	int first_id;
	{
		Registered a("a_driver_name_of_25_chars");
		KTEST_ASSERT(t, a.ok());
		first_id = id_of(a.rtc);
		char want[16];
		snprintf(want, sizeof(want), "rtc%d", first_id);
		KTEST_EXPECT_STREQ(t, dev_name(&a.rtc->dev), want);
		KTEST_EXPECT_STREQ(t, a.rtc->name, "a_driver_name_of_25");
		KTEST_EXPECT_EQ(t, strlen(a.rtc->name), 19u);
		Registered b("ktest_rtc", "ktest_rtc_parent2");
		KTEST_ASSERT(t, b.ok());
		KTEST_EXPECT_EQ(t, id_of(b.rtc), first_id + 1);
		/* The lookup by name finds it and holds it. */
		struct rtc_device *found = rtc_class_open(dev_name(&b.rtc->dev));
		KTEST_EXPECT(t, found == b.rtc);
		if (found)
			rtc_class_close(found);
		KTEST_EXPECT(t, rtc_class_open("rtc_none") == nullptr);
	}
	/* Both released: the lowest free number is given again. */
	Registered c;
	KTEST_ASSERT(t, c.ok());
	KTEST_EXPECT_EQ(t, id_of(c.rtc), first_id);
}

/* The hardware alarm with missing fields is completed to the next time it matches. */
void alarm_completion(struct ktest *t)
{
	static const struct {
		struct rtc_time now;
		struct rtc_time hw;
		struct rtc_time want;
	} cases[] = {
		/* day, month and year missing at 10:00 on 31 December: 05:00 the next day */
		{ tm_of(2023, 12, 31, 10, 0, 0), { 0, 0, 5, -1, -1, -1, -1, -1, -1 }, tm_of(2024, 1, 1, 5, 0, 0) },
		/* later today: today */
		{ tm_of(2024, 3, 10, 4, 0, 0), { 30, 15, 5, -1, -1, -1, -1, -1, -1 }, tm_of(2024, 3, 10, 5, 15, 30) },
		/* month missing, day 31, past on 31 January: February has no 31st */
		{ tm_of(2024, 1, 31, 12, 0, 0), { 0, 0, 6, 31, -1, -1, -1, -1, -1 }, tm_of(2024, 3, 31, 6, 0, 0) },
		/* year missing, 29 February passed: the next leap year */
		{ tm_of(2024, 3, 1, 0, 0, 0), { 0, 0, 0, 29, 1, -1, -1, -1, -1 }, tm_of(2028, 2, 29, 0, 0, 0) },
	};
	Registered r;
	KTEST_ASSERT(t, r.ok());
	for (const auto &c : cases) {
		struct rtc_wkalrm got;
		struct rtc_time now = c.now;

		fake.now = rtc_tm_to_time64(&now);
		fake.alarm.time = c.hw;
		KTEST_EXPECT_EQ(t, __rtc_read_alarm(r.rtc, &got), 0);
		KTEST_EXPECT_EQ(t, got.time.tm_year, c.want.tm_year);
		KTEST_EXPECT_EQ(t, got.time.tm_mon, c.want.tm_mon);
		KTEST_EXPECT_EQ(t, got.time.tm_mday, c.want.tm_mday);
		KTEST_EXPECT_EQ(t, got.time.tm_hour, c.want.tm_hour);
		KTEST_EXPECT_EQ(t, got.time.tm_min, c.want.tm_min);
		KTEST_EXPECT_EQ(t, got.time.tm_sec, c.want.tm_sec);
	}
	no_alarm();
}

void time_and_alarm_services(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	Registered r;
	KTEST_ASSERT(t, r.ok());
	struct rtc_time tm = tm_of(2030, 6, 15, 12, 0, 0);

	KTEST_EXPECT_EQ(t, rtc_set_time(r.rtc, &tm), 0);
	KTEST_EXPECT_EQ(t, fake.now, rtc_tm_to_time64(&tm));
	struct rtc_time bad = tm_of(2030, 2, 30, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_set_time(r.rtc, &bad), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_read_time(r.rtc, &tm), 0);
	KTEST_EXPECT_EQ(t, tm.tm_year, 130);

	/* An alarm ahead is programmed into the hardware and reported back from the timer. */
	struct rtc_wkalrm alarm = {};
	alarm.enabled = 1;
	rtc_time64_to_tm(fake.now + 60, &alarm.time);
	KTEST_EXPECT_EQ(t, rtc_set_alarm(r.rtc, &alarm), 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.alarm.time), fake.now + 60);
	struct rtc_wkalrm back;
	KTEST_EXPECT_EQ(t, rtc_read_alarm(r.rtc, &back), 0);
	KTEST_EXPECT_EQ(t, back.enabled, 1);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&back.time), fake.now + 60);

	/* Switching the alarm off takes the timer out and tells the driver. */
	KTEST_EXPECT_EQ(t, rtc_alarm_irq_enable(r.rtc, 0), 0);
	KTEST_EXPECT_EQ(t, fake.alarm_irq, 0);
	KTEST_EXPECT_EQ(t, r.rtc->aie_timer.enabled, 0);

	/* An alarm already due is delivered at once by the work item. */
	r.rtc->irq_data = 0;
	rtc_time64_to_tm(fake.now - 1, &alarm.time);
	KTEST_EXPECT_EQ(t, rtc_set_alarm(r.rtc, &alarm), 0);
	flush_work(&r.rtc->irqwork);
	KTEST_EXPECT_EQ(t, r.rtc->irq_data, 0x1a0ul);
	KTEST_EXPECT_EQ(t, r.rtc->aie_timer.enabled, 0);
}

void update_events(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	Registered r;
	KTEST_ASSERT(t, r.ok());

	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(r.rtc, 1), 0);
	int calls = fake.set_alarm_calls;
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(r.rtc, 1), 0);
	KTEST_EXPECT_EQ(t, fake.set_alarm_calls, calls);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.alarm.time), fake.now + 1);

	/* Two seconds pass: one run of the queue reports both and re-arms a second later. */
	r.rtc->irq_data = 0;
	fake.now += 2;
	rtc_update_irq(r.rtc, 1, RTC_UF | RTC_IRQF);
	flush_work(&r.rtc->irqwork);
	KTEST_EXPECT_EQ(t, r.rtc->irq_data, 0x290ul);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.alarm.time), fake.now + 1);
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(r.rtc, 0), 0);
	KTEST_EXPECT_EQ(t, fake.alarm_irq, 0);
}

void periodic_rules(struct ktest *t)
{
	no_alarm();
	Registered r;
	KTEST_ASSERT(t, r.ok());
	struct rtc_task task = { [](void *) {}, nullptr };
	struct rtc_task other = { [](void *) {}, nullptr };

	static const struct {
		int freq, result;
	} freqs[] = { { 0, -EINVAL }, { -1, -EINVAL }, { 8193, -EINVAL }, { 8192, 0 }, { 1, 0 } };
	for (const auto &f : freqs)
		KTEST_EXPECT_EQ(t, rtc_irq_set_freq(r.rtc, nullptr, f.freq), f.result);

	KTEST_EXPECT_EQ(t, rtc_irq_register(r.rtc, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_irq_register(r.rtc, &task), 0);
	KTEST_EXPECT_EQ(t, rtc_irq_register(r.rtc, &other), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(r.rtc, nullptr, 1), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(r.rtc, &other, 1), -EACCES);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(r.rtc, nullptr, 64), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(r.rtc, &task, 1), 0);
	KTEST_EXPECT_EQ(t, r.rtc->pie_enabled, 1);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(r.rtc, &task, 0), 0);
	rtc_irq_unregister(r.rtc, &task);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(r.rtc, nullptr, 0), 0);
}

/* A holder of a clock whose driver went away gets -ENODEV, not a crash. */
void unregistered_clock(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	struct device *parent = root_device_register("ktest_rtc_gone");
	KTEST_ASSERT(t, !IS_ERR(parent));
	struct rtc_device *rtc = rtc_device_register("gone", parent, &fake_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(rtc));
	struct rtc_device *held = rtc_class_open(dev_name(&rtc->dev));
	KTEST_ASSERT(t, held == rtc);

	/*
	 * Above the worker threads of this processor meanwhile, so that work
	 * the calls queue is still pending when they return: the last
	 * reference frees the device, and work left queued on it would run
	 * on freed memory.
	 */
	struct sched_param fifo = {};
	fifo.sched_priority = 10;
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	struct rtc_time tm = tm_of(2029, 6, 1, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
	KTEST_EXPECT(t, work_pending(&rtc->irqwork));
	rtc_device_unregister(rtc);
	KTEST_EXPECT(t, !work_pending(&held->irqwork));

	struct rtc_wkalrm alarm = {};
	KTEST_EXPECT_EQ(t, rtc_read_time(held, &tm), -ENODEV);
	tm = tm_of(2030, 1, 1, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_set_time(held, &tm), -ENODEV);
	KTEST_EXPECT(t, !work_pending(&held->irqwork));
	KTEST_EXPECT_EQ(t, rtc_read_alarm(held, &alarm), -ENODEV);
	rtc_class_close(held);
	struct sched_param normal = {};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	root_device_unregister(parent);
}

/*
 * RTC_IRQP_SET takes the frequency as the argument value itself: above
 * max_user_freq it needs CAP_SYS_RESOURCE, and high bits in the argument
 * neither hide a frequency from that test nor shrink into a small one.
 */
void irqp_set_limit(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	Registered r;
	KTEST_ASSERT(t, r.ok());
	if (!r.rtc->dev.devt)
		KTEST_SKIP(t, "the clock got no character device");
	const struct file_operations *fops = r.rtc->char_dev.ops;
	auto *file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
	KTEST_ASSERT(t, file);
	file->private_data = r.rtc;

	static const struct {
		const char *name;
		bool privileged;
		unsigned long arg;
		long result;
		int freq; /* irq_freq afterwards */
	} cases[] = {
		{ "the limit itself", false, 64, 0, 64 },
		{ "above the limit", false, 128, -EACCES, 64 },
		{ "4096 with the top 32 bits set", false, 0xffffffff00001000ul, -EACCES, 64 },
		{ "a negative value", false, (unsigned long)-1l, -EACCES, 64 },
		{ "16 with bit 32 set", false, 0x100000010ul, -EACCES, 64 },
		{ "privileged, 16 with bit 32 set", true, 0x100000010ul, -EINVAL, 64 },
		{ "privileged, 4096", true, 4096, 0, 4096 },
	};
	struct cred *unpriv = prepare_creds();
	KTEST_ASSERT(t, unpriv != nullptr);
	cap_lower(&unpriv->cap_effective, CAP_SYS_RESOURCE);
	for (const auto &c : cases) {
		const struct cred *old = c.privileged ? nullptr : override_creds(unpriv);
		const long got = fops->unlocked_ioctl(file, RTC_IRQP_SET, c.arg);
		if (old)
			revert_creds(old);
		KTEST_CASE_EQ(t, c.name, got, c.result);
		KTEST_CASE_EQ(t, c.name, r.rtc->irq_freq, c.freq);
	}
	put_cred(unpriv);
	kfree(file);
}

struct device_attribute *rtc_attr(struct rtc_device *rtc, const char *name)
{
	for (struct attribute **a = rtc->dev.groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

/*
 * Writes to wakealarm, in order, at a clock standing still at 12:00:00:
 * "+N" arms an alarm N seconds ahead and refuses to replace an armed one,
 * "+=N" extends it, a past time disarms it; a target too far ahead for a
 * timer to hold is refused and leaves the alarm as it was, where a
 * wrapped sum would have disarmed it.
 */
void wakealarm_writes(struct ktest *t)
{
	no_alarm();
	const struct rtc_time noon = tm_of(2030, 6, 1, 12, 0, 0);
	fake.now = rtc_tm_to_time64(const_cast<struct rtc_time *>(&noon));
	Registered r;
	KTEST_ASSERT(t, r.ok());
	struct device_attribute *wa = rtc_attr(r.rtc, "wakealarm");
	KTEST_ASSERT(t, wa != nullptr);

	static const struct {
		const char *text;
		ssize_t result;
		bool enabled;  /* afterwards */
		time64_t ahead; /* of the armed alarm, seconds from now */
	} cases[] = {
		{ "+60\n", 4, true, 60 },
		{ "+60\n", -EBUSY, true, 60 },
		{ "+=60\n", 5, true, 120 },
		{ "+=9223372036854775807\n", -ERANGE, true, 120 },
		{ "+=9223372000\n", -ERANGE, true, 120 },
		{ "0\n", 2, false, 0 },
		{ "+9223372036854775807\n", -ERANGE, false, 0 },
		{ "18446744073709551615\n", -ERANGE, false, 0 },
		{ "+0x10\n", 6, true, 16 },
	};
	for (const auto &c : cases) {
		const ssize_t got = wa->store(&r.rtc->dev, wa, c.text, strlen(c.text));
		KTEST_CASE_EQ(t, c.text, got, c.result);
		KTEST_CASE_EQ(t, c.text, r.rtc->aie_timer.enabled, c.enabled ? 1 : 0);
		if (c.enabled)
			KTEST_CASE_EQ(t, c.text, r.rtc->aie_timer.node.expires, (fake.now + c.ahead) * NSEC_PER_SEC);
	}
}

struct OpsLockHolder {
	struct rtc_device *rtc;
	struct completion held;
};

int hold_ops_lock(void *data)
{
	auto *h = (OpsLockHolder *)data;

	mutex_lock(&h->rtc->ops_lock);
	complete(&h->held);
	msleep(50);
	mutex_unlock(&h->rtc->ops_lock);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * Closing /dev/rtcN switches update events off even when the closer has a
 * signal pending (a process being killed closes its files so) and the
 * clock's lock is busy at that moment: the one-second timer must not go
 * on running for nobody.
 */
void close_stops_update_events(struct ktest *t)
{
	no_alarm();
	fake.now = 1700000000;
	Registered r;
	KTEST_ASSERT(t, r.ok());
	if (!r.rtc->dev.devt)
		KTEST_SKIP(t, "the clock got no character device");
	const struct file_operations *fops = r.rtc->char_dev.ops;
	auto *file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
	KTEST_ASSERT(t, file);
	file->private_data = r.rtc;
	set_bit(RTC_DEV_BUSY, &r.rtc->flags);
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(r.rtc, 1), 0);
	KTEST_EXPECT_EQ(t, r.rtc->uie_rtctimer.enabled, 1);

	OpsLockHolder h = { r.rtc, {} };
	init_completion(&h.held);
	struct task_struct *tsk = kthread_run(hold_ops_lock, &h, "rtc_ops_holder");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	wait_for_completion(&h.held);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	fops->release(nullptr, file);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	kthread_stop(tsk);

	KTEST_EXPECT_EQ(t, r.rtc->uie_rtctimer.enabled, 0);
	KTEST_EXPECT(t, !test_bit(RTC_DEV_BUSY, &r.rtc->flags));
	kfree(file);
}

struct CmosTimeReader {
	bool started, done;
};

int cmos_time_reader(void *data)
{
	auto *r = (CmosTimeReader *)data;
	struct rtc_time tm;

	WRITE_ONCE(r->started, true);
	mc146818_get_time(&tm);
	WRITE_ONCE(r->done, true);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * Reading the CMOS time touches the index port only under rtc_lock, its
 * update-in-progress test included: a reader that ran while another
 * holder had written an index but not yet used the data port would send
 * that holder's access to register A instead.
 */
void cmos_time_read_under_lock(struct ktest *t)
{
	CmosTimeReader r = {};
	struct task_struct *tsk = kthread_create(cmos_time_reader, &r, "cmos_reader");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	/* Above this thread: it runs the moment it is woken, up to where it waits for the lock. */
	struct sched_param fifo = {};
	fifo.sched_priority = 20;
	sched_setscheduler_nocheck(tsk, SCHED_FIFO, &fifo);

	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	const u8 freq_select = CMOS_READ(RTC_FREQ_SELECT);
	u8 reg = 0, val = 0;
	for (u8 i = RTC_REG_D + 1; i < 0x80; i++) {
		val = CMOS_READ(i);
		if (val != freq_select) {
			reg = i;
			break;
		}
	}
	/* Half of an access: the index written, the data port not yet read. */
	outb(reg, RTC_PORT(0));
	wake_up_process(tsk);
	mdelay(5);
	const u8 seen = inb(RTC_PORT(1));
	const bool done_early = READ_ONCE(r.done);
	spin_unlock_irqrestore(&rtc_lock, flags);
	kthread_stop(tsk);

	if (!reg)
		KTEST_SKIP(t, "no CMOS RAM byte differs from register A");
	KTEST_EXPECT(t, READ_ONCE(r.started));
	KTEST_EXPECT(t, !done_early);
	KTEST_EXPECT(t, READ_ONCE(r.done));
	KTEST_EXPECT_EQ(t, seen, val);
}

/* The CMOS clock's PnP IDs, and the one-clock rule on the PnP path while the platform clock is bound. */
void cmos_pnp_ids_and_one_clock(struct ktest *t)
{
	static const struct {
		const char *id;
		bool matches;
	} ids[] = { { "PNP0b00", true }, { "PNP0B01", true }, { "PNP0b02", true },
		    { "PNP0b03", false }, { "PNP0c00", false } };
	auto *pnp = (struct pnp_dev *)kzalloc(sizeof(struct pnp_dev), GFP_KERNEL);
	KTEST_ASSERT(t, pnp);

	for (const auto &c : ids) {
		strscpy(pnp->id, c.id, sizeof(pnp->id));
		KTEST_CASE_EQ(t, c.id, pnp_match_id(cmos_pnp_driver.id_table, pnp) != nullptr, c.matches);
	}
	KTEST_EXPECT_STREQ(t, cmos_pnp_driver.name, "rtc_cmos");

	struct rtc_device *rtc0 = rtc_class_open("rtc0");
	if (!rtc0) {
		kfree(pnp);
		KTEST_SKIP(t, "no CMOS clock bound");
	}
	/* The firmware's clock at the usual ports, without an interrupt. */
	strscpy(pnp->id, "PNP0b00", sizeof(pnp->id));
	pnp->port[0] = { .start = 0x70, .end = 0x71, .name = nullptr, .flags = IORESOURCE_IO };
	KTEST_EXPECT_EQ(t, cmos_pnp_driver.probe(pnp, pnp_match_id(cmos_pnp_driver.id_table, pnp)), -EBUSY);
	KTEST_EXPECT(t, rtc0->ops != nullptr);
	rtc_class_close(rtc0);
	kfree(pnp);
}

} // namespace

KTEST_SUITE(rtc, KTEST_CASE(names_and_reuse), KTEST_CASE(alarm_completion), KTEST_CASE(time_and_alarm_services),
	    KTEST_CASE(update_events), KTEST_CASE(periodic_rules), KTEST_CASE(unregistered_clock),
	    KTEST_CASE(irqp_set_limit), KTEST_CASE(close_stops_update_events), KTEST_CASE(wakealarm_writes),
	    KTEST_CASE(cmos_time_read_under_lock), KTEST_CASE(cmos_pnp_ids_and_one_clock));

namespace {

constexpr s64 NS = 1000000000LL;

u8 cmos_reg(unsigned char reg)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	const u8 v = CMOS_READ(reg);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

void cmos_reg_write(unsigned char reg, u8 v)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(v, reg);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

struct AlarmRegs {
	u8 sec, min, hour;

	static AlarmRegs read()
	{
		return { cmos_reg(RTC_SECONDS_ALARM), cmos_reg(RTC_MINUTES_ALARM), cmos_reg(RTC_HOURS_ALARM) };
	}
	bool operator==(const AlarmRegs &o) const { return sec == o.sec && min == o.min && hour == o.hour; }
};

/* The device phases of a system sleep, with what happens "asleep" in between. */
template <typename Asleep> bool sleep_cycle(struct ktest *t, Asleep asleep)
{
	int err = dpm_suspend_start(PMSG_SUSPEND);
	if (!err)
		err = dpm_suspend_end(PMSG_SUSPEND);
	if (!err) {
		asleep();
		dpm_resume_start(PMSG_RESUME);
	}
	dpm_resume_end(PMSG_RESUME);
	KTEST_EXPECT_EQ(t, err, 0);
	return !err;
}

/* Moves the CMOS clock by seconds, as the clock itself would while the system sleeps. */
void move_cmos_clock(long seconds)
{
	struct rtc_time tm;

	mc146818_get_time(&tm);
	rtc_time64_to_tm(rtc_tm_to_time64(&tm) + seconds, &tm);
	mc146818_set_time(&tm);
}

/*
 * An alarm armed before the sleep stays armed through it when the clock may
 * wake the system (the other interrupts go off), and comes back as it was
 * when the firmware changed it meanwhile; a clock that may not wake the
 * system has its alarm off while asleep and back on after.
 */
void cmos_alarm_over_sleep(struct ktest *t)
{
	if (!ktest_named("rtc_sleep"))
		KTEST_SKIP(t, "takes every device through a sleep: runs when the suite is named (ktest=rtc_sleep)");
	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (!rtc)
		KTEST_SKIP(t, "no CMOS clock bound");
	struct device *dev = rtc->dev.parent;
	if (!dev || !dev->driver || strcmp(dev->driver->name, "rtc_cmos")) {
		rtc_class_close(rtc);
		KTEST_SKIP(t, "rtc0 is not the CMOS clock");
	}

	struct rtc_time now;
	KTEST_ASSERT(t, rtc_read_time(rtc, &now) == 0);
	struct rtc_wkalrm alarm = {};
	rtc_time64_to_tm(rtc_tm_to_time64(&now) + 3600, &alarm.time);
	alarm.enabled = 1;
	KTEST_ASSERT(t, rtc_set_alarm(rtc, &alarm) == 0);
	const AlarmRegs armed = AlarmRegs::read();
	const u8 ctrl = cmos_reg(RTC_CONTROL);
	KTEST_EXPECT(t, ctrl & RTC_AIE);

	const bool may_wake = device_may_wakeup(dev);
	device_set_wakeup_enable(dev, true);
	u8 asleep_ctrl = 0;
	sleep_cycle(t, [&] {
		asleep_ctrl = cmos_reg(RTC_CONTROL);
		/* The firmware moves the alarm by five hours and turns it off. */
		cmos_reg_write(RTC_HOURS_ALARM, bin2bcd((u8)((bcd2bin(armed.hour) + 5) % 24)));
		cmos_reg_write(RTC_CONTROL, (u8)(asleep_ctrl & ~RTC_AIE));
	});
	KTEST_EXPECT(t, asleep_ctrl & RTC_AIE);
	KTEST_EXPECT(t, AlarmRegs::read() == armed);
	KTEST_EXPECT_EQ(t, cmos_reg(RTC_CONTROL), ctrl);

	device_set_wakeup_enable(dev, false);
	sleep_cycle(t, [&] { asleep_ctrl = cmos_reg(RTC_CONTROL); });
	KTEST_EXPECT_EQ(t, asleep_ctrl & RTC_AIE, 0);
	KTEST_EXPECT_EQ(t, cmos_reg(RTC_CONTROL), ctrl);
	KTEST_EXPECT(t, AlarmRegs::read() == armed);

	device_set_wakeup_enable(dev, may_wake);
	KTEST_EXPECT_EQ(t, rtc_alarm_irq_enable(rtc, 0), 0);
	KTEST_EXPECT_EQ(t, cmos_reg(RTC_CONTROL) & RTC_AIE, 0);
	rtc_class_close(rtc);
}

/* Realtime and boot time less monotonic time, in ns. */
struct Offsets {
	s64 real, boot;

	static Offsets now()
	{
		const s64 mono = ktime_get();
		return { ktime_get_real() - mono, ktime_get_boottime() - mono };
	}
};

unsigned int sleeps_counted(void)
{
	unsigned int n = 0;

	for (unsigned int b : sleep_time_bin)
		n += b;
	return n;
}

/*
 * rtc0 measures the sleep when the time-keeper has no persistent clock: the
 * CMOS clock moved 20 s while the devices slept, and realtime and boot time
 * (not monotonic time) move by as much, counted once in the sleep record.
 * With a persistent clock the time-keeper measures it itself, so rtc0 adds
 * nothing; nor for an unchanged clock, nor for one set back.
 */
void rtc0_measures_sleep(struct ktest *t)
{
	/* Boot time stays 20 s ahead afterwards: only in a boot of its own. */
	if (!ktest_named("rtc_sleep"))
		KTEST_SKIP(t, "moves boot time through a device sleep: runs when the suite is named (ktest=rtc_sleep)");
	if (timekeeping_rtc_skipresume())
		KTEST_SKIP(t, "the time-keeper measured the last sleep itself");
	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (!rtc)
		KTEST_SKIP(t, "no CMOS clock");
	rtc_class_close(rtc);

	static const struct {
		const char *name;
		bool persistent_clock;
		long moved;
		s64 min_ns, max_ns; /* of the injected sleep */
		unsigned int bin;   /* counted in, or 0 for none */
	} cases[] = {
		{ "time-keeper has its own clock", true, 20, -NS / 10, NS / 10, 0 },
		{ "clock moved 20 s", false, 20, 18 * NS, 21 * NS, 5 },
		{ "clock unchanged", false, 0, -NS / 10, NS, 0 },
		{ "clock set back", false, -30, -NS / 10, NS / 10, 0 },
	};
	const bool had_persistent_clock = persistent_clock_exists;
	long moved = 0;
	s64 injected = 0;

	for (const auto &c : cases) {
		persistent_clock_exists = c.persistent_clock;
		const Offsets before = Offsets::now();
		const unsigned int counted = sleeps_counted();
		const unsigned int in_bin = sleep_time_bin[c.bin];
		const int hctosys = rtc_hctosys_ret;

		if (!sleep_cycle(t, [&] { move_cmos_clock(c.moved); }))
			break;
		moved += c.moved;
		const Offsets after = Offsets::now();
		const s64 slept = after.real - before.real;
		injected += slept;
		if (slept < c.min_ns || slept > c.max_ns)
			ktest_fail(t, __FILE__, __LINE__, "%s: realtime moved %ld ms against monotonic time", c.name,
				   slept / 1000000);
		/* Boot time moves exactly as realtime does (the readings are a moment apart). */
		const s64 boot_slept = after.boot - before.boot;
		if (boot_slept - slept > NS / 20 || slept - boot_slept > NS / 20)
			ktest_fail(t, __FILE__, __LINE__, "%s: boot time moved %ld ms, realtime %ld ms", c.name,
				   boot_slept / 1000000, slept / 1000000);
		if (c.bin) {
			KTEST_CASE_EQ(t, c.name, sleep_time_bin[c.bin], in_bin + 1);
			KTEST_CASE_EQ(t, c.name, sleeps_counted(), counted + 1);
			KTEST_CASE_EQ(t, c.name, rtc_hctosys_ret, 0);
		} else if (slept < NS / 10) {
			KTEST_CASE_EQ(t, c.name, sleeps_counted(), counted);
		}
		/* rtc0 took no part: what it says of the system clock stays. */
		if (c.persistent_clock)
			KTEST_CASE_EQ(t, c.name, rtc_hctosys_ret, hctosys);
	}

	/* The clocks as they were. */
	persistent_clock_exists = had_persistent_clock;
	move_cmos_clock(-moved);
	struct timespec64 ts;
	getnstimeofday64(&ts);
	ts = timespec64_sub(ts, ns_to_timespec64(injected));
	do_settimeofday64(&ts);
}

} // namespace

/* The device phases take every registered device through a sleep: with "pm_sleep" in a boot of its own. */
KTEST_SUITE(rtc_sleep, KTEST_CASE(cmos_alarm_over_sleep), KTEST_CASE(rtc0_measures_sleep));
