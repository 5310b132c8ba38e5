/*
 * Frequency tables: validation and the hardware limits they give, limit
 * verification, and the search for the entry a request with a relation
 * lands on (a walk that stops early on sorted tables).
 */
#include "cpufreq_internal.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

// Checks a driver's frequency table, derives a policy's limits from it and turns a wanted
// frequency into a table index. cpufreq_table_validate_and_show comes first: it sets the limits,
// attaches the table and classifies its order in freq_table_sorted. cpufreq_frequency_table_target
// relies on that classification to choose between a full scan and one of six walks, one for each
// pairing of direction and relation. Indexes count from the start of the table, skipped invalid
// entries included, so they can subscript it directly.
extern "C" bool policy_has_boost_freq(struct cpufreq_policy *policy)
{
	struct cpufreq_frequency_table *pos;

	if (!policy->freq_table)
		return false;
	cpufreq_for_each_valid_entry(pos, policy->freq_table)
		if (pos->flags & CPUFREQ_FREQ_IS_BOOST)
			return true;
	return false;
}
EXPORT_SYMBOL_GPL(policy_has_boost_freq);

extern "C" int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	struct cpufreq_frequency_table *pos;
	// Starting from the far ends lets the first usable entry set both limits. With 800000, 1200000
	// and a boost entry of 2000000, the result is 800000 to 1200000 while boost is off.
	unsigned int min_freq = ~0U;
	unsigned int max_freq = 0;

	cpufreq_for_each_valid_entry(pos, table) {
		const unsigned int freq = pos->frequency;
		if (!cpufreq_boost_enabled() && (pos->flags & CPUFREQ_FREQ_IS_BOOST))
			continue;
		pr_debug("freq_table: table entry %u: %u kHz\n", (unsigned int)(pos - table), freq);
		if (freq < min_freq)
			min_freq = freq;
		if (freq > max_freq)
			max_freq = freq;
	}
	// All four limits are overwritten before the check, also when the call then fails because no
	// entry was usable and min_freq is still ~0U.
	policy->min = policy->cpuinfo.min_freq = min_freq;
	policy->max = policy->cpuinfo.max_freq = max_freq;
	if (policy->min == ~0U)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_cpuinfo);

extern "C" void cpufreq_verify_within_cpu_limits(struct cpufreq_policy *policy)
{
	cpufreq_verify_within_limits(policy, policy->cpuinfo.min_freq, policy->cpuinfo.max_freq);
}

// Makes sure that the limits enclose at least one table frequency, raising max if they do not.
// With 800000, 1200000 and 1600000 in the table, a request for 900000 to 1100000 encloses none and
// becomes 900000 to 1200000.
extern "C" int cpufreq_frequency_table_verify(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	struct cpufreq_frequency_table *pos;
	unsigned int next_larger = ~0U;
	bool found = false;

	pr_debug("freq_table: request for verification of policy (%u - %u kHz) for cpu %u\n", policy->min,
		 policy->max, policy->cpu);
	cpufreq_verify_within_cpu_limits(policy);
	cpufreq_for_each_valid_entry(pos, table) {
		const unsigned int freq = pos->frequency;
		if (freq >= policy->min && freq <= policy->max) {
			found = true;
			break;
		}
		// Keeps the smallest frequency above max; it is needed only if the loop ends without a
		// hit.
		if (next_larger > freq && freq > policy->max)
			next_larger = freq;
	}
	if (!found) {
		policy->max = next_larger;
		// Applies the hardware limits again to the raised max, which is ~0U if no entry lay above
		// the old one.
		cpufreq_verify_within_cpu_limits(policy);
	}
	pr_debug("freq_table: verification lead to (%u - %u kHz) for cpu %u\n", policy->min, policy->max,
		 policy->cpu);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_verify);

extern "C" int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy)
{
	if (!policy->freq_table)
		return -ENODEV;
	return cpufreq_frequency_table_verify(policy, policy->freq_table);
}
EXPORT_SYMBOL_GPL(cpufreq_generic_frequency_table_verify);

