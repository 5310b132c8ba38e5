/* Ultrix disklabels: eight entries at byte 440 of sector 31. */
#include <varno/blkdev.h>
#include "check.h"

namespace {
constexpr u32 PT_MAGIC = 0x032957;
constexpr u32 PT_VALID = 1;
constexpr sector_t LABEL_SECTOR = 31;
constexpr unsigned int LABEL_OFF = 440;

/* The label, in this machine's (little-endian) order. */
struct ultrix_disklabel {
	u32 pt_magic;
	u32 pt_valid;
	struct pt_info {
		s32 pi_nblocks;
		u32 pi_blkoff;
	} pt_part[8];
} __attribute__((packed));
// Eight bytes of magic and flag plus eight 8-byte entries make 72, so from byte 440 the label ends
// exactly at byte 512.
static_assert(LABEL_OFF + sizeof(ultrix_disklabel) <= 512);
} // namespace

extern "C" int ultrix_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, LABEL_SECTOR, &sect);

	if (!data)
		return -1;
	const auto *label = reinterpret_cast<const struct ultrix_disklabel *>(data + LABEL_OFF);
	if (label->pt_magic != PT_MAGIC || label->pt_valid != PT_VALID) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 8; i++) {
		const auto &p = label->pt_part[i];

		if (p.pi_nblocks)
			put_partition(state, i + 1, p.pi_blkoff, (sector_t)(s64)p.pi_nblocks);
	}
	pp_append(state, "\n");
	// label and p point into the sector's buffer, so it is released only after the last entry is
	// read.
	put_dev_sector(sect);
	// A valid label counts as recognised even when all eight entries are empty.
	return 1;
}
