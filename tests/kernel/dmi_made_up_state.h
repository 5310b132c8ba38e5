/*
 * Saving and replacing the DMI scan's state for a made-up table (shared by
 * the in-kernel and host helpers; include after dmi_scan_internal.h).
 */
#pragma once
#include "dmi_made_up.h"
#include "dmi_table_build.h"

/* Everything the scan and its decoder write. */
struct DmiState {
	u64 base;
	u32 len;
	u16 num;
	u32 ver;
	int available;
	int initialized;
	const char *ident[DMI_STRING_MAX];
	struct list_head *first, *last;
	struct dmi_memdev_info *memdev;
	int memdev_nr;
	char ids[sizeof(dmi_ids_string)];
	u32 reserve_used;

	void save()
	{
		base = dmi_base;
		len = dmi_len;
		num = dmi_num;
		ver = dmi_ver;
		available = dmi_available;
		initialized = dmi_initialized;
		for (int i = 0; i < DMI_STRING_MAX; i++)
			ident[i] = dmi_ident[i];
		first = dmi_devices.next;
		last = dmi_devices.prev;
		memdev = dmi_memdev;
		memdev_nr = dmi_memdev_nr;
		for (unsigned i = 0; i < sizeof(ids); i++)
			ids[i] = dmi_ids_string[i];
		reserve_used = dmi_alloc_used;
	}

	/* Hands back the reserve a made-up table used. */
	void restore_reserve() const { dmi_alloc_used = reserve_used; }

	void restore() const
	{
		dmi_base = base;
		dmi_len = len;
		dmi_num = num;
		dmi_ver = ver;
		dmi_available = available;
		dmi_initialized = initialized;
		for (int i = 0; i < DMI_STRING_MAX; i++)
			dmi_ident[i] = ident[i];
		/* The boot scan's records still point at the list head: relink the head to them. */
		if (first == last && first == &dmi_devices) {
			dmi_devices.next = dmi_devices.prev = &dmi_devices;
		} else {
			dmi_devices.next = first;
			dmi_devices.prev = last;
		}
		dmi_memdev = memdev;
		dmi_memdev_nr = memdev_nr;
		for (unsigned i = 0; i < sizeof(ids); i++)
			dmi_ids_string[i] = ids[i];
		restore_reserve();
	}
};

/* No table at all: what a machine without SMBIOS leaves. */
inline void dmi_clear_state()
{
	dmi_base = 0;
	dmi_len = 0;
	dmi_num = 0;
	dmi_ver = 0;
	dmi_available = 0;
	dmi_initialized = 1;
	for (int i = 0; i < DMI_STRING_MAX; i++)
		dmi_ident[i] = nullptr;
	dmi_devices.next = dmi_devices.prev = &dmi_devices;
	dmi_memdev = nullptr;
	dmi_memdev_nr = 0;
	dmi_ids_string[0] = '\0';
}

/*
 * Decodes a table of len bytes and count structures at buf (physical
 * address pa), as the boot scan does. A string number 0 decodes to an
 * empty string that exists, as on firmware; the fields the made-up
 * identity leaves null are made absent afterwards.
 */
inline void dmi_install_table(u8 *buf, u32 len, u16 count, u64 pa, const char *const *fields)
{
	dmi_base = pa;
	dmi_len = len;
	dmi_num = count;
	dmi_ver = 0x020800;
	dmi_decode_table(buf, dmi_decode, nullptr);
	for (int i = 0; i < DMI_STRING_MAX; i++)
		if (!fields[i])
			dmi_ident[i] = nullptr;
	dmi_available = 1;
	dmi_format_ids(dmi_ids_string, sizeof(dmi_ids_string));
}

/* The made-up machine of dmi_made_up.h in table (cap bytes at physical address pa), saving first what it replaces. */
inline void dmi_made_up_install(DmiState &saved, bool &installed, u8 *table, u32 cap, u64 pa,
				const char *const *fields, const struct dmi_made_up_onboard *devs, int ndevs,
				const u8 *extra, u32 extra_len, u16 extra_count)
{
	if (!installed)
		saved.save();
	else
		saved.restore_reserve();
	installed = true;
	dmi_clear_state();
	if (!fields)
		return;

	DmiTableBuilder b(table, cap);
	dmi_build_identity(b, fields);
	for (int i = 0; i < ndevs; i++)
		dmi_build_onboard(b, devs[i].name, devs[i].type, devs[i].enabled, devs[i].instance, devs[i].segment,
				  devs[i].bus, devs[i].devfn);
	for (u32 i = 0; i < extra_len; i++)
		b.put(extra[i]);
	b.count = static_cast<u16>(b.count + extra_count);
	b.add(127, nullptr, 4);
	dmi_install_table(table, b.len, b.count, pa, fields);
}
