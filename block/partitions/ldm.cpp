/*
 * Dynamic disks: a DOS table with an entry of type 0x42 and a Logical Disk
 * Manager database near the end of the disk. The database's private
 * headers, tables of contents and volume-manager header are checked, its
 * VBLK records read (records split over several slots put together), and
 * this disk's partition records become partitions in the order of their
 * start sectors. Volumes over several disks are not put together.
 * Every number of the database is big-endian.
 */
#include <varno/blkdev.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/printk.h>
#include <varno/uuid.h>
#include <varno/list.h>
#include <stdarg.h>
#include "check.h"

namespace {

// All in sectors. OFF_PRIV1 counts from the start of the disk; the other places count from the
// start of the database, which the first private header gives.
constexpr sector_t OFF_PRIV1 = 6, OFF_PRIV2 = 1856, OFF_PRIV3 = 2047;
constexpr sector_t OFF_TOCB1 = 1, OFF_TOCB2 = 2, OFF_TOCB3 = 2045, OFF_TOCB4 = 2046, OFF_VMDB = 17;
// Also in sectors, so 1 MiB.
constexpr u64 LDM_DB_SIZE = 2048;
constexpr unsigned char LDM_PARTITION = 0x42;
// VBLK_SIZE_HEAD is the header at the front of each slot. The others are the fixed bytes that a
// parser adds to its walked offset to get the record's size: for PRT3, 0x34 - 0x18 = 28.
constexpr int VBLK_SIZE_HEAD = 16, VBLK_SIZE_CMP3 = 22, VBLK_SIZE_DSK3 = 12, VBLK_SIZE_DSK4 = 45,
	      VBLK_SIZE_DGR3 = 12, VBLK_SIZE_DGR4 = 44, VBLK_SIZE_PRT3 = 28, VBLK_SIZE_VOL5 = 58;
constexpr unsigned char VBLK_CMP3 = 0x32, VBLK_PRT3 = 0x33, VBLK_DSK3 = 0x34, VBLK_DGR3 = 0x35, VBLK_DSK4 = 0x44,
			VBLK_DGR4 = 0x45, VBLK_VOL5 = 0x51;
// Bits of a record's byte 0x12, most of them announcing optional fields at its end. The same bit
// means different things in different types, so test it only after the type is known.
constexpr unsigned char VBLK_FLAG_COMP_STRIPE = 0x10, VBLK_FLAG_PART_INDEX = 0x08, VBLK_FLAG_DGR3_IDS = 0x08,
			VBLK_FLAG_DGR4_IDS = 0x08, VBLK_FLAG_VOLU_ID1 = 0x08, VBLK_FLAG_VOLU_ID2 = 0x20,
			VBLK_FLAG_VOLU_SIZE = 0x80, VBLK_FLAG_VOLU_DRIVE = 0x02;

// Built byte by byte, since the database's fields are not aligned.
u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 be32(const u8 *p) { return (u32)be16(p) << 16 | be16(p + 2); }
u64 be64(const u8 *p) { return (u64)be32(p) << 32 | be32(p + 4); }

/* start + size ends beyond limit, counted without wrapping: both come from the disk. */
bool ldm_ends_beyond(u64 start, u64 size, u64 limit) { return start > limit || size > limit - start; }

// %pV makes printk expand the caller's format and arguments inside this one, so prefix and message
// come out in a single call. args must stay open until printk returns, because vaf points at it.
__printf(3, 4) void _ldm_printk(const char *level, const char *function, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%s%s(): %pV\n", level, function, &vaf);
	va_end(args);
}
#define ldm_crit(f, ...) _ldm_printk(KERN_CRIT, __func__, f, ##__VA_ARGS__)
#define ldm_error(f, ...) _ldm_printk(KERN_ERR, __func__, f, ##__VA_ARGS__)
#define ldm_info(f, ...) _ldm_printk(KERN_INFO, __func__, f, ##__VA_ARGS__)

// Starts and sizes are in sectors; config_start is the base for the other database structures.
struct privhead {
	u16 ver_major;
	u16 ver_minor;
	u64 logical_disk_start;
	u64 logical_disk_size;
	u64 config_start;
	u64 config_size;
	u8 disk_id[16];
};

// Bitmap starts and sizes are in sectors within the database.
struct tocblock {
	char bitmap1_name[16];
	u64 bitmap1_start;
	u64 bitmap1_size;
	char bitmap2_name[16];
	u64 bitmap2_start;
	u64 bitmap2_size;
};

// vblk_size and vblk_offset are in bytes. last_vblk_seq times vblk_size gives the end of the
// slots, counted from the VMDB's own sector.
struct vmdb {
	u16 ver_major;
	u16 ver_minor;
	u32 vblk_size;
	u32 vblk_offset;
	u32 last_vblk_seq;
};

struct vblk_comp {
	char state[16];
	u64 parent_id;
	u8 type;
	u8 children;
	u16 chunksize;
};

struct vblk_dgrp {
	char disk_id[64];
};

// disk_id is binary in both record versions: DSK3 converts it from text and DSK4 copies it.
// alt_name is filled for DSK3 alone.
struct vblk_disk {
	u8 disk_id[16];
	char alt_name[128];
};

// start is relative to the private header's logical_disk_start. disk_id is the object id of a disk
// record, not the disk's GUID.
struct vblk_part {
	u64 start;
	u64 size;
	u64 volume_offset;
	u64 parent_id;
	u64 disk_id;
	u8 partnum;
};

struct vblk_volu {
	char volume_type[16];
	char volume_state[16];
	u8 guid[16];
	u8 drive_hint[4];
	u64 size;
	u8 partition_type;
};

// type decides which member of the union holds data. list ties the record to one of the lists in
// ldmdb, which owns it until ldm_free_vblks.
struct vblk {
	char name[64];
	u64 obj_id;
	u32 sequence;
	u8 flags;
	u8 type;
	union {
		struct vblk_comp comp;
		struct vblk_dgrp dgrp;
		struct vblk_disk disk;
		struct vblk_part part;
		struct vblk_volu volu;
	} vblk;
	struct list_head list;
};

/* A record split over several slots, while its parts come in. */
struct frag {
	struct list_head list;
	u32 group;
	u8 num;
	u8 rec;
	u8 map;		/* the parts seen; bits from num up are set from the start */
	u8 data[];
};

// Everything read from one database. Later checks rely on earlier members: the bitmaps are
// measured against ph, and the VMDB against toc.
struct ldmdb {
	struct privhead ph;
	struct tocblock toc;
	struct vmdb vm;
	struct list_head v_dgrp;
	struct list_head v_disk;
	struct list_head v_volu;
	struct list_head v_comp;
	struct list_head v_part;
};

// The text is 36 characters without a terminator, so it is copied out and ended before parsing.
// guid is left untouched on failure.
bool ldm_parse_guid(const u8 *text, u8 *guid)
{
	char s[37];
	uuid_be u;

	memcpy(s, text, 36);
	s[36] = '\0';
	if (uuid_be_to_bin(s, &u))
		return false;
	memcpy(guid, &u, 16);
	return true;
}

// The structure sits at fixed offsets in one sector. ph is written before the checks are done, so
// its contents count only when this returns true.
bool ldm_parse_privhead(const u8 *data, struct privhead *ph)
{
	if (memcmp(data, "PRIVHEAD", 8)) {
		ldm_error("Cannot find PRIVHEAD structure. LDM database is corrupt. Aborting.");
		return false;
	}
	ph->ver_major = be16(data + 0x000C);
	ph->ver_minor = be16(data + 0x000E);
	ph->logical_disk_start = be64(data + 0x011B);
	ph->logical_disk_size = be64(data + 0x0123);
	ph->config_start = be64(data + 0x012B);
	ph->config_size = be64(data + 0x0133);
	if (ph->ver_major != 2 || (ph->ver_minor != 11 && ph->ver_minor != 12)) {
		ldm_error("Expected PRIVHEAD version 2.11 or 2.12, got %d.%d. Aborting.", ph->ver_major, ph->ver_minor);
		return false;
	}
	// An unusual size is reported but accepted; the bounds checks that follow use the claimed
	// size.
	if (ph->config_size != LDM_DB_SIZE)
		ldm_info("Database is normally %u bytes, it claims to be %llu bytes.", (unsigned int)LDM_DB_SIZE,
			 (unsigned long long)ph->config_size);
	// The data area must not be empty and must end at or before the database.
	if (!ph->logical_disk_size || ldm_ends_beyond(ph->logical_disk_start, ph->logical_disk_size, ph->config_start)) {
		ldm_error("PRIVHEAD disk size doesn't match real disk size");
		return false;
	}
	if (!ldm_parse_guid(data + 0x0030, ph->disk_id)) {
		ldm_error("PRIVHEAD contains an invalid GUID.");
		return false;
	}
	return true;
}

bool ldm_parse_tocblock(const u8 *data, struct tocblock *toc)
{
	if (memcmp(data, "TOCBLOCK", 8)) {
		ldm_crit("Cannot find TOCBLOCK, database may be corrupt.");
		return false;
	}
	// The name field is shorter than the 16 bytes copied, which run on into the start number at
	// 0x2E. The comparison still works because strncmp stops at the terminator after "config".
	memcpy(toc->bitmap1_name, data + 0x24, sizeof(toc->bitmap1_name));
	toc->bitmap1_name[sizeof(toc->bitmap1_name) - 1] = 0;
	toc->bitmap1_start = be64(data + 0x2E);
	toc->bitmap1_size = be64(data + 0x36);
	if (strncmp(toc->bitmap1_name, "config", sizeof(toc->bitmap1_name))) {
		ldm_crit("TOCBLOCK's first bitmap is '%s', should be '%s'.", toc->bitmap1_name, "config");
		return false;
	}
	memcpy(toc->bitmap2_name, data + 0x46, sizeof(toc->bitmap2_name));
	toc->bitmap2_name[sizeof(toc->bitmap2_name) - 1] = 0;
	toc->bitmap2_start = be64(data + 0x50);
	toc->bitmap2_size = be64(data + 0x58);
	if (strncmp(toc->bitmap2_name, "log", sizeof(toc->bitmap2_name))) {
		ldm_crit("TOCBLOCK's second bitmap is '%s', should be '%s'.", toc->bitmap2_name, "log");
		return false;
	}
	return true;
}

bool ldm_parse_vmdb(const u8 *data, struct vmdb *vm)
{
	if (memcmp(data, "VMDB", 4)) {
		ldm_crit("Cannot find the VMDB, database may be corrupt.");
		return false;
	}
	vm->ver_major = be16(data + 0x12);
	vm->ver_minor = be16(data + 0x14);
	// Version 4.10 alone is accepted; the two halves are separate numbers, not a decimal fraction.
	if (vm->ver_major != 4 || vm->ver_minor != 10) {
		ldm_error("Expected VMDB version %d.%d, got %d.%d. Aborting.", 4, 10, vm->ver_major, vm->ver_minor);
		return false;
	}
	vm->vblk_size = be32(data + 0x08);
	/*
	 * Slots are walked within one sector: one smaller than its own header
	 * would be read past it, and with none larger than a sector no slot
	 * could be read at all while every sector of the claimed length was.
	 */
	if (vm->vblk_size < (u32)VBLK_SIZE_HEAD || vm->vblk_size > 512) {
		ldm_error("Illegal VBLK size");
		return false;
	}
	vm->vblk_offset = be32(data + 0x0C);
	vm->last_vblk_seq = be32(data + 0x04);
	return true;
}

// Compared field by field, as padding between members need not match.
bool ldm_compare_privheads(const struct privhead *ph1, const struct privhead *ph2)
{
	return ph1->ver_major == ph2->ver_major && ph1->ver_minor == ph2->ver_minor &&
	       ph1->logical_disk_start == ph2->logical_disk_start &&
	       ph1->logical_disk_size == ph2->logical_disk_size && ph1->config_start == ph2->config_start &&
	       ph1->config_size == ph2->config_size && !memcmp(ph1->disk_id, ph2->disk_id, sizeof(ph1->disk_id));
}

bool ldm_compare_tocblocks(const struct tocblock *toc1, const struct tocblock *toc2)
{
	return toc1->bitmap1_start == toc2->bitmap1_start && toc1->bitmap1_size == toc2->bitmap1_size &&
	       toc1->bitmap2_start == toc2->bitmap2_start && toc1->bitmap2_size == toc2->bitmap2_size &&
	       !strncmp(toc1->bitmap1_name, toc2->bitmap1_name, sizeof(toc1->bitmap1_name)) &&
	       !strncmp(toc1->bitmap2_name, toc2->bitmap2_name, sizeof(toc1->bitmap2_name));
}

// Fills ph1 from the first copy and requires the second to agree with it. The two scratch copies
// are freed on every path.
bool ldm_validate_privheads(struct parsed_partitions *state, struct privhead *ph1)
{
	static const sector_t off[3] = { OFF_PRIV1, OFF_PRIV2, OFF_PRIV3 };
	struct privhead *ph[3] = { ph1 };
	bool result = false;

	ph[1] = (struct privhead *)kmalloc(sizeof(*ph[1]), GFP_KERNEL);
	ph[2] = (struct privhead *)kmalloc(sizeof(*ph[2]), GFP_KERNEL);
	if (!ph[1] || !ph[2]) {
		ldm_crit("Out of memory.");
		goto out;
	}
	/* The first copy is at a fixed sector; it says where the database and the others are. */
	ph[0]->config_start = 0;
	// The first pass reads sector 6, as config_start is still 0. Parsing then sets config_start,
	// so the next passes read at database sectors 1856 and 2047.
	for (int i = 0; i < 3; i++) {
		Sector sect;
		const u8 *data = read_part_sector(state, ph[0]->config_start + off[i], &sect);

		if (!data) {
			ldm_crit("Disk read failed.");
			goto out;
		}
		const bool ok = ldm_parse_privhead(data, ph[i]);
		put_dev_sector(sect);
		if (!ok) {
			ldm_error("Cannot find PRIVHEAD %d.", i + 1);
			// The third copy may fail to parse without rejecting the disk, and it is not compared
			// either. A failed read of it does end the check.
			if (i < 2)
				goto out;
			break;
		}
	}
	{
		const u64 disk_size = (u64)(READ_ONCE(state->bdev->bd_inode->i_size) >> 9);

		// The claimed place and size come from the disk, so they are held against the device's
		// real size before other structures are looked up through them.
		if (ldm_ends_beyond(ph[0]->config_start, ph[0]->config_size, disk_size)) {
			ldm_crit("Database extends beyond the end of the disk.");
			goto out;
		}
	}
	if (ldm_ends_beyond(ph[0]->logical_disk_start, ph[0]->logical_disk_size, ph[0]->config_start)) {
		ldm_crit("Disk and database overlap.");
		goto out;
	}
	if (!ldm_compare_privheads(ph[0], ph[1])) {
		ldm_crit("Primary and backup PRIVHEADs don't match.");
		goto out;
	}
	result = true;
out:
	kfree(ph[1]);
	kfree(ph[2]);
	return result;
}

// Needs ldb->ph to be valid already. One good copy out of four is enough, but all the good ones
// must agree.
bool ldm_validate_tocblocks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	static const sector_t off[4] = { OFF_TOCB1, OFF_TOCB2, OFF_TOCB3, OFF_TOCB4 };
	struct tocblock *tb[4];
	struct privhead *ph = &ldb->ph;
	int nr_tbs = 0;
	bool result = false;

