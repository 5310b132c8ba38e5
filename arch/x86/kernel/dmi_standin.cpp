/*
 * STAND-IN for the firmware identity-table matcher until the table reader
 * exists (dmi_scan_machine is still a FIXME in setup_arch): no machine
 * identity is read, so nothing matches and no date is known -- unless a
 * test installs a made-up identity with dmi_standin_set_identity, which the
 * same matching and date rules as the reader's then apply to.
 */
#include <varno/dmi.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>

namespace {

constinit const char *const *made_up_identity;
constinit struct list_head *made_up_devices;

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

extern "C" void dmi_standin_set_devices(struct list_head *devices)
{
	made_up_devices = devices;
}

extern "C" const char *dmi_get_system_info(int field)
{
	if (!made_up_identity || field <= DMI_NONE || field >= DMI_STRING_MAX)
		return nullptr;
	return made_up_identity[field];
}

extern "C" const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from)
{
	if (!made_up_devices)
		return nullptr;
	const struct list_head *head = made_up_devices;
	const struct list_head *d = from ? from->list.next : head->next;
	for (; d != head; d = d->next) {
		const struct dmi_device *dev = container_of(const_cast<struct list_head *>(d), struct dmi_device, list);
		if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name)))
			return dev;
	}
	return nullptr;
}

namespace {

/* A decimal number at s; *end is where it stops (s when no digit was read). */
unsigned long date_number(const char *s, const char **end)
{
	char *stop;
	unsigned long v = simple_strtoul(s, &stop, 10);
	*end = stop;
	return v;
}

} // namespace

extern "C" bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
	int year = 0, month = 0, day = 0;
	const char *s = made_up_identity && field > DMI_NONE && field < DMI_STRING_MAX ? made_up_identity[field] : nullptr;
	bool exists = s != nullptr;
	const char *y = exists ? strrchr(s, '/') : nullptr;
	if (y) {
		const char *e;
		y++;
		unsigned long v = date_number(y, &e);
		if (e != y && v < 100) {
			v += 1900;
			if (v < 1996)
				v += 100;
		}
		year = v > 9999 ? 0 : static_cast<int>(v);

		unsigned long m = date_number(s, &e);
		if (e != s && *e == '/' && m >= 1 && m <= 12) {
			month = static_cast<int>(m);
			const char *d = e + 1;
			unsigned long dd = date_number(d, &e);
			if (d != y && e != d && *e == '/' && dd <= 31)
				day = static_cast<int>(dd);
		}
	}
	if (yearp)
		*yearp = year;
	if (monthp)
		*monthp = month;
	if (dayp)
		*dayp = day;
	return exists;
}
