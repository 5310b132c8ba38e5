/*
 * Apple partition maps: a driver descriptor in sector 0 gives the block
 * size; map entry k lies in block k and describes slot k.
 */
#include <varno/blkdev.h>
#include <varno/string.h>
#include "check.h"

namespace {
constexpr u16 MAC_DRIVER_MAGIC = 0x4552;	/* "ER" */
constexpr u16 MAC_PARTITION_MAGIC = 0x504D;	/* "PM" */
constexpr unsigned int MAC_ENTRY_SIZE = 136;
constexpr u32 MAC_MAX_MAP = 256;

/* Sector 0: the driver descriptor. Every number is big-endian (read with be16/be32). */
struct mac_driver_desc {
	u16 signature;
	u16 block_size;
	u32 block_count;
} __attribute__((packed));

/* One map entry, at the start of its map block. */
struct mac_partition {
	u16 signature;
	u16 res1;
	u32 map_count;
	u32 start_block;
	u32 block_count;
	char name[32];
	char type[32];
	u32 data_start;
	u32 data_count;
	u32 status;
	u32 boot_start;
	u32 boot_size;
	u32 boot_load;
	u32 boot_load2;
	u32 boot_entry;
	u32 boot_entry2;
	u32 boot_cksum;
	char processor[16];
} __attribute__((packed));
static_assert(sizeof(mac_partition) == MAC_ENTRY_SIZE);

u16 be16(const u16 &v) { return be16_at(reinterpret_cast<const unsigned char *>(&v)); }
u32 be32(const u32 &v) { return be32_at(reinterpret_cast<const unsigned char *>(&v)); }
} // namespace

extern "C" int mac_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const auto *md = reinterpret_cast<const struct mac_driver_desc *>(data);
	if (be16(md->signature) != MAC_DRIVER_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	const unsigned int secsize = be16(md->block_size);
	put_dev_sector(sect);
	const unsigned int datasize = secsize & ~511u;
	data = read_part_sector(state, datasize / 512, &sect);
	if (!data)
		return -1;
	const unsigned int partoffset = secsize % 512;
	/* the entry must also lie within the one sector read for it */
	if (partoffset + MAC_ENTRY_SIZE > datasize || partoffset + MAC_ENTRY_SIZE > 512) {
		put_dev_sector(sect);
		return -1;
	}
	const auto *part = reinterpret_cast<const struct mac_partition *>(data + partoffset);
	if (be16(part->signature) != MAC_PARTITION_MAGIC || be32(part->map_count) >= MAC_MAX_MAP) {
		put_dev_sector(sect);
		return 0;
	}
	u32 blocks_in_map = be32(part->map_count);
	if (blocks_in_map >= (u32)state->limit)
		blocks_in_map = (u32)state->limit - 1;
	pp_append(state, " [mac]");
	const u32 scale = secsize / 512;
	for (u32 slot = 1; slot <= blocks_in_map; slot++) {
		const u64 pos = (u64)slot * secsize;

		put_dev_sector(sect);
		data = read_part_sector(state, pos / 512, &sect);
		if (!data)
			return -1;
		if (pos % 512 + MAC_ENTRY_SIZE > 512) {
			/* a block size that is not a whole number of sectors puts this entry across two */
			put_dev_sector(sect);
			return -1;
		}
		part = reinterpret_cast<const struct mac_partition *>(data + pos % 512);
		if (be16(part->signature) != MAC_PARTITION_MAGIC)
			break;
		/* Both products in 32 bits, as the map's own block numbers are. */
		put_partition(state, (int)slot, (u32)(be32(part->start_block) * scale),
			      (u32)(be32(part->block_count) * scale));
		if (!strncasecmp(part->type, "Varno_RAID", 10))
			state->parts[slot].flags = ADDPART_FLAG_RAID;
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