	// The first copy that parses lands in ldb->toc, whichever of the four it is; the rest go to
	// scratch space.
	tb[0] = &ldb->toc;
	tb[1] = (struct tocblock *)kmalloc(sizeof(*tb[1]) * 3, GFP_KERNEL);
	if (!tb[1]) {
		ldm_crit("Out of memory.");
		return false;
	}
	tb[2] = tb[1] + 1;
	tb[3] = tb[1] + 2;
	for (int i = 0; i < 4; i++) {
		Sector sect;
		const u8 *data = read_part_sector(state, base + off[i], &sect);

		// Unlike a private header, a copy that cannot be read is skipped.
		if (!data) {
			ldm_error("Disk read failed for TOCBLOCK %d.", i);
			continue;
		}
		// The count moves on only after success, so the next copy overwrites a half-filled entry.
		// If copies 0 and 2 are good, they end up in tb[0] and tb[1].
		if (ldm_parse_tocblock(data, tb[nr_tbs]))
			nr_tbs++;
		put_dev_sector(sect);
	}
	if (!nr_tbs) {
		ldm_crit("Failed to find a valid TOCBLOCK.");
		goto err;
	}
	// Checking tb[0] covers the others, since they must equal it below.
	if (ldm_ends_beyond(tb[0]->bitmap1_start, tb[0]->bitmap1_size, ph->config_size) ||
	    ldm_ends_beyond(tb[0]->bitmap2_start, tb[0]->bitmap2_size, ph->config_size)) {
		ldm_crit("The bitmaps are out of range.  Giving up.");
		goto err;
	}
	for (int i = 1; i < nr_tbs; i++) {
		if (!ldm_compare_tocblocks(tb[0], tb[i])) {
			ldm_crit("TOCBLOCKs 0 and %d do not match.", i);
			goto err;
		}
	}
	result = true;
err:
	kfree(tb[1]);
	return result;
}

