/* Karma tables: two entries at byte 270 of sector 0, only those of type 0x4D count. */
#include <varno/blkdev.h>
#include "check.h"

namespace {
constexpr u16 KARMA_LABEL_MAGIC = 0xAB56;
constexpr u8 KARMA_FSTYPE = 0x4D;

/* Sector 0 of a Karma disk, little-endian (as this machine). */
struct karma_label {
	u8 d_reserved[270];
	struct {
		u8 p_res[4];
		u8 p_fstype;
		u8 p_res2[3];
		u32 p_offset;
		u32 p_size;
	} __attribute__((packed)) d_partitions[2];
	u8 d_blank[208];
	u16 d_magic;
} __attribute__((packed));
static_assert(sizeof(karma_label) == 512);
} // namespace

extern "C" int karma_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	const auto *label = reinterpret_cast<const struct karma_label *>(data);
	if (label->d_magic != KARMA_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0, slot = 1; i < 2 && slot < state->limit; i++, slot++) {
		const auto &p = label->d_partitions[i];

		if (p.p_fstype == KARMA_FSTYPE && p.p_size)
			put_partition(state, slot, p.p_offset, p.p_size);
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