extern "C" int cpufreq_table_index_unsorted(struct cpufreq_policy *policy, unsigned int target_freq,
					    unsigned int relation)
{
	// optimal is the best entry on the side the relation asks for, suboptimal the nearest on the
	// other side, used only if the wanted side is empty. For 1200, 800, 1600 and a target of 1000,
	// CPUFREQ_REL_LOW finds 1200 as optimal and 800 as suboptimal; CPUFREQ_REL_HIGH has them the
	// other way round.
	struct Candidate {
		int index;
		unsigned int frequency;
	};
	Candidate optimal = { -1, ~0U };
	Candidate suboptimal = { -1, 0 };
	struct cpufreq_frequency_table *pos;
	struct cpufreq_frequency_table *table = policy->freq_table;
	unsigned int diff;
	int index = -1;

	pr_debug("freq_table: request for target %u kHz (relation: %u) for cpu %u\n", target_freq, relation,
		 policy->cpu);
	// The starting values must lose against the first entry. CPUFREQ_REL_HIGH looks for the
	// largest value below the target and so needs them swapped.
	if (relation == CPUFREQ_REL_HIGH) {
		optimal.frequency = 0;
		suboptimal.frequency = ~0U;
	}
	cpufreq_for_each_valid_entry(pos, table) {
		const unsigned int freq = pos->frequency;
		const int i = (int)(pos - table);
		if (freq < policy->min || freq > policy->max)
			continue;
		if (freq == target_freq) {
			optimal.index = i;
			// Leaves the loop, not the switch: nothing beats an exact match. Only the index is
			// used afterwards, so optimal.frequency may stay stale.
			break;
		}
		switch (relation) {
		case CPUFREQ_REL_HIGH:
			if (freq < target_freq) {
				if (freq >= optimal.frequency) {
					optimal.frequency = freq;
					optimal.index = i;
				}
			} else if (freq <= suboptimal.frequency) {
				suboptimal.frequency = freq;
				suboptimal.index = i;
			}
			break;
		case CPUFREQ_REL_LOW:
			if (freq > target_freq) {
				if (freq <= optimal.frequency) {
					optimal.frequency = freq;
					optimal.index = i;
				}
			} else if (freq >= suboptimal.frequency) {
				suboptimal.frequency = freq;
				suboptimal.index = i;
			}
			break;
		case CPUFREQ_REL_CLOSEST:
			diff = freq > target_freq ? freq - target_freq : target_freq - freq;
			// For this relation optimal.frequency holds a distance, not a frequency. Equal
			// distances go to the higher entry: for a target of 1000, 1200 wins over 800 in either
			// table order.
			if (diff < optimal.frequency ||
			    (diff == optimal.frequency && freq > table[optimal.index].frequency)) {
				optimal.frequency = diff;
				optimal.index = i;
			}
			break;
		default:
			break;
		}
	}
	if (optimal.index > -1)
		index = optimal.index;
	else if (suboptimal.index > -1)
		index = suboptimal.index;
	// No valid entry lies within the policy's limits; the caller gets index 0 after the warning,
	// never a negative value.
	if (index < 0) {
		WARN(1, "Invalid frequency table: %d\n", policy->cpu);
		return 0;
	}
	pr_debug("freq_table: target index is %u, freq is:%u kHz\n", (unsigned int)index, table[index].frequency);
	return index;
}
EXPORT_SYMBOL_GPL(cpufreq_table_index_unsorted);

namespace {

/*
 * The sorted walks. best is the last entry passed that lies on the wrong
 * side of the target; the walk stops at the first entry past it.
 */
int find_index_al(struct cpufreq_policy *policy, unsigned int target_freq)
{
	// Lowest entry at or above the target in a rising table. If all are below, best is left on the
	// last, highest one: in 800, 1200, 1600 a target of 1000 gives index 1 and 1700 gives index 2.
	// Like the other walks, it returns -1 if the table has no valid entry.
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	cpufreq_for_each_valid_entry(pos, table) {
		best = (int)(pos - table);
		if (pos->frequency >= target_freq)
			return best;
	}
	return best;
}

int find_index_dl(struct cpufreq_policy *policy, unsigned int target_freq)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	cpufreq_for_each_valid_entry(pos, table) {
		const int i = (int)(pos - table);
		if (pos->frequency == target_freq)
			return i;
		if (pos->frequency > target_freq) {
			best = i;
			continue;
		}
		// The first entry below the target means that the one before it was the lowest above. In
		// 1600, 1200, 800 a target of 1000 stops at 800 and returns index 1. If best is still -1,
		// even the highest entry is too low and is the nearest to be had.
		return best == -1 ? i : best;
	}
	return best;
}

