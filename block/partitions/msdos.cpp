/*
 * DOS (MBR) partition tables: four primary entries and the chain of
 * extended boot records behind an extended entry.
 */
#include <varno/blkdev.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include "check.h"

namespace {

constexpr unsigned int MSDOS_LABEL_MAGIC_OFF = 510;
constexpr unsigned int PART_TABLE_OFF = 0x1be;
constexpr int MAX_EXTENDED_LINKS = 100;

struct dos_entry {
	u8 boot_ind;
	u8 sys_ind;
	u32 start_sect;
	u32 nr_sects;
};

/* One of the four entries of a DOS boot record, as on disk (little-endian, as this machine). */
struct msdos_partition {
	u8 boot_ind;
	u8 head, sector, cyl;
	u8 sys_ind;
	u8 end_head, end_sector, end_cyl;
	u32 start_sect;
	u32 nr_sects;
} __attribute__((packed));
static_assert(sizeof(msdos_partition) == 16);

dos_entry entry_at(const unsigned char *data, int i)
{
	const auto *p = reinterpret_cast<const struct msdos_partition *>(data + PART_TABLE_OFF) + i;
	return {p->boot_ind, p->sys_ind, p->start_sect, p->nr_sects};
}

/* The label of a BSD slice, in the sector after the slice's first. */
constexpr u32 BSD_DISKMAGIC = 0x82564557;
constexpr int BSD_MAXPARTITIONS = 16;
struct bsd_disklabel {
	u32 d_magic;
	s16 d_type, d_subtype;
	char d_typename[16];
	char d_packname[16];
	u32 d_secsize, d_nsectors, d_ntracks, d_ncylinders, d_secpercyl, d_secperunit;
	u16 d_sparespertrack, d_sparespercyl;
	u32 d_acylinders;
	u16 d_rpm, d_interleave, d_trackskew, d_cylskew;
	u32 d_headswitch, d_trkseek, d_flags;
	u32 d_drivedata[5];
	u32 d_spare[5];
	u32 d_magic2;
	u16 d_checksum;
	u16 d_npartitions;
	u32 d_bbsize, d_sbsize;
	struct bsd_partition {
		u32 p_size;
		u32 p_offset;
		u32 p_fsize;
		u8 p_fstype;
		u8 p_frag;
		u16 p_cpg;
	} __attribute__((packed)) d_partitions[BSD_MAXPARTITIONS];
} __attribute__((packed));
static_assert(sizeof(bsd_disklabel) == 404);

/* The VTOC of a Solaris x86 slice, in the sector after the slice's first. */
constexpr u32 SOLARIS_X86_VTOC_SANE = 0x600DDEEE;
constexpr int SOLARIS_X86_NUMSLICE = 16;
struct solaris_x86_vtoc {
	u32 v_bootinfo[3];
	u32 v_sanity;
	u32 v_version;
	char v_volume[8];
	u16 v_sectorsz;
	u16 v_nparts;
	u32 v_reserved[10];
	struct solaris_x86_slice {
		u16 s_tag;
		u16 s_flag;
		u32 s_start;
		u32 s_size;
	} __attribute__((packed)) v_slice[SOLARIS_X86_NUMSLICE];
	u32 timestamp[SOLARIS_X86_NUMSLICE];
	char v_asciilabel[128];
} __attribute__((packed));
static_assert(sizeof(solaris_x86_vtoc) == 456);

/* The UnixWare label, 29 sectors into its slice. */
constexpr u32 UNIXWARE_DISKMAGIC = 0xCA5E600D;
constexpr u32 UNIXWARE_DISKMAGIC2 = 0x600DDEEE;
constexpr int UNIXWARE_NUMSLICE = 16;
struct unixware_disklabel {
	u32 d_type;
	u32 d_magic;
	u32 d_version;
	char d_serial[12];
	u32 d_ncylinders, d_ntracks, d_nsectors, d_secsize, d_part_start;
	u32 d_unknown1[12];
	u32 d_alt_tbl, d_alt_len, d_phys_cyl, d_phys_trk, d_phys_sec, d_phys_bytes;
	u32 d_unknown2, d_unknown3;
	u32 d_pad[8];
	struct unixware_vtoc {
		u32 v_magic;
		u32 v_version;
		char v_name[8];
		u16 v_nslices;
		u16 v_unknown1;
		u32 v_reserved[10];
		struct unixware_slice {
			u16 s_label;
			u16 s_flags;
			u32 start_sect;
			u32 nr_sects;
		} __attribute__((packed)) v_slice[UNIXWARE_NUMSLICE];
	} __attribute__((packed)) vtoc;
} __attribute__((packed));
static_assert(sizeof(unixware_disklabel) == 408);

bool msdos_magic_present(const unsigned char *data)
{
	return data[MSDOS_LABEL_MAGIC_OFF] == 0x55 && data[MSDOS_LABEL_MAGIC_OFF + 1] == 0xAA;
}

bool is_extended_partition(const dos_entry &e)
{
	return (e.sys_ind & 0x7f) == 0x05 || e.sys_ind == 0x0f;
}

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
	if (slot >= state->limit)
		return;
	snprintf(state->parts[slot].info.uuid, sizeof(state->parts[slot].info.uuid), "%08x-%02x", disksig,
		 (unsigned int)slot);
	state->parts[slot].has_info = true;
}

