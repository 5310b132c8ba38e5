/*
 * The SMBIOS/DMI table scan and its queries.
 *
 * Very early in set-up (before any general allocator) the scan finds the
 * firmware's entry point in the BIOS area, checks it, walks the structure
 * table and copies out what the rest of the system asks about later: the
 * identity strings, the on-board and slot devices, OEM strings, IPMI
 * records and the memory devices' locators. Everything is copied into a
 * boot reserve in the image's break area, so nothing points into the
 * firmware table afterwards; the data is frozen once set-up is done and the
 * queries below read it without locks.
 *
 * The table is firmware input: every structure is checked to lie wholly
 * inside the table (its strings included) before it is decoded, and fields
 * beyond a structure's formatted length are not read.
 */
#include "dmi_scan_internal.h"
#include <varno/bug.h>
#include <varno/early_ioremap.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memremap.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/setup.h>

extern "C" {
constinit u64 dmi_base;
constinit u32 dmi_len;
constinit u16 dmi_num;
constinit u32 dmi_ver;
constinit int dmi_available;
constinit int dmi_initialized;
constinit u8 smbios_entry_point[32];
constinit int smbios_entry_point_size;
constinit const char *dmi_ident[DMI_STRING_MAX];
constinit LIST_HEAD(dmi_devices);
constinit struct dmi_memdev_info *dmi_memdev;
constinit int dmi_memdev_nr;
constinit char dmi_ids_string[128];
constinit char *dmi_alloc_area;
constinit u32 dmi_alloc_used;
}

namespace {

/* Eight blanks: firmware's way of saying "no value"; returned as such, never copied. */
constexpr const char dmi_empty_string[] = "        ";

/*
 * Zero-filled memory from the boot reserve, or null when it is used up.
 * Pieces are pointer-aligned: device records holding list links and
 * pointers are carved from it.
 */
void *dmi_alloc(size_t len)
{
	constexpr size_t align = alignof(void *);
	if (!dmi_alloc_area)
		return nullptr;
	size_t start = (dmi_alloc_used + align - 1) & ~(align - 1);
	if (start > DMI_ALLOC_SIZE || len > DMI_ALLOC_SIZE - start)
		return nullptr;
	dmi_alloc_used = static_cast<u32>(start + len);
	void *p = dmi_alloc_area + start;
	memset(p, 0, len);
	return p;
}

const u8 *formatted(const struct dmi_header *dm)
{
	return reinterpret_cast<const u8 *>(dm);
}

/* Whether the formatted area holds width bytes at offset (fields past it are not read). */
bool has_field(const struct dmi_header *dm, unsigned int offset, unsigned int width = 1)
{
	return offset + width <= dm->length;
}

u16 get_u16(const u8 *p)
{
	return static_cast<u16>(p[0] | p[1] << 8);
}

u32 get_u32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}

u64 get_u64(const u8 *p)
{
	return get_u32(p) | static_cast<u64>(get_u32(p + 4)) << 32;
}

/* A string that begins with eight blanks (shorter strings stop at their zero). */
bool is_blank_marker(const char *bp)
{
	for (int i = 0; i < 8; i++)
		if (bp[i] != ' ')
			return false;
	return true;
}

const char *dmi_string(const struct dmi_header *dm, u8 s)
{
	const char *bp = dmi_string_nosave(dm, s);
	if (bp == dmi_empty_string)
		return dmi_empty_string;
	size_t len = strlen(bp) + 1;
	char *str = static_cast<char *>(dmi_alloc(len));
	if (str)
		memcpy(str, bp, len);
	return str;
}

void dmi_save_ident(const struct dmi_header *dm, int slot, unsigned int offset)
{
	if (dmi_ident[slot] || !has_field(dm, offset))
		return;
	dmi_ident[slot] = dmi_string(dm, formatted(dm)[offset]);
}

