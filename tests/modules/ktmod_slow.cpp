/*
 * Test module: its initialisation says it has started and then waits until
 * the suite opens the gate (both completions are exported, so the suite
 * finds them while the module is still coming).
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/completion.h>

extern "C" {
struct ktmod_slow_gate {
	struct completion entered;
	struct completion open;
};
struct ktmod_slow_gate ktmod_slow_gate = {
	COMPLETION_INITIALIZER(ktmod_slow_gate.entered),
	COMPLETION_INITIALIZER(ktmod_slow_gate.open),
};
int ktmod_slow_value(void);
}

int ktmod_slow_value(void)
{
	return 7;
}
EXPORT_SYMBOL(ktmod_slow_gate);
EXPORT_SYMBOL(ktmod_slow_value);

static int __init ktmod_slow_init(void)
{
	complete(&ktmod_slow_gate.entered);
	wait_for_completion(&ktmod_slow_gate.open);
	return 0;
}

static void ktmod_slow_exit(void) {}

module_init(ktmod_slow_init);
module_exit(ktmod_slow_exit);
MODULE_LICENSE("GPL");
