/* Test module: needs ktmod_slow_value, exported by ktmod_slow. */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/errno.h>

// Calls the imported function once at load and checks its result.
extern "C" int ktmod_slow_value(void);

static int __init ktmod_slow_user_init(void)
{
	// Any value but 7 makes the load fail with -EINVAL.
	return ktmod_slow_value() == 7 ? 0 : -EINVAL;
}

static void ktmod_slow_user_exit(void) {}

module_init(ktmod_slow_user_init);
module_exit(ktmod_slow_user_exit);
MODULE_LICENSE("GPL");
