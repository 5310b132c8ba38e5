/*
 * Amiga Rigid Disk Blocks: the RDB sits in one of the first 16 blocks and
 * heads a linked list of partition blocks, each describing its partition
 * by cylinders in an environment vector. All numbers are big-endian.
 */
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "check.h"

namespace {

// Searches the first sectors for a valid RDSK block, takes the block size and list head from it,
// then walks the partition blocks and records the usable ones in the parsed state. The structures
// are laid over raw sector data as byte arrays, so be32_at does every number's conversion. The
// result is 1 if a partition was recorded, 0 if none was, and -1 if a read failed, even after some
// were recorded.
struct RigidDiskBlock {
	u8 rdb_ID[4];
	u8 rdb_SummedLongs[4];
	u8 rdb_ChkSum[4];
	u8 rdb_HostID[4];
	u8 rdb_BlockBytes[4];
	u8 rdb_Flags[4];
	u8 rdb_BadBlockList[4];
	u8 rdb_PartitionList[4];
	u8 rdb_FileSysHeaderList[4];
	u8 rdb_DriveInit[4];
	u8 rdb_Reserved1[6 * 4];
	u8 rdb_Cylinders[4];
	u8 rdb_Sectors[4];
	u8 rdb_Heads[4];
	u8 rdb_Interleave[4];
	u8 rdb_Park[4];
	u8 rdb_Reserved2[3 * 4];
	u8 rdb_WritePreComp[4];
	u8 rdb_ReducedWrite[4];
	u8 rdb_StepRate[4];
	u8 rdb_Reserved3[5 * 4];
	u8 rdb_RDBBlocksLo[4];
	u8 rdb_RDBBlocksHi[4];
	u8 rdb_LoCylinder[4];
	u8 rdb_HiCylinder[4];
	u8 rdb_CylBlocks[4];
	u8 rdb_AutoParkSeconds[4];
	u8 rdb_HighRDSKBlock[4];
	u8 rdb_Reserved4[4];
	char rdb_DiskVendor[8];
	char rdb_DiskProduct[16];
	char rdb_DiskRevision[4];
	char rdb_ControllerVendor[8];
	char rdb_ControllerProduct[16];
	char rdb_ControllerRevision[4];
	u8 rdb_Reserved5[10 * 4];
} __packed;
static_assert(sizeof(RigidDiskBlock) == 256);
static_assert(__builtin_offsetof(RigidDiskBlock, rdb_RDBBlocksLo) == 128);
static_assert(__builtin_offsetof(RigidDiskBlock, rdb_DiskVendor) == 160);

struct PartitionBlock {
	u8 pb_ID[4];
	u8 pb_SummedLongs[4];
	u8 pb_ChkSum[4];
	u8 pb_HostID[4];
	u8 pb_Next[4];
	u8 pb_Flags[4];
	u8 pb_Reserved1[2 * 4];
	u8 pb_DevFlags[4];
	u8 pb_DriveName[32];
	u8 pb_Reserved2[15 * 4];
	u8 pb_Environment[17 * 4];
	u8 pb_EReserved[15 * 4];
} __packed;
static_assert(sizeof(PartitionBlock) == 256);
static_assert(__builtin_offsetof(PartitionBlock, pb_Environment) == 128);

constexpr char IDNAME_RIGIDDISK[] = "RDSK";
constexpr char IDNAME_PARTITION[] = "PART";
constexpr int RDB_ALLOCATION_LIMIT = 16;
// Also bounds a list whose links form a loop.
constexpr int PARTITION_BLOCK_LIMIT = 16;
/* A word some tools leave stale; a checksum failing only on it is forgiven. */
constexpr unsigned int RDB_TRASHED_WORD = 0xdc;

/* Environment words. */
enum { DE_SIZE_BLOCK = 3, DE_SECS_PER_BLOCK = 4, DE_BLKS_PER_TRACK = 5, DE_RESERVED = 6, DE_LOW_CYL = 9,
       DE_UPPER_CYL = 10, DE_DOSTYPE = 16 };

// The block's big-endian words, stored checksum included, must add up to zero modulo 2^32. The
// mask caps the count at 127 words, or 508 bytes, which keeps the sum inside a 512-byte sector
// whatever the disk says.
bool checksum_ok(const unsigned char *block, const u8 *summed_longs)
{
	const unsigned int n = be32_at(summed_longs) & 0x7f;
	u32 sum = 0;

	for (unsigned int i = 0; i < n; i++)
		sum += be32_at(block + 4 * i);
	return sum == 0;
}

u32 env(const struct PartitionBlock *pb, int word) { return be32_at(pb->pb_Environment + 4 * word); }

} // namespace

