/*
 * DOS (MBR) partition tables: four primary entries and the chain of
 * extended boot records behind an extended entry.
 */
#include <varno/blkdev.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include "check.h"

namespace {

constexpr unsigned int MSDOS_LABEL_MAGIC_OFF = 510;
constexpr unsigned int PART_TABLE_OFF = 0x1be;
constexpr int MAX_EXTENDED_LINKS = 100;

struct dos_entry {
	u8 boot_ind;
	u8 sys_ind;
	u32 start_sect;
	u32 nr_sects;
};

dos_entry entry_at(const unsigned char *data, int i)
{
	const unsigned char *p = data + PART_TABLE_OFF + 16 * i;
	return {p[0], p[4], le32_at(p + 8), le32_at(p + 12)};
}

bool msdos_magic_present(const unsigned char *data)
{
	return data[MSDOS_LABEL_MAGIC_OFF] == 0x55 && data[MSDOS_LABEL_MAGIC_OFF + 1] == 0xAA;
}

bool is_extended_partition(const dos_entry &e)
{
	return (e.sys_ind & 0x7f) == 0x05 || e.sys_ind == 0x0f;
}

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
	if (slot >= state->limit)
		return;
	snprintf(state->parts[slot].info.uuid, sizeof(state->parts[slot].info.uuid), "%08x-%02x", disksig,
		 (unsigned int)slot);
	state->parts[slot].has_info = true;
}

/* Looks like the boot sector of a FAT volume without a partition table. */
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }
bool msdos_is_fat(const unsigned char *data)
{
	u16 reserved = (u16)(data[14] | data[15] << 8);
	return reserved && data[16] && fat_valid_media(data[21]);
}

/*
 * The logical partitions: a chain of boot records, each with a data entry
 * and a link to the next, links relative to the outermost extended entry.
 */
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig,
		    sector_t ssz)
{
	sector_t this_sector = first_sector, this_size = first_size;
	int loopct = 0;

	for (;;) {
		Sector sect;

		if (++loopct > MAX_EXTENDED_LINKS)
			return;
		if (state->next == state->limit)
			return;
		unsigned char *data = read_part_sector(state, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data)) {
			put_dev_sector(sect);
			return;
		}
		for (int i = 0; i < 4; i++) {
			dos_entry e = entry_at(data, i);

			if (!e.nr_sects || is_extended_partition(e))
				continue;
			sector_t offs = (sector_t)e.start_sect * ssz, size = (sector_t)e.nr_sects * ssz;
			sector_t start = this_sector + offs;
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (start < first_sector)
					continue;
				if (start + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, start, size);
			set_info(state, state->next, disksig);
			if (e.sys_ind == 0xfd)
				state->parts[state->next].flags = 1;
			loopct = 0;
			if (++state->next == state->limit) {
				put_dev_sector(sect);
				return;
			}
		}
		int link = -1;
		for (int i = 0; i < 4; i++) {
			dos_entry e = entry_at(data, i);
			if (e.nr_sects && is_extended_partition(e)) {
				link = i;
				break;
			}
		}
		if (link < 0) {
			put_dev_sector(sect);
			return;
		}
		dos_entry e = entry_at(data, link);
		this_sector = first_sector + (sector_t)e.start_sect * ssz;
		this_size = (sector_t)e.nr_sects * ssz;
		put_dev_sector(sect);
	}
}

} // namespace

extern "C" int msdos_partition(struct parsed_partitions *state)
{
	sector_t ssz = bdev_logical_block_size(state->bdev) / 512;
	Sector sect;
	unsigned char *data;

	if (!(READ_ONCE(state->bdev->bd_inode->i_size) >> 9)) {
		state->access_beyond_eod = true;
		return -1;
	}
	data = read_part_sector(state, 0, &sect);
	if (!data)
		return -1;
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 4; i++) {
		dos_entry e = entry_at(data, i);
		if (e.boot_ind != 0 && e.boot_ind != 0x80) {
			if (i == 0 && msdos_is_fat(data)) {
				put_dev_sector(sect);
				pp_append(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}
	for (int i = 0; i < 4; i++) {
		if (entry_at(data, i).sys_ind == 0xee) {
			put_dev_sector(sect);
			return 0;
		}
	}
	state->next = 5;
	u32 disksig = le32_at(data + 0x1b8);
	for (int slot = 1; slot <= 4; slot++) {
		dos_entry e = entry_at(data, slot - 1);
		sector_t start = (sector_t)e.start_sect * ssz, size = (sector_t)e.nr_sects * ssz;

		if (!size)
			continue;
		if (is_extended_partition(e)) {
			/* The extended entry itself shows as a tiny partition, enough for a boot loader. */
			sector_t n = ssz > 2 ? ssz : 2;
			put_partition(state, slot, start, size < n ? size : n);
			pp_append(state, " <");
			parse_extended(state, start, size, disksig, ssz);
			pp_append(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (e.sys_ind == 0xfd)
			state->parts[slot].flags = 1;
		if (e.sys_ind == 0x54)
			pp_append(state, "[DM]");
		if (e.sys_ind == 0x55)
			pp_append(state, "[EZD]");
	}
	pp_append(state, "\n");
	put_dev_sector(sect);
	return 1;
}
