/*
 * STAND-IN for the processor hotplug state machine: no processor comes or
 * goes yet, so the callbacks of a state are never called. Registration
 * succeeds so that start-up proceeds as it will with the real one.
 */
#include <varno/cpuhotplug.h>

extern "C" int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance)
{
	return 0;
}