void dmi_save_uuid(const struct dmi_header *dm, int slot, unsigned int offset)
{
	if (dmi_ident[slot] || !has_field(dm, offset, 16))
		return;
	const u8 *d = formatted(dm) + offset;
	bool all_zero = true, all_ones = true;
	for (int i = 0; i < 16; i++) {
		all_zero &= d[i] == 0x00;
		all_ones &= d[i] == 0xFF;
	}
	if (all_zero || all_ones)
		return;
	char *s = static_cast<char *>(dmi_alloc(37));
	if (!s)
		return;
	/* From 2.6 on the first three fields are little-endian. */
	static constexpr u8 le_order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	bool le = dmi_ver >= 0x020600;
	char *p = s;
	for (int i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			*p++ = '-';
		u8 b = d[le ? le_order[i] : i];
		*p++ = "0123456789ABCDEF"[b >> 4];
		*p++ = "0123456789ABCDEF"[b & 15];
	}
	*p = '\0';
	dmi_ident[slot] = s;
}

void dmi_save_type(const struct dmi_header *dm, int slot, unsigned int offset)
{
	if (dmi_ident[slot] || !has_field(dm, offset))
		return;
	char *s = static_cast<char *>(dmi_alloc(4));
	if (!s)
		return;
	snprintf(s, 4, "%u", formatted(dm)[offset] & 0x7F);
	dmi_ident[slot] = s;
}

/* A record with its name copied right behind it. */
void *alloc_with_name(size_t size, const char *name, char **name_copy)
{
	size_t len = strlen(name) + 1;
	u8 *p = static_cast<u8 *>(dmi_alloc(size + len));
	if (!p)
		return nullptr;
	*name_copy = reinterpret_cast<char *>(p + size);
	memcpy(*name_copy, name, len);
	return p;
}

void dmi_save_one_device(int type, const char *name)
{
	/* No duplicates. */
	if (dmi_find_device(type, name, nullptr))
		return;
	char *copy;
	auto *dev = static_cast<struct dmi_device *>(alloc_with_name(sizeof(struct dmi_device), name, &copy));
	if (!dev)
		return;
	dev->type = type;
	dev->name = copy;
	dev->device_data = nullptr;
	list_add(&dev->list, &dmi_devices);
}

void dmi_save_devices(const struct dmi_header *dm)
{
	if (dm->length < 4)
		return;
	int count = (dm->length - 4) / 2;
	for (int i = 0; i < count; i++) {
		const u8 *d = formatted(dm) + 4 + 2 * i;
		/* Skip disabled devices. */
		if (!(d[0] & 0x80))
			continue;
		dmi_save_one_device(d[0] & 0x7F, dmi_string_nosave(dm, d[1]));
	}
}

void dmi_save_oem_strings_devices(const struct dmi_header *dm)
{
	if (!has_field(dm, 4))
		return;
	int count = formatted(dm)[4];
	for (int i = 1; i <= count; i++) {
		const char *devname = dmi_string(dm, static_cast<u8>(i));
		if (devname == dmi_empty_string)
			continue;
		auto *dev = static_cast<struct dmi_device *>(dmi_alloc(sizeof(struct dmi_device)));
		if (!devname || !dev)
			break;
		dev->type = DMI_DEV_TYPE_OEM_STRING;
		dev->name = devname;
		dev->device_data = nullptr;
		list_add(&dev->list, &dmi_devices);
	}
}

void dmi_save_ipmi_device(const struct dmi_header *dm)
{
	void *data = dmi_alloc(dm->length);
	if (!data)
		return;
	memcpy(data, dm, dm->length);
	auto *dev = static_cast<struct dmi_device *>(dmi_alloc(sizeof(struct dmi_device)));
	if (!dev)
		return;
	dev->type = DMI_DEV_TYPE_IPMI;
	dev->name = "IPMI controller";
	dev->device_data = data;
	list_add_tail(&dev->list, &dmi_devices);
}

void dmi_save_dev_pciaddr(int instance, int segment, int bus, int devfn, const char *name, int type)
{
	char *copy;
	auto *dev = static_cast<struct dmi_dev_onboard *>(alloc_with_name(sizeof(struct dmi_dev_onboard), name, &copy));
	if (!dev)
		return;
	dev->instance = instance;
	dev->segment = segment;
	dev->bus = bus;
	dev->devfn = devfn;
	dev->dev.type = type;
	dev->dev.name = copy;
	dev->dev.device_data = dev;
	list_add(&dev->dev.list, &dmi_devices);
}

