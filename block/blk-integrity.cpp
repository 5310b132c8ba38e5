/*
 * The integrity description of a disk: registration, comparison of two
 * disks, the merge rules for requests and bios carrying protection
 * payloads, their scatter-gather mapping, and the disk's "integrity"
 * directory in sysfs.
 */
#include <varno/blkdev.h>
#include <varno/blk-integrity.h>
#include <varno/backing-dev.h>
#include <varno/scatterlist.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include "blk.h"

namespace {

/* The segments of one bio's protection vectors, counted as the queue would map them. */
int count_bio_integrity_segments(struct request_queue *q, struct bio *bio, struct bio_vec *ivprv, bool *prev,
				 unsigned int *seg_size)
{
	struct bio_integrity_payload *bip = (struct bio_integrity_payload *)bio->bi_integrity;
	struct bvec_iter iter;
	struct bio_vec iv;
	int segments = 0;

	// The loop walks a copy of the payload's iterator, so the bio's own position stays where it
	// was. The comma expression loads iv only while bytes remain and then yields 1; the advance
	// steps by the length just loaded.
	for (iter = bip->bip_iter; iter.bi_size && ((iv = bvec_iter_bvec(bip->bip_vec, iter)), 1);
	     bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len)) {
		// The caller owns prev, ivprv and seg_size, so a run may continue from one bio into the
		// next. Two 8-byte vectors that join count as one segment with seg_size 16; a third that
		// does not join makes it two and restarts seg_size at 8.
		if (*prev && joins_segment(q, ivprv, &iv, *seg_size)) {
			*seg_size += iv.bv_len;
		} else {
			segments++;
			*seg_size = iv.bv_len;
		}
		*prev = true;
		*ivprv = iv;
	}
	return segments;
}

// Sysfs hands back only the attribute pointer; embedding attr here lets container_of() find the
// handlers beside it. A null store marks a read-only entry.
struct integrity_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_integrity *bi, char *page);
	ssize_t (*store)(struct blk_integrity *bi, const char *page, size_t count);
};

// The kobject is embedded in the disk, but the values shown belong to its queue. The show pointer
// is called unchecked, so every entry must supply one.
ssize_t integrity_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct gendisk *disk = container_of(kobj, struct gendisk, integrity_kobj);
	struct integrity_sysfs_entry *entry = container_of(attr, struct integrity_sysfs_entry, attr);

	return entry->show(&disk->queue->integrity, page);
}

ssize_t integrity_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
	struct gendisk *disk = container_of(kobj, struct gendisk, integrity_kobj);
	struct integrity_sysfs_entry *entry = container_of(attr, struct integrity_sysfs_entry, attr);

	if (!entry->store)
		return 0;
	return entry->store(&disk->queue->integrity, page, count);
}

ssize_t integrity_format_show(struct blk_integrity *bi, char *page)
{
	// Registration always sets a profile, so "none" appears before it, after unregistering, or for
	// a profile without a name.
	if (bi->profile && bi->profile->name)
		return sprintf(page, "%s\n", bi->profile->name);
	return sprintf(page, "none\n");
}

ssize_t integrity_tag_size_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%u\n", bi->tag_size);
}

ssize_t integrity_interval_show(struct blk_integrity *bi, char *page)
{
	// The interval is kept as a power of two: 9 prints 512, 12 prints 4096. An exponent of 0 means
	// no interval is set and prints 0, not 1.
	return sprintf(page, "%u\n", bi->interval_exp ? 1U << bi->interval_exp : 0);
}

ssize_t integrity_flag_store(struct blk_integrity *bi, const char *page, size_t count, unsigned char flag)
{
	/* A decimal number: non-zero sets the flag. */
	if (simple_strtoul(page, nullptr, 10))
		bi->flags |= flag;
	else
		bi->flags &= (unsigned char)~flag;
	// The whole input counts as consumed, whatever followed the number. Text that does not start
	// with a number parses as 0 and clears the flag.
	return (ssize_t)count;
}

ssize_t integrity_verify_store(struct blk_integrity *bi, const char *page, size_t count)
{
	return integrity_flag_store(bi, page, count, BLK_INTEGRITY_VERIFY);
}

ssize_t integrity_verify_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%d\n", (bi->flags & BLK_INTEGRITY_VERIFY) != 0);
}

ssize_t integrity_generate_store(struct blk_integrity *bi, const char *page, size_t count)
{
	return integrity_flag_store(bi, page, count, BLK_INTEGRITY_GENERATE);
}

ssize_t integrity_generate_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%d\n", (bi->flags & BLK_INTEGRITY_GENERATE) != 0);
}

ssize_t integrity_device_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%u\n", (bi->flags & BLK_INTEGRITY_DEVICE_CAPABLE) != 0);
}

