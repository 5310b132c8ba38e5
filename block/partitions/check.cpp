/*
 * The partition-table scan: each reader in turn looks at the whole disk
 * until one recognises its table.
 */
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <stdarg.h>
#include "check.h"

namespace {

using reader_fn = int (*)(struct parsed_partitions *);

/* The probe order. */
constinit const reader_fn check_part[] = {
	adfspart_check_ICS,
	efi_partition,
	sgi_partition,
	ldm_partition,
	msdos_partition,
	osf_partition,
	sun_partition,
	amiga_partition,
	atari_partition,
	mac_partition,
	ultrix_partition,
	karma_partition,
	nullptr,
};

// The array holds limit zeroed slots indexed by partition number, so a limit of 16 covers numbers
// 0 to 15. Returns null with nothing left allocated.
struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
	struct parsed_partitions *state = (struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);

	if (!state)
		return nullptr;
	state->limit = disk_max_parts(hd);
	state->parts = (decltype(state->parts))kzalloc((size_t)state->limit * sizeof(state->parts[0]), GFP_KERNEL);
	if (!state->parts) {
		kfree(state);
		return nullptr;
	}
	return state;
}

} // namespace

extern "C" {

// Gates only the "unable to read" text; a scan that ended in an error prints its line either way.
int warn_no_part = 1;

// Leaves pp_buf alone: check_partition frees it separately before the state is released or
// returned.
void free_partitions(struct parsed_partitions *state)
{
	kfree(state->parts);
	kfree(state);
}

void pp_append(struct parsed_partitions *state, const char *fmt, ...)
{
	size_t len = strlen(state->pp_buf);
	va_list args;

	if (len >= PAGE_SIZE - 1)
		return;
	va_start(args, fmt);
	vsnprintf(state->pp_buf + len, PAGE_SIZE - len, fmt, args);
	va_end(args);
}

unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
	// The shift counts 512-byte sectors, whatever the logical block size. The flag set here
	// outlasts the call and turns an unsuccessful scan into -ENOSPC.
	if (n >= (sector_t)(READ_ONCE(state->bdev->bd_inode->i_size) >> 9)) {
		state->access_beyond_eod = true;
		return nullptr;
	}
	return read_dev_sector(state->bdev, n, p);
}

// A number at or past limit is dropped without an error, so a reader that touches parts[n] itself
// must check the limit first.
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		char tmp[1 + BDEVNAME_SIZE + 10 + 1];

		p->parts[n].from = from;
		p->parts[n].size = size;
		snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
		pp_append(p, "%s", tmp);
	}
}

struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
	struct parsed_partitions *state = allocate_partitions(hd);
	int i, res = 0, err = 0;

	if (!state)
		return nullptr;
	state->pp_buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!state->pp_buf) {
		free_partitions(state);
		return nullptr;
	}
	state->bdev = bdev;
	disk_name(hd, 0, state->name);
	pp_append(state, " %s:", state->name);
	size_t len = strlen(state->name);
	// A name ending in a digit is replaced by "p", so its first partition is logged as " p1"; a
	// name such as sda gives " sda1".
	if (len && isdigit(state->name[len - 1]))
		snprintf(state->name, BDEVNAME_SIZE, "p");

	for (i = 0; res <= 0 && check_part[i]; i++) {
		// Entries recorded by a reader that then gave up must not reach the next one; the log text
		// is kept.
		memset(state->parts, 0, (size_t)state->limit * sizeof(state->parts[0]));
		res = check_part[i](state);
		// An error does not end the scan: if a later reader recognises the disk, the error is
		// dropped.
		if (res < 0) {
			err = res;
			res = 0;
		}
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->pp_buf);
		kfree(state->pp_buf);
		state->pp_buf = nullptr;
		return state;
	}
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (err && warn_no_part)
		pp_append(state, " unable to read partition table\n");
	if (err)
		printk(KERN_INFO "%s", state->pp_buf);
	kfree(state->pp_buf);
	free_partitions(state);
	// Null means that no table was found or memory ran out; an error pointer carries the last
	// error.
	return err ? (struct parsed_partitions *)ERR_PTR(err) : nullptr;
}

} // extern "C"
