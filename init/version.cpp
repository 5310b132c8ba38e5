/*
 * The version banner printed first thing at start-up.
 */
#include <varno/types.h>
#include <generated/version.h>

extern "C" const char varno_banner[] =
	"Varno version " VARNO_RELEASE " (" VARNO_BUILD_REV ") (" VARNO_COMPILER ")\n";

/* /proc/version: system name, release and version of the reader's namespace fill it in. */
extern "C" const char varno_proc_banner[] =
	"%s version %s (" VARNO_BUILD_REV ") (" VARNO_COMPILER ") %s\n";
