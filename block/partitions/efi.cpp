/*
 * GUID partition tables: a protective MBR, the primary header at block 1
 * and the alternate one it names, each checked with CRC-32 before use.
 */
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/ctype.h>
#include <varno/printk.h>
#include <varno/crc32.h>
#include <varno/vmalloc.h>
#include <varno/init.h>
#include "check.h"

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL;
constexpr u32 GPT_ENTRY_SIZE = 128;
// Size of the packed gpt_header. A smaller header_size would leave some of the fields used here
// outside the checksum.
constexpr u32 GPT_HEADER_MIN = 92;
// In bytes: at 128 bytes an entry this allows 32768 entries, and so bounds the allocation a header
// can ask for.
constexpr u64 GPT_ARRAY_MAX = 4194304;

// Laid over the block as read from the disk, so the fields are used without byte swapping and the
// machine must be little-endian. Every lba counts logical blocks, not 512-byte sectors.
struct gpt_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	// Computed over header_size bytes with this field itself taken as zero.
	u32 header_crc32;
	u32 reserved1;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	u8 disk_guid[16];
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
} __attribute__((packed));
static_assert(sizeof(gpt_header) == 92);

// ending_lba is inclusive, and an all-zero type GUID marks an unused entry. The name is 36 UTF-16
// units and need not be terminated.
struct gpt_entry {
	u8 partition_type_guid[16];
	u8 unique_partition_guid[16];
	u64 starting_lba;
	u64 ending_lba;
	u64 attributes;
	u16 partition_name[36];
} __attribute__((packed));
static_assert(sizeof(gpt_entry) == 128);

/* One of the four records of the MBR in front of a GPT disk. */
struct gpt_mbr_record {
	u8 boot_indicator;
	u8 start_head;
	u8 start_sector;
	u8 start_track;
	u8 os_type;
	u8 end_head;
	u8 end_sector;
	u8 end_track;
	u32 starting_lba;
	u32 size_in_lba;
} __attribute__((packed));
static_assert(sizeof(gpt_mbr_record) == 16);

// The parts add up to one sector: 440 + 4 + 2 + 4 * 16 + 2 = 512 bytes.
struct legacy_mbr {
	u8 boot_code[440];
	u32 unique_mbr_signature;
	u16 unknown;
	struct gpt_mbr_record partition_record[4];
	u16 signature;
} __attribute__((packed));
static_assert(sizeof(legacy_mbr) == 512);

constexpr u16 MSDOS_MBR_SIGNATURE = 0xAA55;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xEE;

constexpr u8 RAID_GUID[16] = {0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
			      0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E};

// Set by the "gpt" boot parameter. It skips the MBR test and lets find_valid_gpt look for an
// alternate header in the last block.
int force_gpt;

// crc32_le inverts neither its seed nor its result, so both inversions of the standard CRC-32 are
// done here.
u32 efi_crc32(const void *buf, size_t len)
{
	return crc32_le(~0U, buf, len) ^ ~0U;
}

// A disk of 1 MiB gives 2047 with 512-byte blocks and 255 with 4096-byte blocks.
u64 last_lba(struct parsed_partitions *state)
{
	u64 bytes = (u64)READ_ONCE(state->bdev->bd_inode->i_size);
	return bytes / bdev_logical_block_size(state->bdev) - 1;
}

/* Copies count bytes from logical block lba on, sector by sector. */
size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
	// Sectors are read in units of 512 bytes: with 4096-byte blocks, lba 2 starts at sector 16.
	u64 n = lba * (bdev_logical_block_size(state->bdev) / 512);
	size_t total = 0;

	// Only the starting block is checked here. A copy that runs off the disk stops at the failed
	// sector and returns a short count, so callers must compare the result with the size they
	// asked for.
	if (!buffer || lba > last_lba(state))
		return 0;
	while (count) {
		Sector sect;
		unsigned char *data = read_part_sector(state, n++, &sect);
		size_t copied = count < 512 ? count : 512;

		if (!data)
			break;
		memcpy(buffer, data, copied);
		put_dev_sector(sect);
		buffer += copied;
		total += copied;
		count -= copied;
	}
	return total;
}

