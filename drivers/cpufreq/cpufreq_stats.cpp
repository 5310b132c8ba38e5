/*
 * Frequency statistics of a policy with a table: time at each distinct
 * table frequency and the number of changes, in the policy's "stats"
 * directory.
 */
#include "cpufreq_internal.h"
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

// Keeps one record per policy of how long it sat at each distinct frequency and how often it
// changed. cpufreq_stats_create_table builds the record, hangs it on policy->stats and creates the
// files; cpufreq_stats_record_transition then moves it on with each change. Time is charged
// lazily: cpufreq_stats_update adds the jiffies since last_time to the slot of last_index, both on
// a change and on a read of time_in_state. The files have to go before the record is freed, either
// early through cpufreq_stats_remove_files or in the freeing itself, and has_files keeps the two
// from removing the group twice.
struct cpufreq_stats {
	unsigned int total_trans;
	unsigned long long last_time;
	unsigned int max_state;
	unsigned int state_num;
	unsigned int last_index;
	u64 *time_in_state;
	unsigned int *freq_table;
	/* The "stats" group is still in the policy's directory. */
	bool has_files;
};

namespace {

DEFINE_SPINLOCK(cpufreq_stats_lock);

void cpufreq_stats_update(struct cpufreq_stats *stats)
{
	const unsigned long long cur_time = get_jiffies_64();

	SpinLock guard(cpufreq_stats_lock);
	// An index of -1 stands for a frequency outside the table; its elapsed time is charged to no
	// slot, but last_time still advances.
	if ((int)stats->last_index >= 0)
		stats->time_in_state[stats->last_index] += cur_time - stats->last_time;
	stats->last_time = cur_time;
}

int freq_table_get_index(struct cpufreq_stats *stats, unsigned int freq)
{
	// Runs over max_state, not state_num, because creation calls it while the array is still being
	// filled; unfilled slots hold 0 from kzalloc.
	for (unsigned int index = 0; index < stats->max_state; index++)
		if (stats->freq_table[index] == freq)
			return (int)index;
	return -1;
}

ssize_t show_total_trans(struct cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%d\n", (int)policy->stats->total_trans);
}

ssize_t show_time_in_state(struct cpufreq_policy *policy, char *buf)
{
	struct cpufreq_stats *stats = policy->stats;
	ssize_t len = 0;

	/* The scheduler's fast path changes frequency without telling anybody. */
	if (policy->fast_switch_enabled)
		return 0;
	// Brings the current state up to now, as its slot otherwise holds only the time up to the last
	// update.
	cpufreq_stats_update(stats);
	for (unsigned int i = 0; i < stats->state_num; i++)
		len += sprintf(buf + len, "%u %llu\n", stats->freq_table[i],
			       (unsigned long long)jiffies_64_to_clock_t(stats->time_in_state[i]));
	return len;
}

struct freq_attr total_trans = { .attr = { .name = "total_trans", .mode = 0444 }, .show = show_total_trans, .store = nullptr };
struct freq_attr time_in_state = { .attr = { .name = "time_in_state", .mode = 0444 }, .show = show_time_in_state, .store = nullptr };

struct attribute *default_attrs[] = { &total_trans.attr, &time_in_state.attr, nullptr };
const struct attribute_group stats_attr_group = { .name = "stats", .attrs = default_attrs };

void __cpufreq_stats_free_table(struct cpufreq_policy *policy)
{
	struct cpufreq_stats *stats = policy->stats;

	if (!stats)
		return;
	pr_debug("%s: Free stats table\n", __func__);
	if (stats->has_files)
		sysfs_remove_group(&policy->kobj, &stats_attr_group);
	// freq_table points into this same allocation and must not be freed by itself.
	kfree(stats->time_in_state);
	kfree(stats);
	policy->stats = nullptr;
}

} // namespace

extern "C" void cpufreq_stats_free_table(struct cpufreq_policy *policy)
{
	__cpufreq_stats_free_table(policy);
}

/*
 * The "stats" files, ahead of the freeing and without the policy's
 * semaphore: their removal waits for readers in them, and such a reader
 * may itself be waiting for the semaphore.
 */
void cpufreq_stats_remove_files(struct cpufreq_policy *policy)
{
	struct cpufreq_stats *stats = policy->stats;

	if (!stats || !stats->has_files)
		return;
	sysfs_remove_group(&policy->kobj, &stats_attr_group);
	stats->has_files = false;
}

extern "C" void cpufreq_stats_create_table(struct cpufreq_policy *policy)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	unsigned int i = 0, count = 0;

	if (!table || policy->stats)
		return;
	cpufreq_for_each_valid_entry(pos, table)
		count++;
	auto *stats = static_cast<struct cpufreq_stats *>(kzalloc(sizeof(struct cpufreq_stats), GFP_KERNEL));
	if (!stats)
		return;
	/* The counters, then the frequencies: one allocation. */
	const size_t alloc_size = count * sizeof(u64) + count * sizeof(unsigned int);
	// Four valid entries take 4 * 8 + 4 * 4 = 48 bytes, with the frequencies starting at byte 32.
	// The 64-bit counters come first so that both arrays are aligned.
	stats->time_in_state = static_cast<u64 *>(kzalloc(alloc_size ? alloc_size : 1, GFP_KERNEL));
	if (!stats->time_in_state) {
		kfree(stats);
		return;
	}
	stats->freq_table = reinterpret_cast<unsigned int *>(stats->time_in_state + count);
	stats->max_state = count;
	// Repeated frequencies share a slot: 800, 1000, 1000, 1200 gives max_state 4 but state_num 3.
	cpufreq_for_each_valid_entry(pos, table)
		if (freq_table_get_index(stats, pos->frequency) == -1)
			stats->freq_table[i++] = pos->frequency;
	stats->state_num = i;
	stats->last_time = get_jiffies_64();
	stats->last_index = (unsigned int)freq_table_get_index(stats, policy->cur);
	// Set before the files exist, since their show functions use policy->stats without a null
	// check.
	policy->stats = stats;
	if (sysfs_create_group(&policy->kobj, &stats_attr_group)) {
		policy->stats = nullptr;
		kfree(stats->time_in_state);
		kfree(stats);
		return;
	}
	stats->has_files = true;
}

extern "C" void cpufreq_stats_record_transition(struct cpufreq_policy *policy, unsigned int new_freq)
{
	struct cpufreq_stats *stats = policy->stats;

	if (!stats) {
		pr_debug("%s: No stats found\n", __func__);
		return;
	}
	const int old_index = (int)stats->last_index;
	const int new_index = freq_table_get_index(stats, new_freq);
	if (old_index == -1 || new_index == -1 || old_index == new_index)
		return;
	// Must run before last_index moves, or the time spent at the old frequency would be charged to
	// the new one.
	cpufreq_stats_update(stats);
	stats->last_index = (unsigned int)new_index;
	stats->total_trans++;
}
