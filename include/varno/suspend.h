/*
 * System sleep: how the current suspend and resume reach the machine.
 */
#pragma once

/* Bits of pm_suspend_global_flags. */
#define PM_SUSPEND_FLAG_FW_SUSPEND 0x01 /* the suspend goes through platform firmware */
#define PM_SUSPEND_FLAG_FW_RESUME 0x02  /* the resume comes back through it */

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int pm_suspend_global_flags;
#ifdef __cplusplus
}
#endif
