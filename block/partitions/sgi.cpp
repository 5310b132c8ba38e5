/*
 * SGI volume headers: sector 0, big-endian, a magic, a checksum over the
 * whole sector and sixteen partition entries recorded in their own slots.
 */
#include <varno/blkdev.h>
#include <varno/printk.h>
#include "check.h"

namespace {
constexpr u32 SGI_LABEL_MAGIC = 0x0BE5A941;
constexpr unsigned int SGI_PARTS_OFF = 312;	/* 16 entries of 12 bytes */
constexpr u32 SGI_TYPE_RAID = 0xFD;
} // namespace

extern "C" int sgi_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	if (be32_at(data) != SGI_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	u32 csum = 0;
	for (unsigned int i = 0; i < 512; i += 4)
		csum += be32_at(data + i);
	if (csum) {
		printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", state->name);
		put_dev_sector(sect);
		return 0;
	}
	for (int slot = 1; slot <= 16; slot++) {
		const unsigned char *p = data + SGI_PARTS_OFF + 12 * (slot - 1);
		const u32 blocks = be32_at(p), first = be32_at(p + 4);

		if (blocks) {
			put_partition(state, slot, first, blocks);
			if (be32_at(p + 8) == SGI_TYPE_RAID && slot < state->limit)
				state->parts[slot].flags = ADDPART_FLAG_RAID;
		}
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
