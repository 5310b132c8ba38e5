/*
 * STAND-IN for kernel profiling until the profiling buffer is built: it is
 * never switched on, so the "profiling" file of /sys/kernel reads 0 and a
 * write sets nothing up. Weak, so that the real definitions replace these.
 */
#include <varno/compiler.h>
#include "ksysfs_internal.h"

extern "C" {
__weak int prof_on;

__weak int profile_setup(char *)
{
	return 1;
}

__weak int profile_init(void)
{
	return 0;
}

__weak int create_proc_profile(void)
{
	return 0;
}
}