// Must run after the tables of contents, because the config bitmap limits how long the slots may
// be.
bool ldm_validate_vmdb(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	struct vmdb *vm = &ldb->vm;
	struct tocblock *toc = &ldb->toc;
	Sector sect;
	bool result = false;

	const u8 *data = read_part_sector(state, base + OFF_VMDB, &sect);
	if (!data) {
		ldm_crit("Disk read failed.");
		return false;
	}
	if (!ldm_parse_vmdb(data, vm))
		goto out;
	// Any other value marks an update that was not completed, so the records may not belong
	// together.
	if (be16(data + 0x10) != 0x01) {
		ldm_crit("Database is not in a consistent state.  Aborting.");
		goto out;
	}
	if (vm->vblk_offset != 512)
		ldm_info("VBLKs start at offset 0x%04x.", vm->vblk_offset);
	// Compares bytes with bytes, in 64 bits so that the product cannot wrap. With 128-byte slots
	// and a last sequence of 20, 2560 bytes must fit in the bitmap.
	if ((u64)vm->vblk_size * vm->last_vblk_seq > (toc->bitmap1_size << 9)) {
		ldm_crit("VMDB exceeds allowed size specified by TOCBLOCK.  Database is corrupt.  Aborting.");
		goto out;
	}
	result = true;
out:
	put_dev_sector(sect);
	return result;
}

