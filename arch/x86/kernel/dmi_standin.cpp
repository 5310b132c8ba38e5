/*
 * STAND-IN for the firmware identity-table matcher until the table reader
 * exists (dmi_scan_machine is still a FIXME in setup_arch): no machine
 * identity is known, so no quirk table entry matches.
 */
#include <varno/dmi.h>

extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	return 0;
}