/* Looks like the boot sector of a FAT volume without a partition table. */
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }
bool msdos_is_fat(const unsigned char *data)
{
	u16 reserved = (u16)(data[14] | data[15] << 8);
	return reserved && data[16] && fat_valid_media(data[21]);
}

/*
 * The logical partitions: a chain of boot records, each with a data entry
 * and a link to the next, links relative to the outermost extended entry.
 */
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig,
		    sector_t ssz)
{
	sector_t this_sector = first_sector, this_size = first_size;
	int loopct = 0;

	for (;;) {
		Sector sect;

		if (++loopct > MAX_EXTENDED_LINKS)
			return;
		/* logical partitions start at 5: a disk with fewer slots has room for none */
		if (state->next >= state->limit)
			return;
		unsigned char *data = read_part_sector(state, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data)) {
			put_dev_sector(sect);
			return;
		}
		for (int i = 0; i < 4; i++) {
			dos_entry e = entry_at(data, i);

			if (!e.nr_sects || is_extended_partition(e))
				continue;
			sector_t offs = (sector_t)e.start_sect * ssz, size = (sector_t)e.nr_sects * ssz;
			sector_t start = this_sector + offs;
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (start < first_sector)
					continue;
				if (start + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, start, size);
			set_info(state, state->next, disksig);
			if (e.sys_ind == 0xfd)
				state->parts[state->next].flags = 1;
			loopct = 0;
			if (++state->next >= state->limit) {
				put_dev_sector(sect);
				return;
			}
		}
		int link = -1;
		for (int i = 0; i < 4; i++) {
			dos_entry e = entry_at(data, i);
			if (e.nr_sects && is_extended_partition(e)) {
				link = i;
				break;
			}
		}
		if (link < 0) {
			put_dev_sector(sect);
			return;
		}
		dos_entry e = entry_at(data, link);
		this_sector = first_sector + (sector_t)e.start_sect * ssz;
		this_size = (sector_t)e.nr_sects * ssz;
		put_dev_sector(sect);
	}
}

/* Reads a sector of a sub-table; none past the disk's end. */
unsigned char *read_sub_sector(struct parsed_partitions *state, sector_t n, Sector *sect)
{
	if (n >= (sector_t)(READ_ONCE(state->bdev->bd_inode->i_size) >> 9)) {
		state->access_beyond_eod = true;
		return nullptr;
	}
	return read_part_sector(state, n, sect);
}

/*
 * An AIX disk: its boot record says "IBMA" in EBCDIC, no entry looks like a
 * partition of another system, and sector 7 starts an LVM record.
 */