// One record of type 0xEE starting at block 1 is enough, whether or not other partitions stand
// beside it. The size recorded there is merely logged when it disagrees with the disk.
bool protective_mbr_ok(struct parsed_partitions *state)
{
	struct legacy_mbr mbr;
	int protective = -1;
	bool hybrid = false;

	if (read_lba(state, 0, (u8 *)&mbr, sizeof(mbr)) < sizeof(mbr))
		return false;
	if (mbr.signature != MSDOS_MBR_SIGNATURE)
		return false;
	for (int i = 0; i < 4; i++) {
		const struct gpt_mbr_record &r = mbr.partition_record[i];
		if (protective < 0 && r.os_type == EFI_PMBR_OSTYPE_EFI_GPT && r.starting_lba == 1)
			protective = i;
		// Types 0xEE, 0x07, 0, 0 make a hybrid MBR; 0xEE, 0, 0, 0 a purely protective one.
		if (r.os_type != EFI_PMBR_OSTYPE_EFI_GPT && r.os_type != 0)
			hybrid = true;
	}
	if (protective < 0)
		return false;
	pr_debug("Device has a %s MBR\n", hybrid ? "hybrid" : "protective");
	if (!hybrid) {
		u32 size = mbr.partition_record[protective].size_in_lba;
		u32 total = (u32)(READ_ONCE(state->bdev->bd_inode->i_size) >> 9);
		// 0xFFFFFFFF is accepted as well, being the value used when the disk's size does not fit
		// in 32 bits.
		if (size != total - 1 && size != 0xFFFFFFFFU)
			pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", size,
				 total - 1 < 0xFFFFFFFFU ? total - 1 : 0xFFFFFFFFU);
	}
	return true;
}

/* Logs where the two valid headers disagree; differences never reject a table. */
void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba)
{
	bool error_found = false;

	if (!pgpt || !agpt)
		return;
	// Logs one mismatch and remembers it for the closing hint. With values false the number line
	// is left out, as for GUIDs, which are compared as bytes.
	auto differ = [&](bool cond, const char *what, long long a, long long b, bool values = true) {
		if (!cond)
			return;
		pr_warn("%s", what);
		if (values)
			pr_warn("GPT:%lld != %lld\n", a, b);
		error_found = true;
	};
	differ(pgpt->my_lba != agpt->alternate_lba, "GPT:Primary header LBA != Alt. header alternate_lba\n",
	       (long long)pgpt->my_lba, (long long)agpt->alternate_lba);
	differ(pgpt->alternate_lba != agpt->my_lba, "GPT:Primary header alternate_lba != Alt. header my_lba\n",
	       (long long)pgpt->alternate_lba, (long long)agpt->my_lba);
	differ(pgpt->first_usable_lba != agpt->first_usable_lba, "GPT:first_usable_lbas don't match.\n",
	       (long long)pgpt->first_usable_lba, (long long)agpt->first_usable_lba);
	differ(pgpt->last_usable_lba != agpt->last_usable_lba, "GPT:last_usable_lbas don't match.\n",
	       (long long)pgpt->last_usable_lba, (long long)agpt->last_usable_lba);
	differ(memcmp(pgpt->disk_guid, agpt->disk_guid, 16) != 0, "GPT:disk_guids don't match.\n", 0, 0, false);
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
			agpt->num_partition_entries);
		error_found = true;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found = true;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found = true;
	}
	differ(pgpt->alternate_lba != lastlba,
	       "GPT:Primary header thinks Alt. header is not at the end of the disk.\n",
	       (long long)pgpt->alternate_lba, (long long)lastlba);
	differ(agpt->my_lba != lastlba, "GPT:Alternate GPT header not at the end of the disk.\n",
	       (long long)agpt->my_lba, (long long)lastlba);
	if (error_found)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

