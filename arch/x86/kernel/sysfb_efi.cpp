/*
 * Machines whose EFI firmware reports its frame buffer wrongly, named by
 * model in "video=efifb:<model>": their known base, line length and size
 * replace what the firmware said.
 */
#include <varno/fb.h>
#include <varno/string.h>
#include <varno/types.h>
#include <varno/export.h>
#include <asm/bootparam.h>

namespace {

struct efifb_dmi_info {
	const char *optname;
	unsigned long base;
	int stride;
	int width;
	int height;
};

/*
 * STAND-IN: the model table comes with the firmware tables (DMI) of EFI
 * machines, which this system does not read yet; until then no model is
 * known and every option passes through unchanged.
 */
constinit const struct efifb_dmi_info efifb_dmi_list[] = {
	{ nullptr, 0, 0, 0, 0 },
};

} // namespace

void efifb_setup_from_dmi(struct screen_info *si, const char *opt)
{
	for (const struct efifb_dmi_info &m : efifb_dmi_list) {
		if (!m.optname || !m.base || strcmp(opt, m.optname))
			continue;
		si->lfb_base = (u32)m.base;
		si->lfb_linelength = (u16)m.stride;
		si->lfb_width = (u16)m.width;
		si->lfb_height = (u16)m.height;
	}
}
EXPORT_SYMBOL(efifb_setup_from_dmi);
