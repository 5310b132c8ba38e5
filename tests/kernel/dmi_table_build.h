/*
 * Builds a small SMBIOS structure table in memory, for tests that feed the
 * real DMI decoder a machine of their own (in-kernel suites and host tests).
 * Header-only and free of library calls, so both build it alike.
 */
#pragma once
#include <varno/dmi.h>

struct DmiTableBuilder {
	u8 *buf;
	u32 cap;
	u32 len = 0;
	u16 count = 0;
	u16 next_handle = 0;
	bool overflow = false;

	DmiTableBuilder(u8 *b, u32 c) : buf(b), cap(c) {}

	void put(u8 v)
	{
		if (len < cap)
			buf[len++] = v;
		else
			overflow = true;
	}

	/*
	 * One structure: its formatted area (length bytes, the header's four
	 * included; the header is filled in here) and its strings (nstrings, each
	 * numbered from 1 in order).
	 */
	void add(u8 type, const u8 *formatted, u8 length, const char *const *strings = nullptr, int nstrings = 0)
	{
		u16 handle = next_handle++;
		for (u8 i = 0; i < length; i++) {
			u8 v = formatted ? formatted[i] : 0;
			if (i == 0)
				v = type;
			else if (i == 1)
				v = length;
			else if (i == 2)
				v = static_cast<u8>(handle);
			else if (i == 3)
				v = static_cast<u8>(handle >> 8);
			put(v);
		}
		bool any = false;
		for (int s = 0; s < nstrings; s++) {
			for (const char *p = strings[s]; *p; p++)
				put(static_cast<u8>(*p));
			put(0);
			any = true;
		}
		if (!any)
			put(0);
		put(0);
		count++;
	}
};

/* String numbers for a structure: each present field's value gets the next number. */
struct DmiStrings {
	const char *list[8];
	int n = 0;

	u8 number(const char *value)
	{
		if (!value || n == 8)
			return 0;
		list[n++] = value;
		return static_cast<u8>(n);
	}
};

/*
 * The identity structures (BIOS, system, board, chassis) carrying fields
 * (DMI_STRING_MAX strings indexed by dmi_field, null for absent). The
 * chassis type is given as its decimal number; the UUID field is not
 * built (its 16 bytes stay zero, which the decoder leaves unset).
 */
inline void dmi_build_identity(DmiTableBuilder &b, const char *const *f)
{
	{
		DmiStrings s;
		u8 d[0x12] = {};
		d[4] = s.number(f[DMI_BIOS_VENDOR]);
		d[5] = s.number(f[DMI_BIOS_VERSION]);
		d[8] = s.number(f[DMI_BIOS_DATE]);
		b.add(0, d, sizeof(d), s.list, s.n);
	}
	{
		DmiStrings s;
		u8 d[27] = {};
		d[4] = s.number(f[DMI_SYS_VENDOR]);
		d[5] = s.number(f[DMI_PRODUCT_NAME]);
		d[6] = s.number(f[DMI_PRODUCT_VERSION]);
		d[7] = s.number(f[DMI_PRODUCT_SERIAL]);
		d[26] = s.number(f[DMI_PRODUCT_FAMILY]);
		b.add(1, d, sizeof(d), s.list, s.n);
	}
	{
		DmiStrings s;
		u8 d[9] = {};
		d[4] = s.number(f[DMI_BOARD_VENDOR]);
		d[5] = s.number(f[DMI_BOARD_NAME]);
		d[6] = s.number(f[DMI_BOARD_VERSION]);
		d[7] = s.number(f[DMI_BOARD_SERIAL]);
		d[8] = s.number(f[DMI_BOARD_ASSET_TAG]);
		b.add(2, d, sizeof(d), s.list, s.n);
	}
	{
		DmiStrings s;
		u8 d[9] = {};
		d[4] = s.number(f[DMI_CHASSIS_VENDOR]);
		if (const char *t = f[DMI_CHASSIS_TYPE]) {
			unsigned v = 0;
			for (; *t >= '0' && *t <= '9'; t++)
				v = v * 10 + static_cast<unsigned>(*t - '0');
			d[5] = static_cast<u8>(v);
		}
		d[6] = s.number(f[DMI_CHASSIS_VERSION]);
		d[7] = s.number(f[DMI_CHASSIS_SERIAL]);
		d[8] = s.number(f[DMI_CHASSIS_ASSET_TAG]);
		b.add(3, d, sizeof(d), s.list, s.n);
	}
}

/* An on-board device (type 41) with its PCI address; enabled sets bit 7 of the type byte. */
inline void dmi_build_onboard(DmiTableBuilder &b, const char *name, u8 type, bool enabled, u8 instance, u16 segment,
			      u8 bus, u8 devfn)
{
	u8 d[11] = {};
	d[4] = 1;
	d[5] = static_cast<u8>(type | (enabled ? 0x80 : 0));
	d[6] = instance;
	d[7] = static_cast<u8>(segment);
	d[8] = static_cast<u8>(segment >> 8);
	d[9] = bus;
	d[10] = devfn;
	b.add(41, d, sizeof(d), &name, 1);
}