// integrity_attrs picks these entries by index, so a new one needs a line there too before it
// shows up in sysfs.
constinit struct integrity_sysfs_entry integrity_entries[] = {
	{{.name = "format", .mode = 0444}, integrity_format_show, nullptr},
	{{.name = "tag_size", .mode = 0444}, integrity_tag_size_show, nullptr},
	{{.name = "protection_interval_bytes", .mode = 0444}, integrity_interval_show, nullptr},
	{{.name = "read_verify", .mode = 0644}, integrity_verify_show, integrity_verify_store},
	{{.name = "write_generate", .mode = 0644}, integrity_generate_show, integrity_generate_store},
	{{.name = "device_is_integrity_capable", .mode = 0444}, integrity_device_show, nullptr},
};

constinit struct attribute *integrity_attrs[] = {
	&integrity_entries[0].attr, &integrity_entries[1].attr, &integrity_entries[2].attr,
	&integrity_entries[3].attr, &integrity_entries[4].attr, &integrity_entries[5].attr,
	nullptr,
};

constinit const struct sysfs_ops integrity_ops = {
	.show = integrity_attr_show,
	.store = integrity_attr_store,
};

/* The directory lives in the disk: nothing to free with it. */
void integrity_kobj_release(struct kobject *kobj) {}

constinit const struct kobj_type integrity_ktype = {
	.release = integrity_kobj_release,
	.sysfs_ops = &integrity_ops,
	.default_attrs = integrity_attrs,
};

int blk_integrity_nop_fn(struct blk_integrity_iter *iter) { return 0; }

// Takes the place of a missing profile at registration, because a null profile pointer means "no
// integrity" to the comparison and to the format file.
constinit const struct blk_integrity_profile nop_profile = {
	.generate_fn = blk_integrity_nop_fn,
	.verify_fn = blk_integrity_nop_fn,
	.name = "nop",
};

unsigned short queue_max_integrity_segments(const struct request_queue *q)
{
	return q->limits.max_integrity_segments;
}

} // namespace

extern "C" {

// Bios without a payload are skipped without resetting the run. The joining rule must stay the
// same as in blk_rq_map_integrity_sg(), which fills one scatterlist entry per segment counted
// here.
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
	struct bio_vec ivprv = {};
	bool prev = false;
	unsigned int seg_size = 0;
	int segments = 0;

	for (; bio; bio = bio->bi_next)
		if (bio->bi_integrity)
			segments += count_bio_integrity_segments(q, bio, &ivprv, &prev, &seg_size);
	return segments;
}
EXPORT_SYMBOL(blk_rq_count_integrity_sg);

// The caller provides a table with room for every segment; the return value is the number of
// entries filled. The length of the current entry serves as the running segment size.
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
	struct bio_vec iv, ivprv = {};
	struct scatterlist *sg = nullptr;
	bool prev = false;
	int segments = 0;

	for (; bio; bio = bio->bi_next) {
		struct bio_integrity_payload *bip = (struct bio_integrity_payload *)bio->bi_integrity;
		struct bvec_iter iter;

		if (!bip)
			continue;
		for (iter = bip->bip_iter; iter.bi_size && ((iv = bvec_iter_bvec(bip->bip_vec, iter)), 1);
		     bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len)) {
			// prev becomes true only after an entry was filled, so sg is never null when its
			// length is read.
			if (prev && joins_segment(q, &ivprv, &iv, sg->length)) {
				sg->length += iv.bv_len;
			} else {
				if (!sg) {
					sg = sglist;
				} else {
					// A table used before may carry an end mark here from a shorter mapping, and
					// sg_next() would return null at it.
					sg_unmark_end(sg);
					sg = sg_next(sg);
				}
				sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
				segments++;
			}
			prev = true;
			ivprv = iv;
		}
	}
	if (sg)
		sg_mark_end(sg);
	return segments;
}
EXPORT_SYMBOL(blk_rq_map_integrity_sg);