/* The header at lba and its entry array, both checked; false with nothing allocated. */
bool is_gpt_valid(struct parsed_partitions *state, u64 lba, gpt_header **gpt, gpt_entry **ptes)
{
	unsigned int bs = bdev_logical_block_size(state->bdev);
	u64 lastlba = last_lba(state);

	*gpt = nullptr;
	*ptes = nullptr;
	// On success this block becomes *gpt and the caller must kfree it; the entry array comes from
	// vzalloc and needs kvfree.
	u8 *block = (u8 *)kzalloc(bs, GFP_KERNEL);
	if (!block)
		return false;
	if (read_lba(state, lba, block, bs) < bs)
		goto fail;
	{
		gpt_header *h = (gpt_header *)block;
		if (h->signature != GPT_HEADER_SIGNATURE) {
			pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n",
				 (long long)h->signature, (long long)GPT_HEADER_SIGNATURE);
			goto fail;
		}
		// Both size tests must precede the checksum: header_size decides how many bytes efi_crc32
		// reads from a buffer of only bs bytes.
		if (h->header_size > bs) {
			pr_debug("GUID Partition Table Header size is too large: %u > %u\n", h->header_size, bs);
			goto fail;
		}
		if (h->header_size < GPT_HEADER_MIN) {
			pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", h->header_size,
				 (size_t)GPT_HEADER_MIN);
			goto fail;
		}
		u32 origcrc = h->header_crc32;
		// The field is zeroed for the calculation and then restored, because the caller receives
		// this same buffer.
		h->header_crc32 = 0;
		u32 crc = efi_crc32(h, h->header_size);
		h->header_crc32 = origcrc;
		if (crc != origcrc) {
			pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
			goto fail;
		}
		// A header must name the block it was read from, so an intact copy lying elsewhere is
		// refused.
		if (h->my_lba != lba) {
			pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)h->my_lba, (long long)lba);
			goto fail;
		}
		if (h->first_usable_lba > lastlba) {
			pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", (long long)h->first_usable_lba,
				 (long long)lastlba);
			goto fail;
		}
		if (h->last_usable_lba > lastlba) {
			pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)h->last_usable_lba,
				 (long long)lastlba);
			goto fail;
		}
		if (h->last_usable_lba < h->first_usable_lba) {
			pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)h->last_usable_lba,
				 (long long)h->first_usable_lba);
			goto fail;
		}
		// The entries are indexed as an array of gpt_entry, which works only for this exact size.
		if (h->sizeof_partition_entry != GPT_ENTRY_SIZE) {
			pr_debug("GUID Partition Entry Size check failed.\n");
			goto fail;
		}
		// Widened before multiplying: 0x2000000 entries of 128 bytes would wrap to 0 in 32 bits
		// and slip under the limit.
		u64 array = (u64)h->num_partition_entries * GPT_ENTRY_SIZE;
		if (array > GPT_ARRAY_MAX) {
			pr_debug("GUID Partition Table is too large: %llu > %lu bytes\n", (unsigned long long)array,
				 (unsigned long)GPT_ARRAY_MAX);
			goto fail;
		}
		if (!array)
			goto fail;
		gpt_entry *e = (gpt_entry *)vzalloc(array);
		if (!e)
			goto fail;
		/* An array cut short by the disk's end fails as silently as a missing one. */
		if (read_lba(state, h->partition_entry_lba, (u8 *)e, array) < array) {
			kvfree(e);
			goto fail;
		}
		// Covers all the entries, used or not, so one changed byte rejects the whole table.
		if (efi_crc32(e, array) != h->partition_entry_array_crc32) {
			pr_debug("GUID Partition Entry Array CRC check failed.\n");
			kvfree(e);
			goto fail;
		}
		*gpt = h;
		*ptes = e;
		return true;
	}
fail:
	kfree(block);
	return false;
}

