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
} // namespace

extern "C" int mac_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	if (be16_at(data) != MAC_DRIVER_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	const unsigned int secsize = be16_at(data + 2);
	put_dev_sector(sect);
	const unsigned int datasize = secsize & ~511u;
	data = read_part_sector(state, datasize / 512, &sect);
	if (!data)
		return -1;
	const unsigned int partoffset = secsize % 512;
	if (partoffset + MAC_ENTRY_SIZE > datasize) {
		put_dev_sector(sect);
		return -1;
	}
	const unsigned char *part = data + partoffset;
	if (be16_at(part) != MAC_PARTITION_MAGIC || be32_at(part + 4) >= MAC_MAX_MAP) {
		put_dev_sector(sect);
		return 0;
	}
	u32 blocks_in_map = be32_at(part + 4);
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
		part = data + pos % 512;
		if (be16_at(part) != MAC_PARTITION_MAGIC)
			break;
		/* Both products in 32 bits, as the map's own block numbers are. */
		put_partition(state, (int)slot, (u32)(be32_at(part + 8) * scale), (u32)(be32_at(part + 12) * scale));
		if (!strncasecmp((const char *)part + 48, "Varno_RAID", 10))
			state->parts[slot].flags = ADDPART_FLAG_RAID;
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
