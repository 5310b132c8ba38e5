/*
 * OSF/Alpha disklabels: at byte 64 of sector 0, little-endian, two copies
 * of the magic and up to 18 entries recorded in their own slots.
 */
#include <varno/blkdev.h>
#include "check.h"

namespace {
constexpr u32 DISKLABELMAGIC = 0x82564557;
constexpr unsigned int LABEL_OFF = 64;
constexpr int MAX_OSF_PARTITIONS = 18;

/* The label at byte 64 of sector 0, little-endian (as this machine). */
struct disklabel {
	u32 d_magic;
	u16 d_type, d_subtype;
	u8 d_typename[16];
	u8 d_packname[16];
	u32 d_secsize;
	u32 d_nsectors;
	u32 d_ntracks;
	u32 d_ncylinders;
	u32 d_secpercyl;
	u32 d_secprtunit;
	u16 d_sparespertrack;
	u16 d_sparespercyl;
	u32 d_acylinders;
	u16 d_rpm, d_interleave, d_trackskew, d_cylskew;
	u32 d_headswitch, d_trkseek, d_flags;
	u32 d_drivedata[5];
	u32 d_spare[5];
	u32 d_magic2;
	u16 d_checksum;
	u16 d_npartitions;
	u32 d_bbsize, d_sbsize;
	// Each entry is 16 bytes and the fields before the array take 148, so 18 entries make 436
	// bytes; from byte 64 the label ends at byte 500, inside the sector.
	struct d_partition {
		u32 p_size;
		u32 p_offset;
		u32 p_fsize;
		u8 p_fstype;
		u8 p_frag;
		u16 p_cpg;
	} __attribute__((packed)) d_partitions[MAX_OSF_PARTITIONS];
} __attribute__((packed));
static_assert(sizeof(disklabel) == 148 + 16 * MAX_OSF_PARTITIONS && LABEL_OFF + sizeof(disklabel) <= 512);
} // namespace

extern "C" int osf_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const auto *label = reinterpret_cast<const struct disklabel *>(data + LABEL_OFF);
	// Both copies of the magic must match; otherwise the sector is released and 0 reports that no
	// such label was found.
	if (label->d_magic != DISKLABELMAGIC || label->d_magic2 != DISKLABELMAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	const int npartitions = label->d_npartitions;
	// The count comes from the disk and indexes d_partitions, so one above 18 rejects the whole
	// label instead of being cut down.
	if (npartitions > MAX_OSF_PARTITIONS) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0, slot = 1; i < npartitions && slot < state->limit; i++, slot++) {
		const auto &p = label->d_partitions[i];

		// An empty entry records nothing but still uses up its slot: with entries 0 and 2 filled,
		// the partitions are numbered 1 and 3.
		if (p.p_size)
			put_partition(state, slot, p.p_offset, p.p_size);
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
