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
} // namespace

extern "C" int osf_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const unsigned char *label = data + LABEL_OFF;
	if (le32_at(label) != DISKLABELMAGIC || le32_at(label + 132) != DISKLABELMAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	const int npartitions = le16_at(label + 138);
	if (npartitions > MAX_OSF_PARTITIONS) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0, slot = 1; i < npartitions && slot < state->limit; i++, slot++) {
		const unsigned char *p = label + 148 + 16 * i;
		const u32 size = le32_at(p);

		if (size)
			put_partition(state, slot, le32_at(p + 4), size);
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
