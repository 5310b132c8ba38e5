/*
 * Acorn ICS tables: sector 0 holds a list of (start, size) pairs guarded by
 * a byte sum. A negative size hides a partition from the ICS driver; one
 * whose first sector is marked "VarnoPart" is ours and begins a sector on.
 */
#include <varno/blkdev.h>
#include <varno/string.h>
#include "check.h"

namespace {

struct ics_part {
	u8 start[4];	/* little-endian, unsigned */
	u8 size[4];	/* little-endian, signed; 0 ends the list */
} __packed;
static_assert(sizeof(ics_part) == 8);

constexpr unsigned int ICS_CSUM_OFF = 508;
constexpr u32 ICS_CSUM_BASE = 0x50617274;
constexpr char ICS_VARNO_MAGIC[] = "VarnoPart";

bool valid_ics_sector(const unsigned char *data)
{
	u32 sum = ICS_CSUM_BASE;

	for (unsigned int i = 0; i < ICS_CSUM_OFF; i++)
		sum += data[i];
	return sum == le32_at(data + ICS_CSUM_OFF);
}

/* A hidden partition whose first sector carries our mark. */
bool adfspart_check_ICSVarno(struct parsed_partitions *state, u32 start)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, start, &sect);
	bool ours;

	if (!data)
		return false;
	ours = memcmp(data, ICS_VARNO_MAGIC, sizeof(ICS_VARNO_MAGIC) - 1) == 0;
	put_dev_sector(sect);
	return ours;
}

} // namespace

extern "C" int adfspart_check_ICS(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	int slot = 1;

	if (!data)
		return -1;
	if (!valid_ics_sector(data)) {
		put_dev_sector(sect);
		return 0;
	}
	pp_append(state, " [ICS]");
	for (unsigned int off = 0; off + sizeof(ics_part) <= ICS_CSUM_OFF && slot != state->limit;
	     off += sizeof(ics_part)) {
		const struct ics_part *p = (const struct ics_part *)(data + off);
		u32 start = le32_at(p->start);
		const s32 raw = (s32)le32_at(p->size);
		u32 size = raw < 0 ? 0u - (u32)raw : (u32)raw;

		if (raw == 0)
			break;
		if (raw < 0 && size > 1 && adfspart_check_ICSVarno(state, start)) {
			start += 1;
			size -= 1;
		}
		if (size)
			put_partition(state, slot++, start, size);
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
