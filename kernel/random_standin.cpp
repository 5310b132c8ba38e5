/*
 * STAND-IN for the random-number service until the entropy pool lands: a
 * xorshift generator seeded from the time-stamp counter. Good enough to
 * spread choices (node_random); not fit for secrets.
 */
#include <varno/random.h>
#include <varno/spinlock.h>

static constinit u64 standin_state;
static constinit raw_spinlock_t standin_lock = __RAW_SPIN_LOCK_UNLOCKED(standin_lock);

extern "C" unsigned int get_random_int(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&standin_lock, flags);
	u64 x = standin_state;
	if (!x) {
		u32 lo, hi;
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
		x = ((u64)hi << 32 | lo) | 1;
	}
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	standin_state = x;
	raw_spin_unlock_irqrestore(&standin_lock, flags);
	return (unsigned int)(x >> 32);
}