int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2)
{
	struct blk_integrity *b1 = &gd1->queue->integrity, *b2 = &gd2->queue->integrity;

	if (!b1->profile && !b2->profile)
		return 0;
	if (!b1->profile || !b2->profile)
		return -1;
	if (b1->interval_exp != b2->interval_exp) {
		pr_err("%s: %s/%s protection interval %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       1U << b1->interval_exp, 1U << b2->interval_exp);
		return -1;
	}
	if (b1->tuple_size != b2->tuple_size) {
		pr_err("%s: %s/%s tuple sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name, b1->tuple_size,
		       b2->tuple_size);
		return -1;
	}
	// A tag size of 0 is compatible with any other: 0 against 2 passes, 2 against 4 does not.
	if (b1->tag_size && b2->tag_size && b1->tag_size != b2->tag_size) {
		pr_err("%s: %s/%s tag sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name, b1->tag_size,
		       b2->tag_size);
		return -1;
	}
	// Profiles are compared by address, so two separate profiles with equal names still differ.
	if (b1->profile != b2->profile) {
		pr_err("%s: %s/%s type %s != %s\n", __func__, gd1->disk_name, gd2->disk_name, b1->profile->name,
		       b2->profile->name);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(blk_integrity_compare);

bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next)
{
	const bool a = req->cmd_flags & (1U << __REQ_INTEGRITY), b = next->cmd_flags & (1U << __REQ_INTEGRITY);

	if (!a && !b)
		return true;
	if (!a || !b)
		return false;
	struct bio_integrity_payload *ba = (struct bio_integrity_payload *)req->bio->bi_integrity;
	struct bio_integrity_payload *bb = (struct bio_integrity_payload *)next->bio->bi_integrity;

	if (ba->bip_flags != bb->bip_flags)
		return false;
	// The two counts are simply added, even if the segments at the border could join. With a limit
	// of 128, 100 + 28 passes and 100 + 29 is refused.
	if (req->nr_integrity_segments + next->nr_integrity_segments > queue_max_integrity_segments(q))
		return false;
	// No gap is allowed at the border: with a mask of 4095, a last vector ending at 4096 passes if
	// the next starts at offset 0, while one ending at 2048 is refused.
	if (q->limits.virt_boundary_mask) {
		struct bio_integrity_payload *last = (struct bio_integrity_payload *)req->biotail->bi_integrity;
		const struct bio_vec *lv = &last->bip_vec[last->bip_vcnt - 1];

		if (bb->bip_vec[0].bv_offset || ((lv->bv_offset + lv->bv_len) & q->limits.virt_boundary_mask))
			return false;
	}
	return true;
}
EXPORT_SYMBOL(blk_integrity_merge_rq);

// Unlike blk_integrity_merge_rq(), success changes the request: the bio's segments are added to
// its count. A refusal leaves the count alone.
bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio)
{
	const bool a = req->cmd_flags & (1U << __REQ_INTEGRITY), b = bio_integrity(bio) != nullptr;

	if (!a && !b)
		return true;
	if (!a || !b)
		return false;
	struct bio_integrity_payload *ba = (struct bio_integrity_payload *)req->bio->bi_integrity;
	struct bio_integrity_payload *bb = (struct bio_integrity_payload *)bio->bi_integrity;

	if (ba->bip_flags != bb->bip_flags)
		return false;
	/* The bio's own segments, counted alone. */
	struct bio *next = bio->bi_next;
	// The counter follows bi_next, so the bio is unlinked for the call and relinked before any
	// return.
	bio->bi_next = nullptr;
	const int nr = blk_rq_count_integrity_sg(q, bio);
	bio->bi_next = next;
	if (req->nr_integrity_segments + nr > queue_max_integrity_segments(q))
		return false;
	req->nr_integrity_segments = (unsigned short)(req->nr_integrity_segments + nr);
	return true;
}
EXPORT_SYMBOL(blk_integrity_merge_bio);

void blk_integrity_add(struct gendisk *disk)
{
	if (kobject_init_and_add(&disk->integrity_kobj, &integrity_ktype, &disk_to_dev(disk)->kobj, "%s",
				 "integrity"))
		return;
	kobject_uevent(&disk->integrity_kobj, KOBJ_ADD);
}

void blk_integrity_del(struct gendisk *disk)
{
	// Covers a disk whose directory was never added. The removal event goes out while the
	// directory still exists.
	if (!disk->integrity_kobj.state_in_sysfs)
		return;
	kobject_uevent(&disk->integrity_kobj, KOBJ_REMOVE);
	kobject_del(&disk->integrity_kobj);
	kobject_put(&disk->integrity_kobj);
}

// The fields are copied, but the profile is kept by pointer and must outlive the registration.
// Verifying and generating start switched on, whatever the template's flags say.
void blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_)
{
	struct blk_integrity *bi = &disk->queue->integrity;
	unsigned char exp = template_->interval_exp;

	bi->flags = (unsigned char)(BLK_INTEGRITY_VERIFY | BLK_INTEGRITY_GENERATE | template_->flags);
	// Without an interval of its own, the template gets one logical block: 512 bytes give exponent
	// 9, 4096 give 12.
	if (!exp)
		exp = (unsigned char)__builtin_ctz(queue_logical_block_size(disk->queue));
	bi->interval_exp = exp;
	bi->profile = template_->profile ? template_->profile : &nop_profile;
	bi->tuple_size = template_->tuple_size;
	bi->tag_size = template_->tag_size;
	// Pages must not change during writeback, or the data would no longer match the protection
	// information generated for it.
	disk->queue->backing_dev_info->capabilities |= BDI_CAP_NEEDS_STABLE_PAGES;
}
EXPORT_SYMBOL(blk_integrity_register);

// Zeroing also clears the profile pointer, which makes the disk count as having no integrity, and
// drops flags set through sysfs.
void blk_integrity_unregister(struct gendisk *disk)
{
	disk->queue->backing_dev_info->capabilities &= ~BDI_CAP_NEEDS_STABLE_PAGES;
	memset(&disk->queue->integrity, 0, sizeof(struct blk_integrity));
}
EXPORT_SYMBOL(blk_integrity_unregister);

} // extern "C"
