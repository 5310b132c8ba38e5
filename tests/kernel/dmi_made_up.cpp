/*
 * The made-up machine of dmi_made_up.h: the boot scan's state is saved on
 * the first install and put back by dmi_made_up_restore; the made-up
 * table's strings come from the boot reserve behind what the boot scan
 * used, and that space is handed back on every install and restore.
 */
#include "../../drivers/firmware/dmi_scan_internal.h"
#include <asm/page.h>
#include "dmi_made_up_state.h"

namespace {

constinit u8 table[4096];
constinit DmiState boot_state;
constinit bool installed;

} // namespace

extern "C" void dmi_made_up_machine(const char *const *fields, const struct dmi_made_up_onboard *devs, int ndevs,
				    const u8 *extra, u32 extra_len, u16 extra_count)
{
	dmi_made_up_install(boot_state, installed, table, sizeof(table), __pa_symbol(table), fields, devs, ndevs, extra,
			    extra_len, extra_count);
}

extern "C" void dmi_made_up_restore(void)
{
	if (!installed)
		return;
	boot_state.restore();
	installed = false;
}
