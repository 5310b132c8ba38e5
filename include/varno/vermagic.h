/*
 * The version magic every module file records in its ".modinfo" and the
 * loader compares: the kernel release, then the build properties that change
 * what a module file must look like (note the trailing blank).
 */
#pragma once
#include <generated/version.h>

#define VERMAGIC_STRING VARNO_RELEASE " SMP preempt mod_unload modversions "