// A cheap test that comes before any database access: disks without the mark are left to the other
// readers.
bool ldm_validate_partition_table(struct parsed_partitions *state)
{
	Sector sect;
	bool result = false;

	const u8 *data = read_part_sector(state, 0, &sect);
	if (!data) {
		ldm_info("Disk read failed.");
		return false;
	}
	// The type is the fifth byte of a 16-byte entry, so entry 2 has it at 0x1BE + 32 + 4 = 0x1E2.
	if (data[0x1FE] == 0x55 && data[0x1FF] == 0xAA) {
		for (int i = 0; i < 4; i++)
			if (data[0x1BE + 16 * i + 4] == LDM_PARTITION) {
				result = true;
				break;
			}
	}
	put_dev_sector(sect);
	return result;
}

// Finds the disk record with the private header's GUID, because partition records name their disk
// by object id. Zero doubles as "not found", so a matching record with id 0 counts as missing.
u64 ldm_get_disk_objid(const struct ldmdb *ldb)
{
	struct vblk *vb;

	list_for_each_entry(vb, &ldb->v_disk, list)
		if (!memcmp(vb->vblk.disk.disk_id, ldb->ph.disk_id, sizeof(ldb->ph.disk_id)))
			return vb->obj_id;
	return 0;
}

bool ldm_create_data_partitions(struct parsed_partitions *pp, const struct ldmdb *ldb)
{
	struct vblk *vb;
	int part_num = 1;

	const u64 disk = ldm_get_disk_objid(ldb);
	if (!disk) {
		ldm_crit("Can't find the ID of this disk in the database.");
		return false;
	}
	pp_append(pp, " [LDM]");
	// The list keeps each disk's partitions in start order, so counting the matches numbers them
	// by position on the disk. The record's own partnum is not used.
	list_for_each_entry(vb, &ldb->v_part, list) {
		const struct vblk_part *part = &vb->vblk.part;

		if (part->disk_id != disk)
			continue;
		// Starts are relative to the logical disk: with logical_disk_start 63, a start of 100
		// becomes sector 163. Numbers at or past the limit are dropped by put_partition.
		put_partition(pp, part_num, (sector_t)(ldb->ph.logical_disk_start + part->start), (sector_t)part->size);
		part_num++;
	}
	pp_append(pp, "\n");
	return true;
}

/*
 * Where the field after the one at offset from base starts (relative to
 * base): its length byte plus one further; -1 when the field leaves the
 * record.
 */
int ldm_relative(const u8 *buffer, int buflen, int base, int offset)
{
	// Done before the checks but harmless: a negative offset is refused before base is used as an
	// index.
	base += offset;
	if (!buffer) {
		ldm_error("!buffer");
		return -1;
	}
	// This lets callers chain steps and test only the last result: after one failure every later
	// step returns -1 too.
	if (offset < 0) {
		ldm_error("offset (%d) < 0", offset);
		return -1;
	}
	/* The length byte itself must lie inside the record. */
	if (base >= buflen) {
		ldm_error("base (%d) > buflen (%d)", base, buflen);
		return -1;
	}
	// The last byte of the field is at base + length. A length of 4 at 0x18 ends at 0x1C, so the
	// record needs at least 0x1D bytes.
	if (base + buffer[base] >= buflen) {
		ldm_error("base (%d) + buffer[base] (%d) >= buflen (%d)", base, buffer[base], buflen);
		return -1;
	}
	// With offset 0 and a length byte of 1 the result is 2, so the next field starts at 0x18 + 2 =
	// 0x1A.
	return buffer[base] + offset + 1;
}

/*
 * Whether n bytes at off lie inside the record: fields at fixed places after
 * a walked one are only as safe as this (the record's own size field is the
 * disk's word, not the buffer's).
 */
bool ldm_fits(int buflen, int off, int n) { return off >= 0 && n >= 0 && off <= buflen - n; }

// The length byte is followed by a big-endian number: 02 01 F4 gives 500. Lengths of 0 or above 8
// are logged and give 0. There is no bounds check, so the field must have been walked before.
u64 ldm_get_vnum(const u8 *block)
{
	u64 tmp = 0;
	u8 length = *block++;

	if (length && length <= 8)
		while (length--)
			tmp = (tmp << 8) | *block++;
	else
		ldm_error("Illegal length %d.", length);
	return tmp;
}