// On true the caller owns both the header and the entries; on false nothing stays allocated.
bool find_valid_gpt(struct parsed_partitions *state, gpt_header **gpt, gpt_entry **ptes)
{
	gpt_header *pgpt = nullptr, *agpt = nullptr;
	gpt_entry *pptes = nullptr, *aptes = nullptr;
	u64 lastlba = last_lba(state);

	if (!force_gpt && !protective_mbr_ok(state))
		return false;
	bool good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
	bool good_agpt = false;
	// The alternate header's place is known only from a valid primary one. Without force_gpt a bad
	// primary header therefore ends the search, even if the alternate is intact.
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, pgpt->alternate_lba, &agpt, &aptes);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
	if (!good_pgpt && !good_agpt)
		return false;
	compare_gpts(good_pgpt ? pgpt : nullptr, good_agpt ? agpt : nullptr, lastlba);
	// The primary table wins when both are valid. The alternate's buffers are then released; they
	// are null if it failed, which kfree and kvfree accept.
	if (good_pgpt) {
		*gpt = pgpt;
		*ptes = pptes;
		kfree(agpt);
		kvfree(aptes);
		if (!good_agpt)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		return true;
	}
	*gpt = agpt;
	*ptes = aptes;
	pr_warn("Primary GPT is invalid, using alternate GPT.\n");
	return true;
}

bool guid_is_zero(const u8 *g)
{
	for (int i = 0; i < 16; i++)
		if (g[i])
			return false;
	return true;
}

// Returning 1 tells the boot code that the option was handled.
int __init force_gpt_fn(char *str)
{
	force_gpt = 1;
	return 1;
}

} // namespace
__setup("gpt", force_gpt_fn);

extern "C" int efi_partition(struct parsed_partitions *state)
{
	gpt_header *gpt = nullptr;
	gpt_entry *ptes = nullptr;
	// Sectors per logical block, 8 for 4096-byte blocks; partitions are recorded in 512-byte
	// sectors.
	sector_t ssz = bdev_logical_block_size(state->bdev) / 512;
	u64 lastlba = last_lba(state);

	if (!find_valid_gpt(state, &gpt, &ptes))
		return 0;
	pr_debug("GUID Partition Table is valid!  Yea!\n");
	// Stops at limit - 1 because entry i uses slot i + 1: with a limit of 16 the last entry is 14,
	// in slot 15. The direct writes to parts[slot] below rely on this bound.
	for (u32 i = 0; i < gpt->num_partition_entries && (int)i < state->limit - 1; i++) {
		const gpt_entry &e = ptes[i];
		// Skipped entries keep their number: if entries 0 and 2 are used, they become partitions 1
		// and 3.
		if (guid_is_zero(e.partition_type_guid) || e.starting_lba > lastlba || e.ending_lba > lastlba)
			continue;
		/* An entry ending before it starts would wrap: it describes nothing. */
		if (e.ending_lba < e.starting_lba)
			continue;
		int slot = (int)i + 1;
		// The end is inclusive, hence the + 1: blocks 34 to 2081 are 2048 blocks, or 16384 sectors
		// when ssz is 8.
		put_partition(state, slot, e.starting_lba * ssz, (e.ending_lba - e.starting_lba + 1) * ssz);
		// The flag value 1 is ADDPART_FLAG_RAID.
		if (!memcmp(e.partition_type_guid, RAID_GUID, 16))
			state->parts[slot].flags = 1;
		struct partition_meta_info *info = &state->parts[slot].info;
		// The "l" form prints the GUID's leading groups from their little-endian order on disk.
		snprintf(info->uuid, sizeof(info->uuid), "%pUl", e.unique_partition_guid);
		for (int k = 0; k < 36; k++) {
			// Only the low byte of each UTF-16 unit is kept, so U+0041 stays "A" while U+0416
			// leaves 0x16, which is unprintable and becomes "!".
			u8 c = (u8)(e.partition_name[k] & 0xff);
			if (c && !isprint(c))
				c = '!';
			info->volname[k] = c;
		}
		info->volname[36] = 0;
		state->parts[slot].has_info = true;
	}
	kfree(gpt);
	kvfree(ptes);
	pp_append(state, "\n");
	return 1;
}
