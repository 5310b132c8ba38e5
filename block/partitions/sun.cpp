/*
 * Sun disklabels: sector 0, big-endian, a magic and an XOR checksum over the
 * whole sector; eight entries in cylinders, with the VTOC's ids marking RAID
 * members and the whole-disk slice when the VTOC can be trusted.
 */
#include <varno/blkdev.h>
#include <varno/printk.h>
#include "check.h"

namespace {
constexpr u16 SUN_LABEL_MAGIC = 0xDABE;
constexpr u32 SUN_VTOC_SANITY = 0x600DDEEE;
constexpr u16 SUN_ID_RAID = 0xFD;
constexpr u16 SUN_ID_WHOLE_DISK = 5;
} // namespace

extern "C" int sun_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	if (be16_at(data + 508) != SUN_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	u16 csum = 0;
	for (unsigned int i = 0; i < 512; i += 2)
		csum ^= be16_at(data + i);
	if (csum) {
		printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", state->name);
		put_dev_sector(sect);
		return 0;
	}
	const u32 version = be32_at(data + 128), sanity = be32_at(data + 188);
	const u16 nparts = be16_at(data + 140);
	const bool use_vtoc = (sanity == SUN_VTOC_SANITY && version == 1 && nparts <= 8) ||
			      (!sanity && !version && !nparts);
	const int n = sanity == SUN_VTOC_SANITY && version == 1 && nparts <= 8 ? nparts : 8;
	const u32 spc = (u32)be16_at(data + 436) * be16_at(data + 438);

	for (int i = 0; i < n; i++) {
		const int slot = i + 1;
		const unsigned char *p = data + 444 + 8 * i;
		const u32 num_sectors = be32_at(p + 4);

		if (!num_sectors)
			continue;
		put_partition(state, slot, (sector_t)be32_at(p) * spc, num_sectors);
		if (slot >= state->limit)
			continue;
		state->parts[slot].flags = 0;
		if (use_vtoc) {
			const u16 id = be16_at(data + 142 + 4 * i);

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