// Copies a string led by its length byte, cut to buflen - 1 characters so that the terminator
// fits: 20 characters into a buffer of 16 leave 15. The source must have been walked before.
int ldm_get_vstr(const u8 *block, char *buffer, int buflen)
{
	int length = block[0];

	if (length >= buflen) {
		ldm_error("Truncating string %d -> %d.", length, buflen);
		length = buflen - 1;
	}
	memcpy(buffer, block + 1, (size_t)length);
	buffer[length] = 0;
	return length;
}

// Walks the variable fields first, then reads them. The base grows from 0x18 to 0x1D, 0x2D and
// 0x2E because fixed-size bytes lie between those fields.
bool ldm_parse_cmp3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, r_vstate, r_child, r_parent, r_stripe, r_cols, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	r_vstate = ldm_relative(buffer, buflen, 0x18, r_name);
	r_child = ldm_relative(buffer, buflen, 0x1D, r_vstate);
	r_parent = ldm_relative(buffer, buflen, 0x2D, r_child);
	if (buffer[0x12] & VBLK_FLAG_COMP_STRIPE) {
		r_stripe = ldm_relative(buffer, buflen, 0x2E, r_parent);
		r_cols = ldm_relative(buffer, buflen, 0x2E, r_stripe);
		len = r_cols;
	} else {
		r_stripe = 0;
		len = r_parent;
	}
	// One test covers the whole chain, as -1 is carried along.
	if (len < 0)
		return false;
	len += VBLK_SIZE_CMP3;
	// The fields walked plus the fixed part must give exactly the size the record states at 0x14.
	if (len != (int)be32(buffer + 0x14))
		return false;
	struct vblk_comp *comp = &vb->vblk.comp;
	ldm_get_vstr(buffer + 0x18 + r_name, comp->state, sizeof(comp->state));
	comp->type = buffer[0x18 + r_vstate];
	comp->children = (u8)ldm_get_vnum(buffer + 0x1D + r_vstate);
	comp->parent_id = ldm_get_vnum(buffer + 0x2D + r_child);
	// r_stripe is at least 1 after a successful walk, so 0 can stand for "no stripe fields".
	comp->chunksize = r_stripe ? (u16)ldm_get_vnum(buffer + r_parent + 0x2E) : 0;
	return true;
}

bool ldm_parse_dgr3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, r_diskid, r_id1, r_id2, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
	// The two optional fields are walked only for their length, which the size comparison needs.
	if (buffer[0x12] & VBLK_FLAG_DGR3_IDS) {
		r_id1 = ldm_relative(buffer, buflen, 0x24, r_diskid);
		r_id2 = ldm_relative(buffer, buflen, 0x24, r_id1);
		len = r_id2;
	} else {
		len = r_diskid;
	}
	if (len < 0)
		return false;
	len += VBLK_SIZE_DGR3;
	if (len != (int)be32(buffer + 0x14))
		return false;
	ldm_get_vstr(buffer + 0x18 + r_name, vb->vblk.dgrp.disk_id, sizeof(vb->vblk.dgrp.disk_id));
	return true;
}

bool ldm_parse_dgr4(const u8 *buffer, int buflen, struct vblk *vb)
{
	char buf[64];
	int r_objid, r_name, r_id1, r_id2, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	// The base jumps from 0x18 to 0x44 because 44 fixed bytes follow the name.
	if (buffer[0x12] & VBLK_FLAG_DGR4_IDS) {
		r_id1 = ldm_relative(buffer, buflen, 0x44, r_name);
		r_id2 = ldm_relative(buffer, buflen, 0x44, r_id1);
		len = r_id2;
	} else {
		len = r_name;
	}
	if (len < 0)
		return false;
	len += VBLK_SIZE_DGR4;
	if (len != (int)be32(buffer + 0x14))
		return false;
	ldm_get_vstr(buffer + 0x18 + r_objid, buf, sizeof(buf));
	return true;
}

bool ldm_parse_dsk3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, r_diskid, r_altname, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
	r_altname = ldm_relative(buffer, buflen, 0x18, r_diskid);
	len = r_altname;
	if (len < 0)
		return false;
	len += VBLK_SIZE_DSK3;
	if (len != (int)be32(buffer + 0x14))
		return false;
	// The walk proves only the length that the record claims, while the GUID parser reads 36
	// characters whatever that length is.
	if (!ldm_fits(buflen, 0x19 + r_name, 36))
		return false;
	struct vblk_disk *disk = &vb->vblk.disk;
	ldm_get_vstr(buffer + 0x18 + r_diskid, disk->alt_name, sizeof(disk->alt_name));
	// 0x19 rather than 0x18, to step over the length byte in front of the text.
	return ldm_parse_guid(buffer + 0x19 + r_name, disk->disk_id);
}

bool ldm_parse_dsk4(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	len = r_name;
	if (len < 0)
		return false;
	len += VBLK_SIZE_DSK4;
	// The GUID is 16 raw bytes after the name, with no length byte, so the walk says nothing about
	// it.
	if (len != (int)be32(buffer + 0x14) || !ldm_fits(buflen, 0x18 + r_name, 16))
		return false;
	memcpy(vb->vblk.disk.disk_id, buffer + 0x18 + r_name, 16);
	return true;
}

