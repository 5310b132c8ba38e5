/* Ultrix disklabels: eight entries at byte 440 of sector 31. */
#include <varno/blkdev.h>
#include "check.h"

namespace {
constexpr u32 PT_MAGIC = 0x032957;
constexpr u32 PT_VALID = 1;
constexpr sector_t LABEL_SECTOR = 31;
constexpr unsigned int LABEL_OFF = 440;
} // namespace

extern "C" int ultrix_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, LABEL_SECTOR, &sect);

	if (!data)
		return -1;
	const unsigned char *label = data + LABEL_OFF;
	if (le32_at(label) != PT_MAGIC || le32_at(label + 4) != PT_VALID) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 8; i++) {
		const unsigned char *p = label + 8 + 8 * i;
		const s32 nblocks = (s32)le32_at(p);

		if (nblocks)
			put_partition(state, i + 1, le32_at(p + 4), (sector_t)(s64)nblocks);
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
