/*
 * SGI volume headers: sector 0, big-endian, a magic, a checksum over the
 * whole sector and sixteen partition entries recorded in their own slots.
 */
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/printk.h>
#include "check.h"

namespace {
constexpr u32 SGI_LABEL_MAGIC = 0x0BE5A941;
constexpr u32 SGI_TYPE_RAID = 0xFD;

/* Sector 0 of an SGI disk; every number is big-endian (read with be32_at). */
struct sgi_disklabel {
	u32 magic_mushroom;
	u16 root_part_num;
	u16 swap_part_num;
	u8 boot_file[16];
	u8 _unused0[48];
	struct sgi_volume {
		u8 name[8];
		u32 block_num;
		u32 num_bytes;
	} __attribute__((packed)) volume[15];
	struct sgi_partition {
		u32 num_blocks;
		u32 first_block;
		u32 type;
	} __attribute__((packed)) partitions[16];
	u32 csum;
	u32 _unused1;
} __attribute__((packed));
static_assert(sizeof(sgi_disklabel) == 512);

u32 be32(const u32 &v) { return be32_at(reinterpret_cast<const unsigned char *>(&v)); }
} // namespace

extern "C" int sgi_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const auto *label = reinterpret_cast<const struct sgi_disklabel *>(data);
	if (be32(label->magic_mushroom) != SGI_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	u32 csum = 0;
	for (unsigned int i = 0; i < 512; i += 4)
		csum += be32_at(data + i);
	if (csum) {
		char b[BDEVNAME_SIZE];

		/* the device's own name: the scan's name is only "p" for a disk whose name ends in a digit */
		printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", bdevname(state->bdev, b));
		put_dev_sector(sect);
		return 0;
	}
	for (int slot = 1; slot <= 16; slot++) {
		const auto &p = label->partitions[slot - 1];
		const u32 blocks = be32(p.num_blocks), first = be32(p.first_block);

		if (blocks) {
			put_partition(state, slot, first, blocks);
			if (be32(p.type) == SGI_TYPE_RAID && slot < state->limit)
				state->parts[slot].flags = ADDPART_FLAG_RAID;
		}
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