// Each step is checked on its own to log which field broke. Start and volume offset are fixed
// 8-byte numbers at 0x24 and 0x2C past the name, just before the walked fields at 0x34, so walking
// the size has shown that they lie inside.
bool ldm_parse_prt3(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, r_size, r_parent, r_diskid, r_index, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	if (r_objid < 0) {
		ldm_error("r_objid %d < 0", r_objid);
		return false;
	}
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	if (r_name < 0) {
		ldm_error("r_name %d < 0", r_name);
		return false;
	}
	r_size = ldm_relative(buffer, buflen, 0x34, r_name);
	if (r_size < 0) {
		ldm_error("r_size %d < 0", r_size);
		return false;
	}
	r_parent = ldm_relative(buffer, buflen, 0x34, r_size);
	if (r_parent < 0) {
		ldm_error("r_parent %d < 0", r_parent);
		return false;
	}
	r_diskid = ldm_relative(buffer, buflen, 0x34, r_parent);
	if (r_diskid < 0) {
		ldm_error("r_diskid %d < 0", r_diskid);
		return false;
	}
	if (buffer[0x12] & VBLK_FLAG_PART_INDEX) {
		r_index = ldm_relative(buffer, buflen, 0x34, r_diskid);
		if (r_index < 0) {
			ldm_error("r_index %d < 0", r_index);
			return false;
		}
		len = r_index;
	} else {
		len = r_diskid;
	}
	len += VBLK_SIZE_PRT3;
	// A stated size larger than the fields need is accepted here, unlike in the component, group
	// and disk records.
	if (len > (int)be32(buffer + 0x14)) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)be32(buffer + 0x14));
		return false;
	}
	// A zero length byte passes the walk, yet the index byte read after it may already lie outside
	// the record.
	if ((buffer[0x12] & VBLK_FLAG_PART_INDEX) && !ldm_fits(buflen, 0x35 + r_diskid, 1))
		return false;
	struct vblk_part *part = &vb->vblk.part;
	part->start = be64(buffer + 0x24 + r_name);
	part->volume_offset = be64(buffer + 0x2C + r_name);
	part->size = ldm_get_vnum(buffer + 0x34 + r_name);
	part->parent_id = ldm_get_vnum(buffer + 0x34 + r_size);
	part->disk_id = ldm_get_vnum(buffer + 0x34 + r_parent);
	part->partnum = (buffer[0x12] & VBLK_FLAG_PART_INDEX) ? buffer[0x35 + r_diskid] : 0;
	return true;
}

bool ldm_parse_vol5(const u8 *buffer, int buflen, struct vblk *vb)
{
	int r_objid, r_name, r_vtype, r_disable_drive_letter, r_child, r_size, r_id1, r_id2, r_size2, r_drive, len;

	r_objid = ldm_relative(buffer, buflen, 0x18, 0);
	if (r_objid < 0) {
		ldm_error("r_objid %d < 0", r_objid);
		return false;
	}
	r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
	if (r_name < 0) {
		ldm_error("r_name %d < 0", r_name);
		return false;
	}
	r_vtype = ldm_relative(buffer, buflen, 0x18, r_name);
	if (r_vtype < 0) {
		ldm_error("r_vtype %d < 0", r_vtype);
		return false;
	}
	r_disable_drive_letter = ldm_relative(buffer, buflen, 0x18, r_vtype);
	if (r_disable_drive_letter < 0) {
		ldm_error("r_disable_drive_letter %d < 0", r_disable_drive_letter);
		return false;
	}
	r_child = ldm_relative(buffer, buflen, 0x2D, r_disable_drive_letter);
	if (r_child < 0) {
		ldm_error("r_child %d < 0", r_child);
		return false;
	}
	r_size = ldm_relative(buffer, buflen, 0x3D, r_child);
	if (r_size < 0) {
		ldm_error("r_size %d < 0", r_size);
		return false;
	}
	// An absent optional field passes its offset on unchanged. With no flags set, r_drive ends up
	// equal to r_size, and the size check counts just the fields that are there.
	r_id1 = r_size;
	if (buffer[0x12] & VBLK_FLAG_VOLU_ID1) {
		r_id1 = ldm_relative(buffer, buflen, 0x52, r_size);
		if (r_id1 < 0) {
			ldm_error("r_id1 %d < 0", r_id1);
			return false;
		}
	}
	r_id2 = r_id1;
	if (buffer[0x12] & VBLK_FLAG_VOLU_ID2) {
		r_id2 = ldm_relative(buffer, buflen, 0x52, r_id1);
		if (r_id2 < 0) {
			ldm_error("r_id2 %d < 0", r_id2);
			return false;
		}
	}
	r_size2 = r_id2;
	if (buffer[0x12] & VBLK_FLAG_VOLU_SIZE) {
		r_size2 = ldm_relative(buffer, buflen, 0x52, r_id2);
		if (r_size2 < 0) {
			ldm_error("r_size2 %d < 0", r_size2);
			return false;
		}
	}
	r_drive = r_size2;
	if (buffer[0x12] & VBLK_FLAG_VOLU_DRIVE) {
		r_drive = ldm_relative(buffer, buflen, 0x52, r_size2);
		if (r_drive < 0) {
			ldm_error("r_drive %d < 0", r_drive);
			return false;
		}
	}
	len = r_drive + VBLK_SIZE_VOL5;
	if (len > (int)be32(buffer + 0x14)) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)be32(buffer + 0x14));
		return false;
	}
	/* The partition type and GUID after the size, and the drive hint read where the size step left off. */
	if (!ldm_fits(buflen, 0x41 + r_size, 17))
		return false;
	// The order matters: the length byte must be inside before it is read for the second test. At
	// most 3 bytes of the hint have to fit, as ldm_get_vstr cuts it to the 4-byte buffer less its
	// terminator.
	if ((buffer[0x12] & VBLK_FLAG_VOLU_DRIVE) &&
	    (!ldm_fits(buflen, 0x52 + r_size, 1) ||
	     !ldm_fits(buflen, 0x53 + r_size,
		       min_t(int, buffer[0x52 + r_size], (int)sizeof(vb->vblk.volu.drive_hint) - 1))))
		return false;
	struct vblk_volu *volu = &vb->vblk.volu;
	ldm_get_vstr(buffer + 0x18 + r_name, volu->volume_type, sizeof(volu->volume_type));
	// A fixed 16-byte field without a length byte or a guaranteed terminator. It ends before 0x2D,
	// the base of the next walked field, so it lies inside the record.
	memcpy(volu->volume_state, buffer + 0x18 + r_disable_drive_letter, sizeof(volu->volume_state));
	volu->size = ldm_get_vnum(buffer + 0x3D + r_child);
	volu->partition_type = buffer[0x41 + r_size];
	memcpy(volu->guid, buffer + 0x42 + r_size, sizeof(volu->guid));
	if (buffer[0x12] & VBLK_FLAG_VOLU_DRIVE)
		ldm_get_vstr(buffer + 0x52 + r_size, (char *)volu->drive_hint, sizeof(volu->drive_hint));
	return true;
}