int find_index_ah(struct cpufreq_policy *policy, unsigned int target_freq)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	cpufreq_for_each_valid_entry(pos, table) {
		const int i = (int)(pos - table);
		if (pos->frequency == target_freq)
			return i;
		if (pos->frequency < target_freq) {
			best = i;
			continue;
		}
		// The mirror case: the entry before the first one above the target is the highest below
		// it, or the lowest entry of all if none came before.
		return best == -1 ? i : best;
	}
	return best;
}

int find_index_dh(struct cpufreq_policy *policy, unsigned int target_freq)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	cpufreq_for_each_valid_entry(pos, table) {
		// Set on each step so that a target below the whole table ends on the last entry, the
		// lowest in a falling table.
		best = (int)(pos - table);
		if (pos->frequency <= target_freq)
			return best;
	}
	return best;
}

int find_index_ac(struct cpufreq_policy *policy, unsigned int target_freq)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	cpufreq_for_each_valid_entry(pos, table) {
		const int i = (int)(pos - table);
		if (pos->frequency == target_freq)
			return i;
		if (pos->frequency < target_freq) {
			best = i;
			continue;
		}
		// Nothing lies below the target, so there is no second neighbour to weigh and table[best]
		// must not be read.
		if (best == -1)
			return i;
		/* A tie goes to the lower frequency. */
		if (pos->frequency - target_freq < target_freq - table[best].frequency)
			return i;
		return best;
	}
	return best;
}

int find_index_dc(struct cpufreq_policy *policy, unsigned int target_freq)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	int best = -1;

	// The two neighbours of the target are compared as in find_index_ac, but here best is the
	// upper one. With 1200 and 800 around a target of 1000, the strict comparison of 200 with 200
	// fails and 1200 is kept.
	cpufreq_for_each_valid_entry(pos, table) {
		const int i = (int)(pos - table);
		if (pos->frequency == target_freq)
			return i;
		if (pos->frequency > target_freq) {
			best = i;
			continue;
		}
		if (best == -1)
			return i;
		/* A tie goes to the higher frequency. */
		if (target_freq - pos->frequency < table[best].frequency - target_freq)
			return i;
		return best;
	}
	return best;
}

} // namespace

/* The sorted walk of the given direction, whatever the table's own classification. */
int cpufreq_table_find_sorted(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation,
			      bool ascending)
{
	// The walks do not look at the policy's limits, so the target is brought within them first:
	// with a max of 1200, a request for 2000 is searched as 1200.
	target_freq = clamp_t(unsigned int, target_freq, policy->min, policy->max);
	switch (relation) {
	case CPUFREQ_REL_LOW:
		return ascending ? find_index_al(policy, target_freq) : find_index_dl(policy, target_freq);
	case CPUFREQ_REL_HIGH:
		return ascending ? find_index_ah(policy, target_freq) : find_index_dh(policy, target_freq);
	case CPUFREQ_REL_CLOSEST:
		return ascending ? find_index_ac(policy, target_freq) : find_index_dc(policy, target_freq);
	default:
		WARN_ON(1);
		return 0;
	}
}

extern "C" int cpufreq_frequency_table_target(struct cpufreq_policy *policy, unsigned int target_freq,
					      unsigned int relation)
{
	// The walks stop at the first entry past the target, which is right only in a sorted table; an
	// unsorted one has to be scanned whole.
	if (unlikely(policy->freq_table_sorted == CPUFREQ_TABLE_UNSORTED))
		return cpufreq_table_index_unsorted(policy, target_freq, relation);
	return cpufreq_table_find_sorted(policy, target_freq, relation,
					 policy->freq_table_sorted == CPUFREQ_TABLE_SORTED_ASCENDING);
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_target);