void dmi_save_extended_devices(const struct dmi_header *dm)
{
	if (!has_field(dm, 10))
		return;
	const u8 *d = formatted(dm);
	/* Skip disabled devices. */
	if (!(d[5] & 0x80))
		return;
	const char *name = dmi_string_nosave(dm, d[4]);
	dmi_save_dev_pciaddr(d[6], get_u16(d + 7), d[9], d[10], name, DMI_DEV_TYPE_DEV_ONBOARD);
	dmi_save_one_device(d[5] & 0x7F, name);
}

void dmi_save_system_slot(const struct dmi_header *dm)
{
	if (dm->length < 17)
		return;
	const u8 *d = formatted(dm);
	int segment = get_u16(d + 13), bus = d[15], devfn = d[16];
	/* Slots without a PCI address. */
	if (segment == 0xFFFF && bus == 0xFF && devfn == 0xFF)
		return;
	dmi_save_dev_pciaddr(get_u16(d + 9), segment, bus, devfn, dmi_string_nosave(dm, d[4]), DMI_DEV_TYPE_DEV_SLOT);
}

/* Bytes that go into the description as they are; others are written as \xNN. */
bool description_printable(u8 c)
{
	return (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

int print_filtered(char *buf, size_t len, const char *info)
{
	int c = 0;
	if (!info)
		return c;
	for (const u8 *p = reinterpret_cast<const u8 *>(info); *p; p++) {
		if (description_printable(*p))
			c += scnprintf(buf + c, len - c, "%c", *p);
		else
			c += scnprintf(buf + c, len - c, "\\x%02x", *p);
	}
	return c;
}

/* Maps the table early and walks it with decode; -1 when it cannot be mapped. */
int __init dmi_walk_early(void (*decode)(const struct dmi_header *, void *))
{
	u32 mapped = dmi_len;
	u8 *buf = static_cast<u8 *>(early_memremap(dmi_base, mapped));
	if (!buf)
		return -1;
	dmi_decode_table(buf, decode, nullptr);
	add_device_randomness(buf, dmi_len);
	early_memunmap(buf, mapped);
	return 0;
}

int __init dmi_checksum(const u8 *buf, u8 len)
{
	u8 sum = 0;
	for (int a = 0; a < len; a++)
		sum = static_cast<u8>(sum + buf[a]);
	return sum == 0;
}

void __init announce_and_describe(void)
{
	dmi_format_ids(dmi_ids_string, sizeof(dmi_ids_string));
	pr_debug("DMI: %s\n", dmi_ids_string);
}

int __init dmi_present(const u8 *buf)
{
	u32 smbios_ver;

	if (!memcmp(buf, "_SM_", 4) && buf[5] < 32 && dmi_checksum(buf, buf[5])) {
		smbios_ver = (static_cast<u32>(buf[6]) << 8) | buf[7];
		smbios_entry_point_size = buf[5];
		memcpy(smbios_entry_point, buf, smbios_entry_point_size);
		/* Some firmware reports versions that never existed. */
		switch (smbios_ver) {
		case 0x021F:
		case 0x0221:
			pr_debug("SMBIOS version fixup (2.%d->2.%d)\n", smbios_ver & 0xFF, 3);
			smbios_ver = 0x0203;
			break;
		case 0x0233:
			pr_debug("SMBIOS version fixup (2.%d->2.%d)\n", 51, 6);
			smbios_ver = 0x0206;
			break;
		}
	} else {
		smbios_ver = 0;
	}

	buf += 16;
	if (memcmp(buf, "_DMI_", 5) || !dmi_checksum(buf, 15))
		return 1;

	if (smbios_ver)
		dmi_ver = smbios_ver;
	else
		dmi_ver = (buf[14] & 0xF0) << 4 | (buf[14] & 0x0F);
	dmi_ver <<= 8;
	dmi_num = get_u16(buf + 12);
	dmi_len = get_u16(buf + 6);
	dmi_base = get_u32(buf + 8);

	if (dmi_walk_early(dmi_decode))
		return 1;
	if (smbios_ver) {
		pr_info("SMBIOS %d.%d present.\n", dmi_ver >> 16, (dmi_ver >> 8) & 0xFF);
	} else {
		smbios_entry_point_size = 15;
		memcpy(smbios_entry_point, buf, 15);
		pr_info("Legacy DMI %d.%d present.\n", dmi_ver >> 16, (dmi_ver >> 8) & 0xFF);
	}
	announce_and_describe();
	return 0;
}

int __init dmi_smbios3_present(const u8 *buf)
{
	if (memcmp(buf, "_SM3_", 5) || buf[6] >= 32 || !dmi_checksum(buf, buf[6]))
		return 1;
	dmi_ver = static_cast<u32>(buf[7]) << 16 | static_cast<u32>(buf[8]) << 8 | buf[9];
	dmi_num = 0; /* no structure count: the table ends at type 127 */
	dmi_len = get_u32(buf + 12);
	dmi_base = get_u64(buf + 16);
	smbios_entry_point_size = buf[6];
	memcpy(smbios_entry_point, buf, smbios_entry_point_size);

	if (dmi_walk_early(dmi_decode))
		return 1;
	pr_info("SMBIOS %d.%d.%d present.\n", dmi_ver >> 16, (dmi_ver >> 8) & 0xFF, dmi_ver & 0xFF);
	announce_and_describe();
	return 0;
}

} // namespace

extern "C" const char *dmi_string_nosave(const struct dmi_header *dm, u8 s)
{
	if (!s)
		return "";
	/* The strings follow the formatted area; the walk checked their double zero is inside the table. */
	const char *bp = reinterpret_cast<const char *>(dm) + dm->length;
	while (--s > 0 && *bp)
		bp += strlen(bp) + 1;
	if (!*bp)
		return "";
	if (is_blank_marker(bp))
		return dmi_empty_string;
	return bp;
}

extern "C" void dmi_decode_table(u8 *buf, void (*decode)(const struct dmi_header *, void *), void *private_data)
{
	u8 *data = buf;
	u32 len = dmi_len;
	int i = 0;

	/* Stop at the end of the table or, with a count, after the counted structures. */
	while ((!dmi_num || i < dmi_num) && static_cast<u64>(data - buf) + sizeof(struct dmi_header) <= len) {
		const auto *dm = reinterpret_cast<const struct dmi_header *>(data);
		/*
		 * Step over the formatted area and the strings, up to the double zero.
		 * (A length below the header's own makes the search start inside the
		 * header; the decoders read no field beyond a structure's length.)
		 */
		data += dm->length;
		while (static_cast<u64>(data - buf) + 1 < len && (data[0] || data[1]))
			data++;
		if (static_cast<u64>(data - buf) + 1 < len)
			decode(dm, private_data);
		data += 2;
		i++;
		/* SMBIOS 3 has no count: the end-of-table structure ends it. */
		if (!dmi_num && dm->type == 127)
			break;
	}
	u64 walked = static_cast<u64>(data - buf);
	if (len > walked)
		dmi_len = static_cast<u32>(walked);
}

extern "C" void dmi_decode(const struct dmi_header *dm, void *)
{
	switch (dm->type) {
	case 0: /* BIOS information */
		dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
		dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
		dmi_save_ident(dm, DMI_BIOS_DATE, 8);
		break;
	case 1: /* System information */
		dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
		dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
		dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
		dmi_save_ident(dm, DMI_PRODUCT_SERIAL, 7);
		dmi_save_uuid(dm, DMI_PRODUCT_UUID, 8);
		dmi_save_ident(dm, DMI_PRODUCT_FAMILY, 26);
		break;
	case 2: /* Base board information */
		dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
		dmi_save_ident(dm, DMI_BOARD_NAME, 5);
		dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
		dmi_save_ident(dm, DMI_BOARD_SERIAL, 7);
		dmi_save_ident(dm, DMI_BOARD_ASSET_TAG, 8);
		break;
	case 3: /* Chassis information */
		dmi_save_ident(dm, DMI_CHASSIS_VENDOR, 4);
		dmi_save_type(dm, DMI_CHASSIS_TYPE, 5);
		dmi_save_ident(dm, DMI_CHASSIS_VERSION, 6);
		dmi_save_ident(dm, DMI_CHASSIS_SERIAL, 7);
		dmi_save_ident(dm, DMI_CHASSIS_ASSET_TAG, 8);
		break;
	case 9: /* System slots */
		dmi_save_system_slot(dm);
		break;
	case 10: /* On-board devices */
		dmi_save_devices(dm);
		break;
	case 11: /* OEM strings */
		dmi_save_oem_strings_devices(dm);
		break;
	case 38: /* IPMI device information */
		dmi_save_ipmi_device(dm);
		break;
	case 41: /* On-board devices, extended */
		dmi_save_extended_devices(dm);
		break;
	}
}

extern "C" void dmi_format_ids(char *buf, size_t len)
{
	int c = 0;
	c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_SYS_VENDOR));
	c += scnprintf(buf + c, len - c, " ");
	c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_PRODUCT_NAME));
	const char *board = dmi_get_system_info(DMI_BOARD_NAME);
	if (board) {
		c += scnprintf(buf + c, len - c, "/");
		c += print_filtered(buf + c, len - c, board);
	}
	c += scnprintf(buf + c, len - c, ", BIOS ");
	c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_BIOS_VERSION));
	c += scnprintf(buf + c, len - c, " ");
	print_filtered(buf + c, len - c, dmi_get_system_info(DMI_BIOS_DATE));
}

