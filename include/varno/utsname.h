/*
 * The system's identification: what the stack dumps and the hung-task
 * report print as the kernel version.
 */
#pragma once
#include <generated/version.h>

/* STAND-IN: there is no uts name record yet; the build revision stands for the version. */
static inline const char *uts_version_standin(void)
{
	return VARNO_BUILD_REV;
}