bool aix_magic_present(struct parsed_partitions *state, const unsigned char *data)
{
	static const unsigned char AIX_MAGIC[4] = {0xC9, 0xC2, 0xD4, 0xC1};

	if (memcmp(data, AIX_MAGIC, 4))
		return false;
	for (int i = 0; i < 4; i++) {
		dos_entry e = entry_at(data, i);
		if (e.sys_ind == 0x82 || e.sys_ind == 0x83 || e.sys_ind == 0xFD || e.sys_ind == 0x8E ||
		    is_extended_partition(e))
			return false;
	}
	Sector sect;
	const unsigned char *d = read_sub_sector(state, 7, &sect);
	if (!d)
		return false;
	const bool ret = !memcmp(d, "_LVM", 4);
	put_dev_sector(sect);
	return ret;
}

/* A BSD label inside a DOS slice; only FreeBSD's offsets are relative to the slice. */
void parse_bsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin, const char *flavour)
{
	Sector sect;
	const auto *l = reinterpret_cast<const struct bsd_disklabel *>(read_sub_sector(state, offset + 1, &sect));

	if (!l)
		return;
	if (l->d_magic != BSD_DISKMAGIC) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <%s:", state->name, origin, flavour);
	/* the count is kept: the label's sector is given back before the tail of the list is printed */
	const int npartitions = l->d_npartitions;
	const int max = npartitions < BSD_MAXPARTITIONS ? npartitions : BSD_MAXPARTITIONS;
	for (int i = 0; i < max; i++) {
		const auto &p = l->d_partitions[i];

		if (state->next >= state->limit)
			break;
		if (!p.p_fstype)
			continue;
		sector_t bsd_start = p.p_offset, bsd_size = p.p_size;
		if (!strcmp(flavour, "bsd"))
			bsd_start += offset;
		if (offset == bsd_start && size == bsd_size)
			continue;	/* the slice itself */
		if (offset > bsd_start || offset + size < bsd_start + bsd_size) {
			pp_append(state, "bad subpartition - ignored\n");
			continue;
		}
		put_partition(state, state->next++, bsd_start, bsd_size);
	}
	put_dev_sector(sect);
	if (npartitions > BSD_MAXPARTITIONS)
		pp_append(state, " (ignored %d more)", npartitions - BSD_MAXPARTITIONS);
	pp_append(state, " >\n");
}

void parse_solaris_x86(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	Sector sect;
	const auto *v = reinterpret_cast<const struct solaris_x86_vtoc *>(read_sub_sector(state, offset + 1, &sect));

	if (!v)
		return;
	if (v->v_sanity != SOLARIS_X86_VTOC_SANE) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <solaris:", state->name, origin);
	if (v->v_version != 1) {
		pp_append(state, "  cannot handle version %d vtoc>\n", (int)v->v_version);
		put_dev_sector(sect);
		return;
	}
	const int max = v->v_nparts <= 8 ? 8 : SOLARIS_X86_NUMSLICE;
	for (int i = 0; i < max && state->next < state->limit; i++) {
		const auto &s = v->v_slice[i];

		if (!s.s_size)
			continue;
		pp_append(state, " [s%d]", i);
		put_partition(state, state->next++, offset + s.s_start, s.s_size);
	}
	put_dev_sector(sect);
	pp_append(state, " >\n");
}

void parse_unixware(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	Sector sect;
	const auto *l = reinterpret_cast<const struct unixware_disklabel *>(read_sub_sector(state, offset + 29, &sect));

	if (!l)
		return;
	if (l->d_magic != UNIXWARE_DISKMAGIC || l->vtoc.v_magic != UNIXWARE_DISKMAGIC2) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <unixware:", state->name, origin);
	/* Slice 0 is the whole disk. */
	for (int i = 1; i < UNIXWARE_NUMSLICE && state->next < state->limit; i++) {
		const auto &s = l->vtoc.v_slice[i];

		if (s.s_label)
			put_partition(state, state->next++, s.start_sect, s.nr_sects);
	}
	put_dev_sector(sect);
	pp_append(state, " >\n");
}