extern "C" void count_mem_devices(const struct dmi_header *dm, void *)
{
	if (dm->type == 17)
		dmi_memdev_nr++;
}

extern "C" void save_mem_devices(const struct dmi_header *dm, void *v)
{
	auto *nr = static_cast<int *>(v);
	if (dm->type != 17)
		return;
	if (*nr >= dmi_memdev_nr) {
		pr_warn("[Firmware Bug]: Too many DIMM entries in SMBIOS table\n");
		return;
	}
	struct dmi_memdev_info &m = dmi_memdev[*nr];
	m.handle = dm->handle;
	m.device = has_field(dm, 16) ? dmi_string(dm, formatted(dm)[16]) : nullptr;
	m.bank = has_field(dm, 17) ? dmi_string(dm, formatted(dm)[17]) : nullptr;
	++*nr;
}

namespace {

/* The second walk of the memory devices, with the store index as its private data. */
void __init save_mem_devices_early(void)
{
	int nr = 0;
	u32 mapped = dmi_len;
	u8 *buf = static_cast<u8 *>(early_memremap(dmi_base, mapped));
	if (!buf)
		return;
	dmi_decode_table(buf, save_mem_devices, &nr);
	early_memunmap(buf, mapped);
}

} // namespace

extern "C" void __init dmi_memdev_walk(void)
{
	if (!dmi_available)
		return;
	if (dmi_walk_early(count_mem_devices) == 0 && dmi_memdev_nr) {
		dmi_memdev = static_cast<struct dmi_memdev_info *>(dmi_alloc(sizeof(*dmi_memdev) * dmi_memdev_nr));
		if (dmi_memdev)
			save_mem_devices_early();
		else
			dmi_memdev_nr = 0;
	}
}

