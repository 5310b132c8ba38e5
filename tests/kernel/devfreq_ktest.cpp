/*
 * Device frequency scaling with a governor and a device of the test's own
 * (a five-level table; the governor asks for whatever the test sets):
 * refused instances and governors, user limits and the bound flag, the
 * transition notices, statistics with a frequency the table lacks, the
 * polling interval, and the instance files from user space; failed
 * creations and removals that leave nothing behind, the transition table
 * of a device with more levels than its file's page holds, and managed
 * transition listeners taken away one by one.
 */
#include "../../mm/percpu-internal.h"
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include <varno/delay.h>
#include <varno/devfreq.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

unsigned long wanted = 300000000;
unsigned long set_freq;
u32 set_flags;
int targets;
int starts, stops, intervals;

int kt_target_freq(struct devfreq *, unsigned long *freq)
{
	*freq = wanted;
	return 0;
}

int kt_event(struct devfreq *df, unsigned int event, void *data)
{
	switch (event) {
	case DEVFREQ_GOV_START:
		starts++;
		devfreq_monitor_start(df);
		break;
	case DEVFREQ_GOV_STOP:
		stops++;
		devfreq_monitor_stop(df);
		break;
	case DEVFREQ_GOV_INTERVAL:
		intervals++;
		devfreq_interval_update(df, static_cast<unsigned int *>(data));
		break;
	default:
		break;
	}
	return 0;
}

struct devfreq_governor kt_gov = {
	.node = {},
	.name = "kt_gov",
	.immutable = 0,
	.get_target_freq = kt_target_freq,
	.event_handler = kt_event,
};

struct devfreq_governor kt_fixed = {
	.node = {},
	.name = "kt_fixed",
	.immutable = 1,
	.get_target_freq = kt_target_freq,
	.event_handler = kt_event,
};

unsigned long table[] = { 100000000, 200000000, 300000000, 400000000, 500000000 };

int kt_set(struct device *, unsigned long *freq, u32 flags)
{
	set_freq = *freq;
	set_flags = flags;
	targets++;
	return 0;
}

struct devfreq_dev_profile profile = {
	.initial_freq = 100000000,
	.polling_ms = 0,
	.target = kt_set,
	.freq_table = table,
	.max_state = 5,
};

struct Notices {
	int pre, post;
	unsigned long old_, new_;
};
Notices seen;

int kt_notice(struct notifier_block *, unsigned long event, void *data)
{
	auto *f = static_cast<struct devfreq_freqs *>(data);

	if (event == DEVFREQ_PRECHANGE)
		seen.pre++;
	else
		seen.post++;
	seen.old_ = f->old;
	seen.new_ = f->new_;
	return NOTIFIER_RESULT_OK;
}

struct device *parent;
struct devfreq *df;

