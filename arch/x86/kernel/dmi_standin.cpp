/*
 * STAND-IN for the firmware identity-table matcher until the table reader
 * exists (dmi_scan_machine is still a FIXME in setup_arch): no machine
 * identity is read, so nothing matches -- unless a test installs a made-up
 * identity with dmi_standin_set_identity, which the same matching rules as
 * the reader's then apply to.
 */
#include <varno/dmi.h>
#include <varno/string.h>

namespace {

constinit const char *const *made_up_identity;

bool field_matches(const struct dmi_strmatch &m)
{
	const char *have = made_up_identity[m.slot];
	if (!have)
		return false;
	if (m.exact_match)
		return !strcmp(have, m.substr);
	return strstr(have, m.substr) != nullptr;
}

bool entry_matches(const struct dmi_system_id *d)
{
	for (const struct dmi_strmatch &m : d->matches) {
		if (m.slot == DMI_NONE)
			return true;
		if (m.slot >= DMI_STRING_MAX || !field_matches(m))
			return false;
	}
	return true;
}

} // namespace

extern "C" void dmi_standin_set_identity(const char *const *fields)
{
	made_up_identity = fields;
}

extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;

	if (!made_up_identity)
		return 0;
	for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++) {
		if (!entry_matches(d))
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