// Reads the object id and name that the record types here share, then hands over to the parser for
// the type. vb may be partly filled on failure, so the caller has to discard it.
bool ldm_parse_vblk(const u8 *buf, int len, struct vblk *vb)
{
	bool result = false;
	int r_objid = ldm_relative(buf, len, 0x18, 0);
	int r_name = ldm_relative(buf, len, 0x18, r_objid);

	// Passing also proves that the record reaches beyond 0x18, so the flags, type and size read
	// from 0x12 to 0x17 are inside it.
	if (r_objid < 0 || r_name < 0) {
		ldm_error("VBLK header is corrupt.");
		return false;
	}
	vb->flags = buf[0x12];
	vb->type = buf[0x13];
	vb->obj_id = ldm_get_vnum(buf + 0x18);
	ldm_get_vstr(buf + 0x18 + r_objid, vb->name, sizeof(vb->name));
	// A type not listed leaves result false, which makes the whole database fail and not just this
	// record.
	switch (vb->type) {
	case VBLK_CMP3:
		result = ldm_parse_cmp3(buf, len, vb);
		break;
	case VBLK_DSK3:
		result = ldm_parse_dsk3(buf, len, vb);
		break;
	case VBLK_DSK4:
		result = ldm_parse_dsk4(buf, len, vb);
		break;
	case VBLK_DGR3:
		result = ldm_parse_dgr3(buf, len, vb);
		break;
	case VBLK_DGR4:
		result = ldm_parse_dgr4(buf, len, vb);
		break;
	case VBLK_PRT3:
		result = ldm_parse_prt3(buf, len, vb);
		break;
	case VBLK_VOL5:
		result = ldm_parse_vol5(buf, len, vb);
		break;
	}
	if (!result)
		ldm_error("Failed to parse VBLK 0x%llx (type: 0x%02x).", (unsigned long long)vb->obj_id, vb->type);
	return result;
}

/* Parses one record and files it; partitions stay sorted by disk and start. */
bool ldm_ldmdb_add(const u8 *data, int len, struct ldmdb *ldb)
{
	// Zeroed, so members that a type's parser does not set read as 0. The record belongs to a list
	// after success and is freed here otherwise.
	auto *vb = (struct vblk *)kzalloc(sizeof(struct vblk), GFP_KERNEL);

	if (!vb) {
		ldm_crit("Out of memory.");
		return false;
	}
	if (!ldm_parse_vblk(data, len, vb)) {
		kfree(vb);
		return false;
	}
	switch (vb->type) {
	case VBLK_DGR3:
	case VBLK_DGR4:
		list_add(&vb->list, &ldb->v_dgrp);
		break;
	case VBLK_DSK3:
	case VBLK_DSK4:
		list_add(&vb->list, &ldb->v_disk);
		break;
	case VBLK_VOL5:
		list_add(&vb->list, &ldb->v_volu);
		break;
	case VBLK_CMP3:
		list_add(&vb->list, &ldb->v_comp);
		break;
	case VBLK_PRT3: {
		struct vblk *v;

		list_for_each_entry(v, &ldb->v_part, list) {
			// Inserts before the first partition of the same disk with a higher start. If one disk
			// has 100 and 300, a new 200 goes between them; equal starts keep their order of
			// arrival. Partitions of different disks may be mixed.
			if (vb->vblk.part.disk_id == v->vblk.part.disk_id && vb->vblk.part.start < v->vblk.part.start) {
				list_add_tail(&vb->list, &v->list);
				return true;
			}
		}
		list_add_tail(&vb->list, &ldb->v_part);
		break;
	}
	}
	return true;
}

// Collects one slot of a split record. The first slot seen of a group allocates room for all its
// parts, and the slots may come in any order.
bool ldm_frag_add(const u8 *data, int size, struct list_head *frags)
{
	struct frag *f;

	// A slot must hold at least as many bytes of data as its header takes, so size stays positive
	// when the header is taken off below.
	if (size < 2 * VBLK_SIZE_HEAD) {
		ldm_error("Value of size is to small.");
		return false;
	}
	const u32 group = be32(data + 0x08);
	const int rec = be16(data + 0x0C);
	const int num = be16(data + 0x0E);
	// At most 4 parts keeps the low bits of the 8-bit map sufficient and bounds the allocation.
	if (num < 1 || num > 4) {
		ldm_error("A VBLK claims to have %d parts.", num);
		return false;
	}
	if (rec >= num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, num);
		return false;
	}
	list_for_each_entry(f, frags, list)
		if (f->group == group)
			goto found;
	/*
	 * Zeroed: the parts fill all but the last (num - 1) * 16 bytes, and the record
	 * is read as the whole num * size.
	 */
	f = (struct frag *)kzalloc(sizeof(*f) + (size_t)size * (size_t)num, GFP_KERNEL);
	if (!f) {
		ldm_crit("Out of memory.");
		return false;
	}
	f->group = group;
	f->num = (u8)num;
	f->rec = (u8)rec;
	// For 3 parts this is 0xF8; parts 0, 1 and 2 add 0x07, so a complete group always reads 0xFF,
	// whatever its number of parts.
	f->map = (u8)(0xFF << num);
	list_add_tail(&f->list, frags);
