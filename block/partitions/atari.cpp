/*
 * Atari AHDI root sectors: four primary entries, an XGM entry leading a
 * chain of extended root sectors, and the eight ICD entries some drivers
 * add. Numbers are big-endian; only 512-byte logical blocks are known.
 */
#include <varno/blkdev.h>
#include <varno/ctype.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "check.h"

namespace {

struct partition_info {
	u8 flg;		/* bit 0: in use */
	char id[3];	/* "GEM", "BGM", "XGM", ... */
	u8 st[4];	/* first sector */
	u8 siz[4];	/* length in sectors */
} __packed;
static_assert(sizeof(partition_info) == 12);

struct rootsector {
	char unused[0x156];
	struct partition_info icdpart[8];
	char unused2[0xc];
	u8 hd_siz[4];
	struct partition_info part[4];
	u8 bsl_st[4];
	u8 bsl_cnt[4];
	u8 checksum[2];
} __packed;
static_assert(sizeof(rootsector) == 512);
static_assert(__builtin_offsetof(rootsector, part) == 454);

bool ok_id(const char *id)
{
	static constexpr const char *icd_ids[] = {"GEM", "BGM", "VRN", "SWP", "RAW"};

	for (const char *ok : icd_ids)
		if (memcmp(id, ok, 3) == 0)
			return true;
	return false;
}

bool valid_partition(const struct partition_info *pi, u32 hd_size)
{
	const u32 st = be32_at(pi->st), siz = be32_at(pi->siz);

	return (pi->flg & 1) && isalnum(pi->id[0]) && isalnum(pi->id[1]) && isalnum(pi->id[2]) && st <= hd_size &&
	       (u32)(st + siz) <= hd_size;
}

/*
 * The extended chain from the XGM entry starting at @ext: each link holds
 * one partition (relative to the link) and the next link (relative to
 * @ext). Returns false when a link could not be read.
 */
bool read_xgm_chain(struct parsed_partitions *state, u32 ext, int *slot)
{
	u32 partsect = ext;

	for (;;) {
		Sector sect;
		auto *xrs = (struct rootsector *)read_part_sector(state, partsect, &sect);

		if (!xrs) {
			printk(" block %ld read failed\n", (long)partsect);
			return false;
		}
		if (!(xrs->part[0].flg & 1)) {
			printk("\nFirst sub-partition in extended partition is not valid!\n");
			put_dev_sector(sect);
			break;
		}
		put_partition(state, *slot, (sector_t)partsect + be32_at(xrs->part[0].st), be32_at(xrs->part[0].siz));
		if (!(xrs->part[1].flg & 1)) {
			put_dev_sector(sect);
			break;
		}
		if (memcmp(xrs->part[1].id, "XGM", 3) != 0) {
			printk("\nID of extended partition is not XGM!\n");
			put_dev_sector(sect);
			break;
		}
		partsect = be32_at(xrs->part[1].st) + ext;
		put_dev_sector(sect);
		if (++*slot == state->limit) {
			printk("\nMaximum number of partitions reached!\n");
			break;
		}
	}
	return true;
}

} // namespace

extern "C" int atari_partition(struct parsed_partitions *state)
{
	Sector sect;
	struct rootsector *rs;
	bool xgm = false;
	int slot;

	if (bdev_logical_block_size(state->bdev) != 512)
		return 0;
	rs = (struct rootsector *)read_part_sector(state, 0, &sect);
	if (!rs)
		return -1;

	const u32 hd_size = (u32)(READ_ONCE(state->bdev->bd_inode->i_size) >> 9);
	bool any_valid = false;
	for (const auto &pi : rs->part)
		any_valid |= valid_partition(&pi, hd_size);
	if (!any_valid) {
		put_dev_sector(sect);
		return 0;
	}

	pp_append(state, " AHDI");
	slot = 1;
	for (int i = 0; i < 4 && slot < state->limit; i++, slot++) {
		const struct partition_info *pi = &rs->part[i];

		if (!(pi->flg & 1))
			continue;
		if (memcmp(pi->id, "XGM", 3) != 0) {
			put_partition(state, slot, be32_at(pi->st), be32_at(pi->siz));
			continue;
		}
		xgm = true;
		pp_append(state, " XGM<");
		if (!read_xgm_chain(state, be32_at(pi->st), &slot)) {
			put_dev_sector(sect);
			return -1;
		}
		pp_append(state, " >");
	}

	/* ICD entries only where no extended chain was found */
	if (!xgm && ok_id(rs->icdpart[0].id)) {
		pp_append(state, " ICD<");
		for (int i = 0; i < 8 && slot < state->limit; i++, slot++) {
			const struct partition_info *pi = &rs->icdpart[i];

			if ((pi->flg & 1) && ok_id(pi->id))
				put_partition(state, slot, be32_at(pi->st), be32_at(pi->siz));
		}
		pp_append(state, " >");
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
