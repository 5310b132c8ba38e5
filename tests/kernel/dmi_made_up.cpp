/*
 * The made-up machine of dmi_made_up.h: the boot scan's state is saved on
 * the first install and put back by dmi_made_up_restore; the made-up
 * table's strings come from the boot reserve behind what the boot scan
 * used, and that space is handed back on every install and restore.
 */
#include "dmi_made_up.h"
#include "dmi_table_build.h"
#include "../../drivers/firmware/dmi_scan_internal.h"
#include <varno/string.h>
#include <asm/page.h>

#include "dmi_made_up_state.h"

namespace {

constinit u8 table[4096];
constinit DmiState boot_state;
constinit bool installed;

} // namespace

extern "C" void dmi_made_up_machine(const char *const *fields, const struct dmi_made_up_onboard *devs, int ndevs)
{
	if (!installed)
		boot_state.save();
	else
		boot_state.restore_reserve();
	installed = true;
	dmi_clear_state();
	if (!fields)
		return;

	DmiTableBuilder b(table, sizeof(table));
	dmi_build_identity(b, fields);
	for (int i = 0; i < ndevs; i++)
		dmi_build_onboard(b, devs[i].name, devs[i].type, devs[i].enabled, devs[i].instance, devs[i].segment,
				  devs[i].bus, devs[i].devfn);
	b.add(127, nullptr, 4);
	dmi_install_table(table, b.len, b.count, __pa_symbol(table), fields);
}

extern "C" void dmi_made_up_restore(void)
{
	if (!installed)
		return;
	boot_state.restore();
	installed = false;
}