extern "C" void __init dmi_scan_machine(void)
{
	if (!dmi_alloc_area)
		dmi_alloc_area = static_cast<char *>(extend_brk(DMI_ALLOC_SIZE, alignof(void *)));

	/* No EFI configuration tables in this system: the BIOS area holds the entry point. */
	u8 *p = static_cast<u8 *>(early_memremap(0xF0000, 0x10000));
	if (p) {
		/*
		 * A 32-byte window slides over the area in paragraphs: an entry point's
		 * anchor is tried with the next paragraph behind it, and a lone "_DMI_"
		 * anchor in the window's second half, so it is found at the last
		 * paragraph as well.
		 */
		u8 buf[32] = {};
		bool found = false;
		for (u8 *q = p; q < p + 0x10000; q += 16) {
			memcpy(buf + 16, q, 16);
			if (!dmi_smbios3_present(buf) || !dmi_present(buf)) {
				found = true;
				break;
			}
			memcpy(buf, buf + 16, 16);
		}
		early_memunmap(p, 0x10000);
		if (found) {
			dmi_available = 1;
			dmi_initialized = 1;
			return;
		}
	}
	pr_info("DMI not present or invalid.\n");
	dmi_initialized = 1;
}

extern "C" void __init dmi_set_dump_stack_arch_desc(void)
{
	dump_stack_set_arch_desc("%s", dmi_ids_string);
}

