/*
 * STAND-IN for the page-attribute table code until it is built: the table is
 * never programmed, so it reports itself disabled and pat_init() leaves the
 * processor's power-on table alone. pat_disable() only records the request.
 */
#include <asm/pat.h>

static bool pat_disabled_by_request;

extern "C" bool pat_enabled(void)
{
	return false;
}

extern "C" void pat_disable(const char *reason)
{
	(void)reason;
	pat_disabled_by_request = true;
}

extern "C" void pat_init(void)
{
}
