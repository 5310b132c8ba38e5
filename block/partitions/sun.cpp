/*
 * Sun disklabels: sector 0, big-endian, a magic and an XOR checksum over the
 * whole sector; eight entries in cylinders, with the VTOC's ids marking RAID
 * members and the whole-disk slice when the VTOC can be trusted.
 */
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/printk.h>
#include "check.h"

namespace {
constexpr u16 SUN_LABEL_MAGIC = 0xDABE;
constexpr u32 SUN_VTOC_SANITY = 0x600DDEEE;
constexpr u16 SUN_ID_RAID = 0xFD;
constexpr u16 SUN_ID_WHOLE_DISK = 5;

/* Sector 0 of a Sun disk; every number is big-endian (read with be16/be32). */
struct sun_disklabel {
	u8 info[128];
	struct sun_vtoc {
		u32 version;
		u8 volume[8];
		u16 nparts;
		struct sun_info {
			u16 id;
			u16 flags;
		} __attribute__((packed)) infos[8];
		u16 padding;
		u32 bootinfo[3];
		u32 sanity;
		u32 reserved[10];
		u32 timestamp[8];
	} __attribute__((packed)) vtoc;
	u32 write_reinstruct;
	u32 read_reinstruct;
	u8 spare[148];
	u16 rspeed, pcylcount, sparecyl, obs1, obs2, ilfact, ncyl, nacyl, ntrks, nsect, obs3, obs4;
	struct sun_partition {
		u32 start_cylinder;
		u32 num_sectors;
	} __attribute__((packed)) partitions[8];
	u16 magic;
	u16 csum;
} __attribute__((packed));
static_assert(sizeof(sun_disklabel) == 512);

u16 be16(const u16 &v) { return be16_at(reinterpret_cast<const unsigned char *>(&v)); }
u32 be32(const u32 &v) { return be32_at(reinterpret_cast<const unsigned char *>(&v)); }
} // namespace

extern "C" int sun_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const auto *label = reinterpret_cast<const struct sun_disklabel *>(data);
	if (be16(label->magic) != SUN_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	u16 csum = 0;
	for (unsigned int i = 0; i < 512; i += 2)
		csum ^= be16_at(data + i);
	if (csum) {
		char b[BDEVNAME_SIZE];

		/* the device's own name: the scan's name is only "p" for a disk whose name ends in a digit */
		printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", bdevname(state->bdev, b));
		put_dev_sector(sect);
		return 0;
	}
	const u32 version = be32(label->vtoc.version), sanity = be32(label->vtoc.sanity);
	const u16 nparts = be16(label->vtoc.nparts);
	const bool use_vtoc = (sanity == SUN_VTOC_SANITY && version == 1 && nparts <= 8) ||
			      (!sanity && !version && !nparts);
	const int n = sanity == SUN_VTOC_SANITY && version == 1 && nparts <= 8 ? nparts : 8;
	const u32 spc = (u32)be16(label->ntrks) * be16(label->nsect);

	for (int i = 0; i < n; i++) {
		const int slot = i + 1;
		const auto &p = label->partitions[i];
		const u32 num_sectors = be32(p.num_sectors);

		if (!num_sectors)
			continue;
		put_partition(state, slot, (sector_t)be32(p.start_cylinder) * spc, num_sectors);
		if (slot >= state->limit)
			continue;
		state->parts[slot].flags = 0;
		if (use_vtoc) {
			const u16 id = be16(label->vtoc.infos[i].id);

			if (id == SUN_ID_RAID)
				state->parts[slot].flags |= ADDPART_FLAG_RAID;
			else if (id == SUN_ID_WHOLE_DISK)
				state->parts[slot].flags |= ADDPART_FLAG_WHOLEDISK;
		}
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