/* Queries. */

namespace {

bool dmi_matches(const struct dmi_system_id *dmi)
{
	WARN(!dmi_initialized, KERN_ERR "dmi check: not initialized yet.\n");

	for (const struct dmi_strmatch &m : dmi->matches) {
		int s = m.slot;
		if (s == DMI_NONE)
			break;
		/* A slot number beyond the identity table cannot match anything. */
		if (s >= DMI_STRING_MAX || !dmi_ident[s])
			return false;
		if (m.exact_match) {
			if (strcmp(dmi_ident[s], m.substr))
				return false;
		} else if (!strstr(dmi_ident[s], m.substr)) {
			return false;
		}
	}
	return true;
}

bool dmi_is_end_of_table(const struct dmi_system_id *dmi)
{
	return dmi->matches[0].slot == DMI_NONE;
}

} // namespace

extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;
	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
		if (!dmi_matches(d))
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
EXPORT_SYMBOL(dmi_check_system);

extern "C" const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list)
{
	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(d))
			return d;
	return nullptr;
}
EXPORT_SYMBOL(dmi_first_match);

extern "C" const char *dmi_get_system_info(int field)
{
	if (field <= DMI_NONE || field >= DMI_STRING_MAX)
		return nullptr;
	return dmi_ident[field];
}
EXPORT_SYMBOL(dmi_get_system_info);

extern "C" bool dmi_match(enum dmi_field f, const char *str)
{
	const char *info = dmi_get_system_info(f);
	if (!info || !str)
		return info == str;
	return !strcmp(info, str);
}
EXPORT_SYMBOL(dmi_match);

namespace {

int name_in_field(int field, const char *str)
{
	const char *s = dmi_get_system_info(field);
	return s && strstr(s, str) ? 1 : 0;
}

} // namespace

extern "C" int dmi_name_in_vendors(const char *str)
{
	return name_in_field(DMI_SYS_VENDOR, str) || name_in_field(DMI_BOARD_VENDOR, str);
}
EXPORT_SYMBOL(dmi_name_in_vendors);

extern "C" int dmi_name_in_serial(const char *str)
{
	return name_in_field(DMI_PRODUCT_SERIAL, str);
}
EXPORT_SYMBOL(dmi_name_in_serial);

extern "C" const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from)
{
	const struct list_head *head = &dmi_devices;
	const struct list_head *d = from ? from->list.next : head->next;
	for (; d != head; d = d->next) {
		const struct dmi_device *dev = container_of(const_cast<struct list_head *>(d), struct dmi_device, list);
		if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name)))
			return dev;
	}
	return nullptr;
}
EXPORT_SYMBOL(dmi_find_device);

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
	const char *s = dmi_get_system_info(field);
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
EXPORT_SYMBOL(dmi_get_date);

extern "C" void dmi_memdev_name(u16 handle, const char **bank, const char **device)
{
	for (int n = 0; dmi_memdev && n < dmi_memdev_nr; n++) {
		if (dmi_memdev[n].handle == handle) {
			*bank = dmi_memdev[n].bank;
			*device = dmi_memdev[n].device;
			break;
		}
	}
}
EXPORT_SYMBOL(dmi_memdev_name);

extern "C" int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data)
{
	if (!dmi_available)
		return -1;
	u32 mapped = dmi_len;
	u8 *buf = static_cast<u8 *>(memremap(dmi_base, mapped, MEMREMAP_WB));
	if (!buf)
		return -1;
	dmi_decode_table(buf, decode, private_data);
	memunmap(buf);
	return 0;
}
EXPORT_SYMBOL(dmi_walk);