// Exact matches only: -EINVAL if the frequency is not in the table, -ENOENT if there is no table.
extern "C" int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq)
{
	struct cpufreq_frequency_table *pos;

	if (unlikely(!policy->freq_table))
		return -ENOENT;
	cpufreq_for_each_valid_entry(pos, policy->freq_table)
		if (pos->frequency == freq)
			return (int)(pos - policy->freq_table);
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_get_index);

namespace {

ssize_t show_available_freqs(struct cpufreq_policy *policy, char *buf, bool show_boost)
{
	ssize_t count = 0;
	struct cpufreq_frequency_table *pos;

	if (!policy->freq_table)
		return -ENODEV;
	cpufreq_for_each_valid_entry(pos, policy->freq_table) {
		// The double negation reduces the flag bit to 0 or 1 for comparison with the bool. Each
		// valid entry thus shows up in exactly one of the two files.
		if (show_boost != !!(pos->flags & CPUFREQ_FREQ_IS_BOOST))
			continue;
		count += sprintf(&buf[count], "%d ", (int)pos->frequency);
	}
	count += sprintf(&buf[count], "\n");
	return count;
}

ssize_t scaling_available_frequencies_show(struct cpufreq_policy *policy, char *buf)
{
	return show_available_freqs(policy, buf, false);
}

ssize_t scaling_boost_frequencies_show(struct cpufreq_policy *policy, char *buf)
{
	return show_available_freqs(policy, buf, true);
}

// Compares neighbouring valid entries and gives up at the first change of direction. 800, 1200,
// 1600 sums to +2 and is ascending; 800, 1600, 1200 rises, then falls, and is unsorted. A table
// with a single valid entry leaves the sum at 0 and counts as descending.
int set_freq_table_sorted(struct cpufreq_policy *policy)
{
	struct cpufreq_frequency_table *pos, *table = policy->freq_table;
	struct cpufreq_frequency_table *prev = nullptr;
	int ascending = 0, direction = 0;

	// Set first so that the error return for duplicates leaves a defined value behind.
	policy->freq_table_sorted = CPUFREQ_TABLE_UNSORTED;
	cpufreq_for_each_valid_entry(pos, table) {
		if (!prev) {
			prev = pos;
			continue;
		}
		if (pos->frequency == prev->frequency) {
			pr_warn("freq_table: Duplicate freq-table entries: %u\n", pos->frequency);
			return -EINVAL;
		}
		const int step = pos->frequency > prev->frequency ? 1 : -1;
		/* A rise after a fall or a fall after a rise: unsorted. */
		if (direction && step != direction)
			goto unsorted;
		direction = step;
		ascending += step;
		prev = pos;
	}
	policy->freq_table_sorted =
		ascending > 0 ? CPUFREQ_TABLE_SORTED_ASCENDING : CPUFREQ_TABLE_SORTED_DESCENDING;
	pr_debug("freq_table: Freq table is sorted in %s order\n", ascending > 0 ? "ascending" : "descending");
	return 0;
unsorted:
	policy->freq_table_sorted = CPUFREQ_TABLE_UNSORTED;
	pr_debug("freq_table: Freq table is unsorted\n");
	return 0;
}

} // namespace

extern "C" int cpufreq_table_validate_and_show(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	const int ret = cpufreq_frequency_table_cpuinfo(policy, table);
	if (ret)
		return ret;
	// Attached only once the table has given valid limits, and before the sorting check, which
	// reads it from the policy.
	policy->freq_table = table;
	return set_freq_table_sorted(policy);
}
EXPORT_SYMBOL_GPL(cpufreq_table_validate_and_show);

struct freq_attr cpufreq_freq_attr_scaling_available_freqs = {
	.attr = { .name = "scaling_available_frequencies", .mode = 0444 },
	.show = scaling_available_frequencies_show,
	.store = nullptr,
};
EXPORT_SYMBOL_GPL(cpufreq_freq_attr_scaling_available_freqs);

struct freq_attr cpufreq_freq_attr_scaling_boost_freqs = {
	.attr = { .name = "scaling_boost_frequencies", .mode = 0444 },
	.show = scaling_boost_frequencies_show,
	.store = nullptr,
};
EXPORT_SYMBOL_GPL(cpufreq_freq_attr_scaling_boost_freqs);