extern "C" int amiga_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data;
	char b[BDEVNAME_SIZE];
	int blk, part, res = 0, slot = 1;
	u32 blksize = 1;

	// The release sits in the loop step, so a continue drops the sector, while a break leaves it
	// held for the code after the loop.
	for (blk = 0;; blk++, put_dev_sector(sect)) {
		if (blk == RDB_ALLOCATION_LIMIT)
			return 0;
		data = read_part_sector(state, (sector_t)blk, &sect);
		if (!data) {
			if (warn_no_part)
				printk(KERN_ERR "Dev %s: unable to read RDB block %d\n", bdevname(state->bdev, b), blk);
			return -1;
		}
		auto *rdb = (struct RigidDiskBlock *)data;
		if (memcmp(rdb->rdb_ID, IDNAME_RIGIDDISK, 4) != 0)
			continue;
		if (checksum_ok(data, rdb->rdb_SummedLongs))
			break;
		/* The block is the page cache's: only a copy may be patched. */
		unsigned char copy[512];
		memcpy(copy, data, sizeof(copy));
		memset(copy + RDB_TRASHED_WORD, 0, 4);
		if (checksum_ok(copy, rdb->rdb_SummedLongs)) {
			printk(KERN_ERR "Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
			break;
		}
		printk(KERN_ERR "Dev %s: RDB in block %d has bad checksum\n", bdevname(state->bdev, b), blk);
	}

	auto *rdb = (struct RigidDiskBlock *)data;
	// Block numbers in the list count in units of this size, while reads go by 512-byte sectors:
	// 1024 bytes gives 2, so block 5 is read at sector 10.
	blksize = be32_at(rdb->rdb_BlockBytes) / 512;
	pp_append(state, " RDSK (%d)", (int)(blksize * 512));
	blk = (int)be32_at(rdb->rdb_PartitionList);
	put_dev_sector(sect);

	// The signed test ends the list on zero and also on an all-ones link, which becomes -1.
	for (part = 1; blk > 0 && part <= PARTITION_BLOCK_LIMIT; part++, put_dev_sector(sect)) {
		const sector_t at = (sector_t)(u32)blk * blksize;

		data = read_part_sector(state, at, &sect);
		if (!data) {
			if (warn_no_part)
				printk(KERN_ERR "Dev %s: unable to read partition block %d\n", bdevname(state->bdev, b),
				       blk);
			res = -1;
			break;
		}
		auto *pb = (struct PartitionBlock *)data;
		// Taken before the checks, so a rejected block still leads on to the next one.
		blk = (int)be32_at(pb->pb_Next);
		if (memcmp(pb->pb_ID, IDNAME_PARTITION, 4) != 0 || !checksum_ok(data, pb->pb_SummedLongs))
			continue;

		/* Cylinders to sectors, in 32 bits as the format has it. */
		const u32 cyl_blocks = env(pb, DE_SIZE_BLOCK) * env(pb, DE_BLKS_PER_TRACK) * blksize;
		// The upper cylinder is inclusive, hence the + 1. With words 3 and 5 holding 4 and 32 and
		// a blksize of 1, a cylinder is 128 sectors; cylinders 2 to 11 then give 1280 sectors
		// starting at 256.
		const u32 nr_sects = (env(pb, DE_UPPER_CYL) + 1 - env(pb, DE_LOW_CYL)) * cyl_blocks;
		const u32 start_sect = env(pb, DE_LOW_CYL) * cyl_blocks;
		if (!nr_sects)
			continue;
		// The slot advances only here, so skipped blocks leave no gaps in the partition numbers,
		// whereas part counts every block visited.
		put_partition(state, slot++, start_sect, nr_sects);

		// The type is three characters and a final byte that is often a small number. A control
		// value is shown in caret form: 'D', 'O', 'S', 1 prints as DOS^A, since 1 + '@' is 'A'.
		const u8 *dt = pb->pb_Environment + 4 * DE_DOSTYPE;
		if (dt[3] < ' ')
			pp_append(state, " (%c%c%c^%c)", dt[0], dt[1], dt[2], dt[3] + '@');
		else
			pp_append(state, " (%c%c%c%c)", dt[0], dt[1], dt[2], dt[3]);
		pp_append(state, "(res %d spb %d)", (int)env(pb, DE_RESERVED), (int)env(pb, DE_SECS_PER_BLOCK));
		res = 1;
	}
	pp_append(state, "\n");
	return res;
}
