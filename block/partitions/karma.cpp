/* Karma tables: two entries at byte 270 of sector 0, only those of type 0x4D count. */
#include <varno/blkdev.h>
#include "check.h"

namespace {
constexpr u16 KARMA_LABEL_MAGIC = 0xAB56;
constexpr u8 KARMA_FSTYPE = 0x4D;
} // namespace

extern "C" int karma_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	if (le16_at(data + 510) != KARMA_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0, slot = 1; i < 2 && slot < state->limit; i++, slot++) {
		const unsigned char *p = data + 270 + 16 * i;
		const u32 size = le32_at(p + 12);

		if (p[4] == KARMA_FSTYPE && size)
			put_partition(state, slot, le32_at(p + 8), size);
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
