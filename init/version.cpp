/*
 * The version banner printed first thing at start-up.
 */
#include <varno/types.h>
#include <generated/version.h>

extern "C" const char varno_banner[] =
	"Varno version " VARNO_RELEASE " (" VARNO_BUILD_REV ") (" VARNO_COMPILER ")\n";
