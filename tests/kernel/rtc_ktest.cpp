/*
 * The RTC class on a fake clock: registration names, alarm completion for
 * clocks that match only some fields, the timer queue and its events, the
 * periodic-event rules, and a clock that went away under its holder.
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

	rtc_device_unregister(rtc);
	struct rtc_time tm;
	struct rtc_wkalrm alarm = {};
	KTEST_EXPECT_EQ(t, rtc_read_time(held, &tm), -ENODEV);
	tm = tm_of(2030, 1, 1, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_set_time(held, &tm), -ENODEV);
	KTEST_EXPECT_EQ(t, rtc_read_alarm(held, &alarm), -ENODEV);
	rtc_class_close(held);
	root_device_unregister(parent);
}

} // namespace

KTEST_SUITE(rtc, KTEST_CASE(names_and_reuse), KTEST_CASE(alarm_completion), KTEST_CASE(time_and_alarm_services),
	    KTEST_CASE(update_events), KTEST_CASE(periodic_rules), KTEST_CASE(unregistered_clock));
