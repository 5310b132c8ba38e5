/*
 * STAND-IN for the system-sleep core until suspend to RAM exists: no
 * suspend runs, so no suspend or resume ever goes through platform firmware
 * and the flags stay clear. The sleep core sets them around each transition.
 */
#include <varno/suspend.h>
#include <varno/export.h>

constinit unsigned int pm_suspend_global_flags;
EXPORT_SYMBOL(pm_suspend_global_flags);
