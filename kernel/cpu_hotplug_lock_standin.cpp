/*
 * STAND-IN for the read side of the processor hotplug lock until hotplug
 * exists: processors never come or go, so there is nothing to hold off.
 */
#include <varno/cpu.h>

extern "C" void get_online_cpus(void)
{
}

extern "C" void put_online_cpus(void)
{
}