constexpr u8 MINIX_PARTITION = 0x81;

void parse_minix(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
	Sector sect;
	const unsigned char *data = read_sub_sector(state, offset, &sect);

	if (!data)
		return;
	if (msdos_magic_present(data) && entry_at(data, 0).sys_ind == MINIX_PARTITION) {
		pp_append(state, " %s%d: <minix:", state->name, origin);
		for (int i = 0; i < 4 && state->next < state->limit; i++) {
			dos_entry e = entry_at(data, i);

			if (e.sys_ind == MINIX_PARTITION)
				put_partition(state, state->next++, e.start_sect, e.nr_sects);
		}
		pp_append(state, " >\n");
	}
	put_dev_sector(sect);
}

/* The labels some systems keep inside a DOS slice of their own type. */
void parse_subpartitions(struct parsed_partitions *state, u8 sys_ind, sector_t offset, sector_t size, int origin)
{
	switch (sys_ind) {
	case 0xA5: parse_bsd(state, offset, size, origin, "bsd"); break;
	case 0xA9: parse_bsd(state, offset, size, origin, "netbsd"); break;
	case 0xA6: parse_bsd(state, offset, size, origin, "openbsd"); break;
	case MINIX_PARTITION: parse_minix(state, offset, size, origin); break;
	case 0x63: parse_unixware(state, offset, size, origin); break;
	case 0x82:
	case 0xBF: parse_solaris_x86(state, offset, size, origin); break;
	default: break;
	}
}

} // namespace

extern "C" int msdos_partition(struct parsed_partitions *state)
{
	sector_t ssz = bdev_logical_block_size(state->bdev) / 512;
	Sector sect;
	unsigned char *data;

	if (!(READ_ONCE(state->bdev->bd_inode->i_size) >> 9)) {
		state->access_beyond_eod = true;
		return -1;
	}
	data = read_part_sector(state, 0, &sect);
	if (!data)
		return -1;
	if (aix_magic_present(state, data)) {
		put_dev_sector(sect);
		pp_append(state, " [AIX]");
		return 0;
	}
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 4; i++) {
		dos_entry e = entry_at(data, i);
		if (e.boot_ind != 0 && e.boot_ind != 0x80) {
			if (i == 0 && msdos_is_fat(data)) {
				put_dev_sector(sect);
				pp_append(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}
	for (int i = 0; i < 4; i++) {
		if (entry_at(data, i).sys_ind == 0xee) {
			put_dev_sector(sect);
			return 0;
		}
	}
	state->next = 5;
	u32 disksig = le32_at(data + 0x1b8);
	for (int slot = 1; slot <= 4; slot++) {
		dos_entry e = entry_at(data, slot - 1);
		sector_t start = (sector_t)e.start_sect * ssz, size = (sector_t)e.nr_sects * ssz;

		if (!size)
			continue;
		if (is_extended_partition(e)) {
			/* The extended entry itself shows as a tiny partition, enough for a boot loader. */
			sector_t n = ssz > 2 ? ssz : 2;
			put_partition(state, slot, start, size < n ? size : n);
			pp_append(state, " <");
			parse_extended(state, start, size, disksig, ssz);
			pp_append(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (e.sys_ind == 0xfd && slot < state->limit)
			state->parts[slot].flags = 1;
		if (e.sys_ind == 0x54)
			pp_append(state, "[DM]");
		if (e.sys_ind == 0x55)
			pp_append(state, "[EZD]");
	}
	pp_append(state, "\n");
	for (int slot = 1; slot <= 4; slot++) {
		dos_entry e = entry_at(data, slot - 1);

		if (e.nr_sects)
			parse_subpartitions(state, e.sys_ind, (sector_t)e.start_sect * ssz, (sector_t)e.nr_sects * ssz, slot);
	}
	put_dev_sector(sect);
	return 1;
}
