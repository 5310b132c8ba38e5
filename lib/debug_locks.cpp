/*
 * Lock debugging trust. The first serious failure switches lock checking
 * off for good, and makes the console verbose so the failure itself is seen.
 */
#include <varno/debug_locks.h>
#include <varno/printk.h>
#include <varno/atomic.h>

extern "C" {
int debug_locks = 1;
int debug_locks_silent;
}

int debug_locks_off(void)
{
	if (AtomicRef(debug_locks).exchange(0, MemoryOrder::SeqCst) && !debug_locks_silent) {
		console_verbose();
		return 1;
	}
	return 0;
}