void instances_and_limits(struct ktest *t)
{
	KTEST_ASSERT(t, devfreq_add_governor(&kt_gov) == 0);
	KTEST_EXPECT_EQ(t, devfreq_add_governor(&kt_gov), -EINVAL);
	KTEST_EXPECT_EQ(t, devfreq_add_governor(nullptr), -EINVAL);
	KTEST_ASSERT(t, devfreq_add_governor(&kt_fixed) == 0);
	parent = root_device_register("kt-devfreq");
	KTEST_ASSERT(t, !IS_ERR(parent));
	KTEST_EXPECT_EQ(t, PTR_ERR(devfreq_add_device(parent, nullptr, "kt_gov", nullptr)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(devfreq_add_device(parent, &profile, "kt_none", nullptr)), -ENODEV);
	starts = stops = 0;
	df = devfreq_add_device(parent, &profile, "kt_gov", nullptr);
	KTEST_ASSERT(t, !IS_ERR(df));
	KTEST_EXPECT_EQ(t, starts, 1);
	KTEST_EXPECT_EQ(t, PTR_ERR(devfreq_add_device(parent, &profile, "kt_gov", nullptr)), -EINVAL);

	struct notifier_block nb = { .notifier_call = kt_notice };
	KTEST_EXPECT_EQ(t, devfreq_register_notifier(df, &nb, 1), -EINVAL);
	KTEST_ASSERT(t, devfreq_register_notifier(df, &nb, DEVFREQ_TRANSITION_NOTIFIER) == 0);

	struct Row {
		const char *name;
		unsigned long min, max, want, set;
		u32 flags;
	};
	static constexpr Row rows[] = {
		{ "no limits", 0, 0, 300000000, 300000000, 0 },
		{ "raised to the minimum", 200000000, 0, 100000000, 200000000, 0 },
		{ "cut to the maximum", 0, 400000000, 500000000, 400000000, DEVFREQ_FLAG_LEAST_UPPER_BOUND },
		{ "within both", 200000000, 400000000, 300000000, 300000000, 0 },
	};
	for (const Row &r : rows) {
		MutexGuard guard(df->lock);
		df->min_freq = r.min;
		df->max_freq = r.max;
		wanted = r.want;
		seen = {};
		const unsigned long before = df->previous_freq;
		KTEST_CASE_EQ(t, r.name, update_devfreq(df), 0);
		KTEST_CASE_EQ(t, r.name, set_freq, r.set);
		KTEST_CASE_EQ(t, r.name, set_flags, r.flags);
		KTEST_CASE_EQ(t, r.name, seen.pre, 1);
		KTEST_CASE_EQ(t, r.name, seen.post, 1);
		KTEST_CASE_EQ(t, r.name, seen.old_, before);
		KTEST_CASE_EQ(t, r.name, seen.new_, r.set);
		KTEST_CASE_EQ(t, r.name, df->previous_freq, r.set);
	}
	{
		MutexGuard guard(df->lock);
		df->min_freq = df->max_freq = 0;
		/* A frequency the table lacks: the time is not counted, only its stamp moves. */
		wanted = 250000000;
		const unsigned int trans = df->total_trans;
		KTEST_EXPECT_EQ(t, update_devfreq(df), 0);
		KTEST_EXPECT_EQ(t, df->total_trans, trans);
		wanted = 500000000;
		KTEST_EXPECT_EQ(t, update_devfreq(df), 0);
		/* From a frequency outside the table nothing is counted either. */
		KTEST_EXPECT_EQ(t, df->total_trans, trans);
		wanted = 100000000;
		KTEST_EXPECT_EQ(t, update_devfreq(df), 0);
		KTEST_EXPECT_EQ(t, df->total_trans, trans + 1);
		KTEST_EXPECT_EQ(t, df->trans_table[4 * 5 + 0], 1U);
	}
	KTEST_EXPECT_EQ(t, devfreq_unregister_notifier(df, &nb, DEVFREQ_TRANSITION_NOTIFIER), 0);
	KTEST_EXPECT_EQ(t, devfreq_suspend_device(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, devfreq_suspend_device(df), 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(devfreq_recommended_opp(parent, &wanted, 0)), -ENOTSUPP);
}

void user_program_devfreq(struct ktest *t)
{
	KTEST_ASSERT(t, df);
	const char *const args[] = { nullptr };
	static const char *const lines[] = { "devfreq_sysfs: files", "devfreq_sysfs: limits and governor",
					     "devfreq_sysfs: passed", nullptr };
	targets = 0;
	intervals = 0;
	ktest_uprog::check_run(t, { "devfreq_sysfs", args, lines });
	KTEST_EXPECT_EQ(t, intervals, 2); /* 20, then 0 */
	KTEST_EXPECT(t, targets >= 2);
	/* The immutable governor was refused. */
	KTEST_EXPECT(t, df->governor == &kt_gov);
	stops = 0;
	KTEST_EXPECT_EQ(t, devfreq_remove_device(df), 0);
	KTEST_EXPECT_EQ(t, stops, 1);
	df = nullptr;
	KTEST_EXPECT_EQ(t, devfreq_remove_governor(&kt_fixed), 0);
	KTEST_EXPECT_EQ(t, devfreq_remove_governor(&kt_gov), 0);
	KTEST_EXPECT_EQ(t, devfreq_remove_governor(&kt_gov), -ENODEV);
	root_device_unregister(parent);
}

/* The show operation of an instance file, found through the class's attribute groups. */
struct device_attribute *instance_file(struct devfreq *d, const char *name)
{
	for (const struct attribute_group *const *g = d->dev.class_->dev_groups; g && *g; g++)
		for (struct attribute *const *a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

/* Free bytes of a unit over every per-processor chunk. */
long percpu_free_bytes(void)
{
	long free = 0;
	SpinLockIrq guard(pcpu_lock);
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_slot[slot], list)
			free += chunk->free_size;
	}
	return free;
}

int older_notices, newer_notices;

int count_older(struct notifier_block *, unsigned long, void *)
{
	older_notices++;
	return NOTIFIER_RESULT_OK;
}

int count_newer(struct notifier_block *, unsigned long, void *)
{
	newer_notices++;
	return NOTIFIER_RESULT_OK;
}

void failures_table_and_notices(struct ktest *t)
{
	KTEST_ASSERT(t, devfreq_add_governor(&kt_gov) == 0);
	struct device *wide_parent = root_device_register("kt-devfreq-wide");
	KTEST_ASSERT(t, !IS_ERR(wide_parent));

	/* A creation refused for want of a governor frees its instance. */
	constexpr int tries = 32;
	const unsigned long live = ktest_mm::live_kmalloc_objects(sizeof(struct devfreq));
	for (int i = 0; i < tries; i++)
		KTEST_EXPECT_EQ(t, PTR_ERR(devfreq_add_device(wide_parent, &profile, "kt_none", nullptr)), -ENODEV);
	const unsigned long after = ktest_mm::live_kmalloc_objects(sizeof(struct devfreq));
	KTEST_EXPECT(t, after < live + tries / 2);
	/* An instance made and removed gives back its listeners' per-processor counters. */
	const long pcpu_free = percpu_free_bytes();
	for (int i = 0; i < tries; i++) {
		struct devfreq *d = devfreq_add_device(wide_parent, &profile, "kt_gov", nullptr);
		KTEST_ASSERT(t, !IS_ERR(d));
		KTEST_EXPECT_EQ(t, devfreq_remove_device(d), 0);
	}
	const long pcpu_lost = pcpu_free - percpu_free_bytes();
	KTEST_EXPECT(t, pcpu_lost < (long)(tries / 2 * sizeof(struct srcu_struct_array)));

	/* 24 levels: rows of 24 counts make the table longer than a page; it is cut there. */
	static unsigned long wide_table[24];
	for (unsigned int i = 0; i < ARRAY_SIZE(wide_table); i++)
		wide_table[i] = 1000000000UL + i * 100000000UL;
	static struct devfreq_dev_profile wide = {
		.initial_freq = 1000000000UL,
		.polling_ms = 0,
		.target = kt_set,
		.freq_table = wide_table,
		.max_state = ARRAY_SIZE(wide_table),
	};
	struct devfreq *w = devfreq_add_device(wide_parent, &wide, "kt_gov", nullptr);
	KTEST_ASSERT(t, !IS_ERR(w));
	struct device_attribute *stat = instance_file(w, "trans_stat");
	KTEST_ASSERT(t, stat && stat->show);
	auto *buf = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	memset(buf, 0x5a, 2 * PAGE_SIZE);
	const ssize_t n = stat->show(&w->dev, stat, buf);
	KTEST_EXPECT(t, n > 0);
	KTEST_EXPECT(t, n < (ssize_t)PAGE_SIZE);
	KTEST_EXPECT(t, !strncmp(buf, "     From  :   To\n", 18));
	bool past = false;
	for (size_t i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
		past |= buf[i] != 0x5a;
	KTEST_EXPECT(t, !past);
	kfree(buf);

	/* Two managed listeners: taking the older one away leaves the newer one. */
	struct notifier_block older = { .notifier_call = count_older }, newer = { .notifier_call = count_newer };
	KTEST_ASSERT(t, devm_devfreq_register_notifier(wide_parent, w, &older, DEVFREQ_TRANSITION_NOTIFIER) == 0);
	KTEST_ASSERT(t, devm_devfreq_register_notifier(wide_parent, w, &newer, DEVFREQ_TRANSITION_NOTIFIER) == 0);
	devm_devfreq_unregister_notifier(wide_parent, w, &older, DEVFREQ_TRANSITION_NOTIFIER);
	older_notices = newer_notices = 0;
	{
		MutexGuard guard(w->lock);
		wanted = wide_table[3];
		KTEST_EXPECT_EQ(t, update_devfreq(w), 0);
	}
	KTEST_EXPECT_EQ(t, older_notices, 0);
	KTEST_EXPECT_EQ(t, newer_notices, 2);
	devm_devfreq_unregister_notifier(wide_parent, w, &newer, DEVFREQ_TRANSITION_NOTIFIER);
	KTEST_EXPECT_EQ(t, devfreq_remove_device(w), 0);
	KTEST_EXPECT_EQ(t, devfreq_remove_governor(&kt_gov), 0);
	root_device_unregister(wide_parent);
}

} // namespace

KTEST_SUITE(devfreq, KTEST_CASE(instances_and_limits), KTEST_CASE(user_program_devfreq),
	    KTEST_CASE(failures_table_and_notices));
