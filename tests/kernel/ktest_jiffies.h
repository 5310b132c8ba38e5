/*
 * jiffies and the moment they took their current value, read as one. A
 * host that holds the emulated tick back leaves jiffies behind the clock
 * until the tick catches up several at once; a sleep counted in jiffies is
 * then judged from when its first jiffy began, not from when it was asked.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_JIFFIES_H
#define VARNO_TESTS_KERNEL_KTEST_JIFFIES_H

#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/seqlock.h>
#include "../../kernel/time/tick-internal.h"

namespace ktest_jiffies {

struct Stamp {
	unsigned long jiffies;
	u64 began_ns; /* the timekeeper's time when jiffies took that value */
};

inline Stamp read_stamp(void)
{
	Stamp s;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		s.jiffies = jiffies;
		s.began_ns = (u64)ktime_to_ns(tick_next_period - tick_period);
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return s;
}

} // namespace ktest_jiffies

#endif