found:
	// A repeat of the earlier test, but against the group's own count. If the group was opened
	// with 2 parts, a slot calling itself part 3 of 4 passes the first test and would write past
	// the buffer.
	if (rec >= f->num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, f->num);
		return false;
	}
	if (f->map & (1 << rec)) {
		ldm_error("Duplicate VBLK, part %d.", rec);
		f->map &= 0x7F;	/* the group can never be complete now */
		return false;
	}
	f->map |= (u8)(1 << rec);
	// Just part 0 supplies the header; the other parts add their data without it.
	if (!rec)
		memcpy(f->data, data, VBLK_SIZE_HEAD);
	data += VBLK_SIZE_HEAD;
	size -= VBLK_SIZE_HEAD;
	// Parts are packed behind the single header. With 128-byte slots each brings 112 bytes, so
	// part 2 starts at 16 + 2 * 112 = 240.
	memcpy(f->data + rec * size + VBLK_SIZE_HEAD, data, (size_t)size);
	return true;
}

// Uses the variant of the loop that fetches the next entry first, as each one is freed while
// walking.
void ldm_frag_free(struct list_head *frags)
{
	struct frag *f, *n;

	list_for_each_entry_safe(f, n, frags, list) {
		list_del(&f->list);
		kfree(f);
	}
}

// Called once all the slots are read, because a group's parts may be spread over several sectors.
// The buffers remain on the list for ldm_frag_free.
bool ldm_frag_commit(struct list_head *frags, struct ldmdb *ldb)
{
	struct frag *f;

	list_for_each_entry(f, frags, list) {
		// A single missing part rejects the database.
		if (f->map != 0xFF) {
			ldm_error("VBLK group %d is incomplete (0x%02x).", f->group, f->map);
			return false;
		}
		if (!ldm_ldmdb_add(f->data, f->num * (int)ldb->vm.vblk_size, ldb))
			return false;
	}
	return true;
}

// On failure the records already filed stay in ldb's lists, so the caller has to free them in
// either case.
bool ldm_get_vblks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	const int size = (int)ldb->vm.vblk_size;
	// If 512 is not a multiple of size, the rest of each sector is ignored: slots do not cross
	// sectors.
	const int perbuf = 512 / size;
	const u64 skip = ldb->vm.vblk_offset >> 9;
	// Counted from the VMDB's sector. With 128-byte slots, a last sequence of 20 and an offset of
	// 512, skip is 1 and finish 5, so sectors 1 to 4 are read, four slots in each.
	const u64 finish = ((u64)size * ldb->vm.last_vblk_seq) >> 9;
	LIST_HEAD(frags);
	bool result = false;

	for (u64 s = skip; s < finish; s++) {
		Sector sect;
		const u8 *data = read_part_sector(state, base + OFF_VMDB + s, &sect);

		if (!data) {
			ldm_crit("Disk read failed.");
			goto out;
		}
		bool ok = true;
		for (int v = 0; v < perbuf && ok; v++, data += size) {
			if (memcmp(data, "VBLK", 4)) {
				ldm_error("Expected to find a VBLK.");
				ok = false;
				break;
			}
			// The number of parts of the record. Zero marks a slot that is not in use, and it is
			// passed over.
			const int recs = be16(data + 0x0E);
			if (recs == 1)
				ok = ldm_ldmdb_add(data, size, ldb);
			else if (recs > 1)
				ok = ldm_frag_add(data, size, &frags);
		}
		// Released before the error is acted on, so leaving the loop early does not keep the page.
		// Filed records hold copies, not pointers into it.
		put_dev_sector(sect);
		if (!ok)
			goto out;
	}
	result = ldm_frag_commit(&frags, ldb);
out:
	ldm_frag_free(&frags);
	return result;
}

// Empties one list; an empty list is fine, so it can run after a partial read.
void ldm_free_vblks(struct list_head *lh)
{
	struct vblk *vb, *n;

	list_for_each_entry_safe(vb, n, lh, list) {
		list_del(&vb->list);
		kfree(vb);
	}
}

} // namespace

// Returns 0 if no LDM entry is in the DOS table, -1 if the database cannot be used and 1 once
// partitions are recorded. After -1 the scan goes on with the next reader.
extern "C" int ldm_partition(struct parsed_partitions *state)
{
	int result = -1;

	if (!ldm_validate_partition_table(state))
		return 0;
	auto *ldb = (struct ldmdb *)kzalloc(sizeof(struct ldmdb), GFP_KERNEL);
	if (!ldb) {
		ldm_crit("Out of memory.");
		return -1;
	}
	// Must come before the first jump to the cleanup, as walking a zeroed list head would follow a
	// null pointer.
	INIT_LIST_HEAD(&ldb->v_dgrp);
	INIT_LIST_HEAD(&ldb->v_disk);
	INIT_LIST_HEAD(&ldb->v_volu);
	INIT_LIST_HEAD(&ldb->v_comp);
	INIT_LIST_HEAD(&ldb->v_part);
	if (!ldm_validate_privheads(state, &ldb->ph))
		goto out;
	{
		const sector_t base = (sector_t)ldb->ph.config_start;

		// The order is required: the second check uses the bitmap size that the first one stores.
		// No record has been filed yet, so leaving through out is enough.
		if (!ldm_validate_tocblocks(state, base, ldb) || !ldm_validate_vmdb(state, base, ldb))
			goto out;
		if (!ldm_get_vblks(state, base, ldb)) {
			ldm_crit("Failed to read the VBLKs from the database.");
			goto cleanup;
		}
	}
	if (ldm_create_data_partitions(state, ldb))
		result = 1;
// Reached on success too: put_partition has copied the numbers into state, so the database is no
// longer needed.
cleanup:
	ldm_free_vblks(&ldb->v_dgrp);
	ldm_free_vblks(&ldb->v_disk);
	ldm_free_vblks(&ldb->v_volu);
	ldm_free_vblks(&ldb->v_comp);
	ldm_free_vblks(&ldb->v_part);
out:
	kfree(ldb);
	return result;
}
