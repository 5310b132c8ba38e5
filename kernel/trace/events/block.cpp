/*
 * Trace events of block I/O (system "block"): bios queued, bounced,
 * split, remapped and merged; requests allocated, plugged, inserted,
 * issued, requeued and completed; buffer heads dirtied and touched. A
 * record names its device, first sector, size in 512-byte sectors and the
 * operation's letters (RWBS); a pass-through request's records carry its
 * command bytes in hexadecimal.
 */
#include "../trace_event_class.h"

#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/blktrace_api.h>
#include <varno/buffer_head.h>
#include <varno/genhd.h>
#include <varno/sched.h>
#include <varno/trace_events_block.h>

namespace {

// Turns block-layer objects into fixed-layout trace records, and those records back into text
// lines. For each event class, a fill function copies values out of the live buffer head, request
// or bio while it can still be used, and an output function later formats the line from the stored
// record alone. A field table and a print format string describe the same record to readers of the
// raw bytes, so struct, fill, output, table and format string must change together. Classes that
// carry command text also have a size function. The macros at the end bind these pieces by class
// name and attach the events to them.
const char BLOCK[] = "block";

// Expands to the two expressions that fill a "%d,%d" pair in a print format string: the number
// above bit 20, then the low 20 bits. It must split the value as dev_major and dev_minor do, or
// raw readers and the output functions would disagree. For example, 0x800001 gives 8 and 1.
#define DEV_FMT(f) "((unsigned int) ((REC->" f ") >> 20)), ((unsigned int) ((REC->" f ") & ((1U << 20) - 1)))"
unsigned int dev_major(dev_t dev) { return dev >> 20; }
unsigned int dev_minor(dev_t dev) { return dev & ((1U << 20) - 1); }

// Such a request carries a device command rather than a sector range, so several fill functions
// zero the position fields and store the command bytes instead.
bool is_pc(const struct request *rq) { return rq->cmd_type == REQ_TYPE_BLOCK_PC; }
// A request may have no disk attached; its record then holds device 0 and prints as "0,0".
dev_t rq_dev(const struct request *rq) { return rq->rq_disk ? disk_devt(rq->rq_disk) : 0; }
void rq_rwbs(char *rwbs, const struct request *rq)
{
	// The operation is passed on its own through req_op, so the mask keeps just the flag bits
	// below REQ_OP_SHIFT.
	blk_fill_rwbs(rwbs, req_op(rq), rq->cmd_flags & ((1U << REQ_OP_SHIFT) - 1));
}
void bio_rwbs(char *rwbs, const struct bio *bio) { blk_fill_rwbs(rwbs, bio_op(bio), bio->bi_opf); }
// Copies a fixed TASK_COMM_LEN bytes, so each destination must be at least that long; the records
// reserve 16. The name is that of the task running when the event fires, which need not be the one
// that started the I/O.
void current_comm(char *comm) { memcpy(comm, current->comm, TASK_COMM_LEN); }

/* The command text's length: three characters a byte for a pass-through request, else its NUL alone. */
u32 cmd_len(const struct request *rq) { return is_pc(rq) ? 3U * rq->cmd_len : 1U; }

/*
 * The command bytes in hexadecimal, a blank between them; trailing zero
 * bytes after the first one are left out for " ..". Written straight into
 * the record's area of len bytes (nothing for a length of 0).
 */
void dump_cmd(char *out, u32 len, const struct request *rq)
{
	// A pass-through request with cmd_len 0 gets an area of 0 bytes, so not even a NUL may be
	// written.
	if (!len)
		return;
	// Other requests have an area of exactly one byte, which makes the command an empty string.
	if (!is_pc(rq)) {
		out[0] = 0;
		return;
	}
	const int n = rq->cmd_len;
	// Ends up one past the last nonzero byte, or 0 if all bytes are zero.
	int end = 0;
	for (int i = 0; i < n; i++)
		if (rq->cmd[i])
			end = i + 1;
	// Shortens only when at least two zero bytes trail, keeping the first of them. For ten bytes
	// 28 00 00 ... 00, end is 1 and upto is 2, giving "28 00 ..". For six bytes 12 00 00 00 24 00,
	// end is 5, which is not below n - 1, so all six are printed.
	int upto = end < n - 1 ? end + 1 : n;
	// Counts what snprintf wanted to write, which can exceed what fitted. The tests of at against
	// len must therefore come before each len - at, which would otherwise wrap round to a huge
	// size.
	size_t at = 0;
	for (int i = 0; i < upto && at < len; i++)
		at += (size_t)snprintf(out + at, len - at, "%s%02x", i ? " " : "", rq->cmd[i]);
	// The suffix fits: upto bytes take 3 * upto - 1 characters, and " .." with its NUL takes 4
	// more, together 3 * upto + 3. As upto is at most n - 1 here, that is never above the 3 * n
	// bytes reserved.
	if (upto < n && at < len)
		snprintf(out + at, len - at, " ..");
}

/* The dynamic field cmd, written through the record's own area. */
void fill_cmd(trace_dyn_writer &w, u32 &loc, const struct request *rq)
{
	// The size functions return this same cmd_len, so the room asked for the record and the area
	// filled here agree.
	u32 len = cmd_len(rq);
	char *at = w.area(loc, len);
	dump_cmd(at, len, rq);
}

/* ---- buffer heads ---- */

struct trace_event_raw_block_buffer {
	// The common header takes 16 bytes in these layouts, so dev sits at 16, four bytes of padding
	// follow, and the 8-byte sector starts at 24.
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	size_t size;
};
// Pins the layout. Raw readers, tracepoint programs among them, fetch fields by byte offset, so a
// reordered or resized member would silently give them other data.
static_assert(sizeof(trace_event_raw_block_buffer) == 40);

void fill_block_buffer(trace_event_raw_block_buffer *e, struct buffer_head *bh)
{
	e->dev = bh->b_bdev->bd_dev;
	// This is the buffer's block number, counted in blocks of b_size bytes, not in 512-byte
	// sectors as in the request and bio records.
	e->sector = bh->b_blocknr;
	e->size = bh->b_size;
}
void output_block_buffer(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_buffer>(ent);
	trace_seq_printf(s, "%d,%d sector=%llu size=%zu\n", dev_major(e->dev), dev_minor(e->dev),
			 (unsigned long long)e->sector, e->size);
}
// The last argument is 1 for int and char fields and 0 for the unsigned ones, so that readers of
// raw values know how to extend them.
const struct ftrace_event_field block_buffer_fields[] = {
	TRACE_FIELD(trace_event_raw_block_buffer, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_buffer, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_buffer, "size_t", size, 0),
};
// Describes the line to tools that format raw records themselves; its conversions and argument
// order mirror output_block_buffer.
const char print_fmt_block_buffer[] =
	"\"%d,%d sector=%llu size=%zu\", " DEV_FMT("dev") ", (unsigned long long)REC->sector, REC->size";

/* ---- requests requeued, aborted and completed ---- */

struct trace_event_raw_block_rq_with_error {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	int errors;
	char rwbs[8];
	// Locates the command text in one word: the byte length in the upper 16 bits and the offset in
	// the lower 16. For example, 0x00120034 means 18 bytes at offset 52, the room for a six-byte
	// command.
	u32 __data_loc_cmd;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_block_rq_with_error) == 56);
// The variable part begins at 52 although sizeof is 56, because the struct is padded to a multiple
// of 8. Its start must be taken from the offset of __data, not from sizeof.
static_assert(__builtin_offsetof(trace_event_raw_block_rq_with_error, __data) == 52);

u32 size_block_rq_with_error(struct request_queue *, struct request *rq) { return cmd_len(rq); }
void fill_block_rq_with_error(trace_event_raw_block_rq_with_error *e, trace_dyn_writer &w, struct request_queue *,
			      struct request *rq)
{
	e->dev = rq_dev(rq);
	// A pass-through request has no meaningful position on the disk, so position and length are
	// recorded as 0 and the command text describes it.
	e->sector = is_pc(rq) ? 0 : blk_rq_pos(rq);
	// Bytes to 512-byte sectors, rounding down: 4096 gives 8, and anything below 512 gives 0.
	e->nr_sector = is_pc(rq) ? 0 : rq->__data_len >> 9;
	e->errors = rq->errors;
	rq_rwbs(e->rwbs, rq);
	fill_cmd(w, e->__data_loc_cmd, rq);
}
void output_block_rq_with_error(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_rq_with_error>(ent);
	// The stored length serves as the precision of "%.*s", so a zero-length command prints as "()"
	// without its text being read, even though no NUL was written for it.
	trace_seq_printf(s, "%d,%d %s (%.*s) %llu + %u [%d]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (int)(e->__data_loc_cmd >> 16), trace_event_str(e, e->__data_loc_cmd),
			 (unsigned long long)e->sector, e->nr_sector, e->errors);
}
// The error and completion records end in the same three fields; the record type is a parameter
// because the offsets are taken from it.
#define RQ_ERROR_TAIL(rec)                                                                                \
	TRACE_FIELD(rec, "int", errors, 1), TRACE_FIELD(rec, "char[8]", rwbs, 1), TRACE_FIELD_DYN(rec, "char", cmd, 1)
const struct ftrace_event_field block_rq_with_error_fields[] = {
	TRACE_FIELD(trace_event_raw_block_rq_with_error, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_rq_with_error, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq_with_error, "unsigned int", nr_sector, 0),
	RQ_ERROR_TAIL(trace_event_raw_block_rq_with_error),
};
const char print_fmt_block_rq_with_error[] =
	"\"%d,%d %s (%s) %llu + %u [%d]\", " DEV_FMT("dev") ", REC->rwbs, __get_str(cmd), (unsigned long "
	"long)REC->sector, REC->nr_sector, REC->errors";

struct trace_event_raw_block_rq_complete {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	int errors;
	char rwbs[8];
	u32 __data_loc_cmd;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_block_rq_complete) == 56);

u32 size_block_rq_complete(struct request_queue *, struct request *rq, unsigned int) { return cmd_len(rq); }
// Unlike the requeue and abort record, the position is stored for pass-through requests too.
void fill_block_rq_complete(trace_event_raw_block_rq_complete *e, trace_dyn_writer &w, struct request_queue *,
			    struct request *rq, unsigned int nr_bytes)
{
	e->dev = rq_dev(rq);
	e->sector = blk_rq_pos(rq);
	// The length comes from the bytes completed by this call, not from the request, so a partial
	// completion shows only its own part: 4096 bytes of a larger request print as "+ 8".
	e->nr_sector = nr_bytes >> 9;
	e->errors = rq->errors;
	rq_rwbs(e->rwbs, rq);
	fill_cmd(w, e->__data_loc_cmd, rq);
}
void output_block_rq_complete(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_rq_complete>(ent);
	trace_seq_printf(s, "%d,%d %s (%.*s) %llu + %u [%d]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (int)(e->__data_loc_cmd >> 16), trace_event_str(e, e->__data_loc_cmd),
			 (unsigned long long)e->sector, e->nr_sector, e->errors);
}
const struct ftrace_event_field block_rq_complete_fields[] = {
	TRACE_FIELD(trace_event_raw_block_rq_complete, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_rq_complete, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq_complete, "unsigned int", nr_sector, 0),
	RQ_ERROR_TAIL(trace_event_raw_block_rq_complete),
};
const char print_fmt_block_rq_complete[] =
	"\"%d,%d %s (%s) %llu + %u [%d]\", " DEV_FMT("dev") ", REC->rwbs, __get_str(cmd), (unsigned long "
	"long)REC->sector, REC->nr_sector, REC->errors";

/* ---- requests inserted and issued ---- */

struct trace_event_raw_block_rq {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	// Holds the data length of a pass-through request and is 0 for others, the reverse of
	// nr_sector, so at most one of the two is nonzero.
	unsigned int bytes;
	char rwbs[8];
	char comm[16];
	u32 __data_loc_cmd;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_block_rq) == 72);
// Four bytes of tail padding again separate the start of the command text from sizeof, which is
// 72.
static_assert(__builtin_offsetof(trace_event_raw_block_rq, __data) == 68);

u32 size_block_rq(struct request_queue *, struct request *rq) { return cmd_len(rq); }
void fill_block_rq(trace_event_raw_block_rq *e, trace_dyn_writer &w, struct request_queue *, struct request *rq)
{
	e->dev = rq_dev(rq);
	e->sector = is_pc(rq) ? 0 : blk_rq_pos(rq);
	e->nr_sector = is_pc(rq) ? 0 : rq->__data_len >> 9;
	e->bytes = is_pc(rq) ? rq->__data_len : 0;
	rq_rwbs(e->rwbs, rq);
	// Insertion and issue records name the running task where the requeue and completion records
	// keep an error number.
	current_comm(e->comm);
	fill_cmd(w, e->__data_loc_cmd, rq);
}
void output_block_rq(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_rq>(ent);
	trace_seq_printf(s, "%d,%d %s %u (%.*s) %llu + %u [%s]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 e->bytes, (int)(e->__data_loc_cmd >> 16), trace_event_str(e, e->__data_loc_cmd),
			 (unsigned long long)e->sector, e->nr_sector, e->comm);
}
const struct ftrace_event_field block_rq_fields[] = {
	TRACE_FIELD(trace_event_raw_block_rq, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_rq, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq, "unsigned int", nr_sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq, "unsigned int", bytes, 0),
	TRACE_FIELD(trace_event_raw_block_rq, "char[8]", rwbs, 1),
	TRACE_FIELD(trace_event_raw_block_rq, "char[16]", comm, 1),
	TRACE_FIELD_DYN(trace_event_raw_block_rq, "char", cmd, 1),
};
const char print_fmt_block_rq[] = "\"%d,%d %s %u (%s) %llu + %u [%s]\", " DEV_FMT("dev") ", REC->rwbs, REC->bytes, "
				  "__get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->comm";

/* ---- bios: bounced, merged, queued, and the request allocated for them ---- */

struct trace_event_raw_block_bio {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	char rwbs[8];
	char comm[16];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_block_bio) == 64);
static_assert(__builtin_offsetof(trace_event_raw_block_bio, comm) == 44);
static_assert(__builtin_offsetof(trace_event_raw_block_bio, __data) == 60);

// The device is passed in, not read from the bio, so that each caller decides what a missing
// bi_bdev means. Sector and size come from bi_iter as it stands when the event fires.
void fill_bio(trace_event_raw_block_bio *e, const struct bio *bio, dev_t dev)
{
	e->dev = dev;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio->bi_iter.bi_size >> 9;
	bio_rwbs(e->rwbs, bio);
	current_comm(e->comm);
}
void output_block_bio(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_bio>(ent);
	trace_seq_printf(s, "%d,%d %s %llu + %u [%s]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (unsigned long long)e->sector, e->nr_sector, e->comm);
}
// Each class needs a field table and format string under its own name; these two macros keep the
// four copies identical and in step with output_block_bio.
#define BIO_FIELDS                                                                                         \
	TRACE_FIELD(trace_event_raw_block_bio, "dev_t", dev, 0),                                           \
		TRACE_FIELD(trace_event_raw_block_bio, "sector_t", sector, 0),                             \
		TRACE_FIELD(trace_event_raw_block_bio, "unsigned int", nr_sector, 0),                      \
		TRACE_FIELD(trace_event_raw_block_bio, "char[8]", rwbs, 1),                                \
		TRACE_FIELD(trace_event_raw_block_bio, "char[16]", comm, 1)
#define BIO_FMT                                                                                            \
	"\"%d,%d %s %llu + %u [%s]\", " DEV_FMT("dev") ", REC->rwbs, (unsigned long long)REC->sector, "    \
	"REC->nr_sector, REC->comm"

using trace_event_raw_block_bio_bounce = trace_event_raw_block_bio;
void fill_block_bio_bounce(trace_event_raw_block_bio *e, struct request_queue *, struct bio *bio)
{
	// A bio without a block device is recorded as device 0.
	fill_bio(e, bio, bio->bi_bdev ? bio->bi_bdev->bd_dev : 0);
}
void output_block_bio_bounce(struct trace_seq *s, struct trace_entry *ent) { output_block_bio(s, ent); }
const struct ftrace_event_field block_bio_bounce_fields[] = { BIO_FIELDS };
const char print_fmt_block_bio_bounce[] = BIO_FMT;

void fill_block_bio_merge(trace_event_raw_block_bio *e, struct request_queue *, struct request *, struct bio *bio)
{
	// The bio must already have its block device here, since it is read without a test; the same
	// holds for the queue event below.
	fill_bio(e, bio, bio->bi_bdev->bd_dev);
}
void output_block_bio_merge(struct trace_seq *s, struct trace_entry *ent) { output_block_bio(s, ent); }
const struct ftrace_event_field block_bio_merge_fields[] = { BIO_FIELDS };
const char print_fmt_block_bio_merge[] = BIO_FMT;

void fill_block_bio_queue(trace_event_raw_block_bio *e, struct request_queue *, struct bio *bio)
{
	fill_bio(e, bio, bio->bi_bdev->bd_dev);
}
void output_block_bio_queue(struct trace_seq *s, struct trace_entry *ent) { output_block_bio(s, ent); }
const struct ftrace_event_field block_bio_queue_fields[] = { BIO_FIELDS };
const char print_fmt_block_bio_queue[] = BIO_FMT;

void fill_block_get_rq(trace_event_raw_block_bio *e, struct request_queue *, struct bio *bio, int)
{
	// A request can be allocated with no bio behind it, so this is the one bio-record fill
	// function that accepts null.
	if (bio) {
		fill_bio(e, bio, bio->bi_bdev ? bio->bi_bdev->bd_dev : 0);
		return;
	}
	e->dev = 0;
	e->sector = 0;
	e->nr_sector = 0;
	// The letters are still filled in because the line prints rwbs with "%s"; leaving them out
	// would print whatever bytes the record held.
	blk_fill_rwbs(e->rwbs, 0, 0);
	current_comm(e->comm);
}
void output_block_get_rq(struct trace_seq *s, struct trace_entry *ent) { output_block_bio(s, ent); }
const struct ftrace_event_field block_get_rq_fields[] = { BIO_FIELDS };
const char print_fmt_block_get_rq[] = BIO_FMT;

struct trace_event_raw_block_bio_complete {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned nr_sector;
	int error;
	char rwbs[8];
};
static_assert(sizeof(trace_event_raw_block_bio_complete) == 48);

// The error is the event's own argument and is not read from the bio. No task name is kept in this
// record.
void fill_block_bio_complete(trace_event_raw_block_bio_complete *e, struct request_queue *, struct bio *bio, int error)
{
	e->dev = bio->bi_bdev->bd_dev;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio->bi_iter.bi_size >> 9;
	e->error = error;
	bio_rwbs(e->rwbs, bio);
}
void output_block_bio_complete(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_bio_complete>(ent);
	trace_seq_printf(s, "%d,%d %s %llu + %u [%d]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (unsigned long long)e->sector, e->nr_sector, e->error);
}
const struct ftrace_event_field block_bio_complete_fields[] = {
	TRACE_FIELD(trace_event_raw_block_bio_complete, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_bio_complete, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_bio_complete, "unsigned", nr_sector, 0),
	TRACE_FIELD(trace_event_raw_block_bio_complete, "int", error, 1),
	TRACE_FIELD(trace_event_raw_block_bio_complete, "char[8]", rwbs, 1),
};
const char print_fmt_block_bio_complete[] = "\"%d,%d %s %llu + %u [%d]\", " DEV_FMT("dev") ", REC->rwbs, (unsigned "
					    "long long)REC->sector, REC->nr_sector, REC->error";

/* ---- remaps ---- */

struct trace_event_raw_block_bio_remap {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	dev_t old_dev;
	sector_t old_sector;
	char rwbs[8];
};
static_assert(sizeof(trace_event_raw_block_bio_remap) == 56);

// Must be called after the bio has been redirected: the bio supplies the new device and sector,
// while dev and from carry the old ones. A write at sector 100 of partition 8,1 starting at 2048
// would print "8,0 W 2148 + 8 <- (8,1) 100 [...]" without the bracketed part, for 4096 bytes.
void fill_block_bio_remap(trace_event_raw_block_bio_remap *e, struct request_queue *, struct bio *bio, dev_t dev,
			  sector_t from)
{
	e->dev = bio->bi_bdev->bd_dev;
	e->sector = bio->bi_iter.bi_sector;
	e->nr_sector = bio->bi_iter.bi_size >> 9;
	e->old_dev = dev;
	e->old_sector = from;
	bio_rwbs(e->rwbs, bio);
}
void output_block_bio_remap(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_bio_remap>(ent);
	trace_seq_printf(s, "%d,%d %s %llu + %u <- (%d,%d) %llu\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (unsigned long long)e->sector, e->nr_sector, dev_major(e->old_dev), dev_minor(e->old_dev),
			 (unsigned long long)e->old_sector);
}
const struct ftrace_event_field block_bio_remap_fields[] = {
	TRACE_FIELD(trace_event_raw_block_bio_remap, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_bio_remap, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_bio_remap, "unsigned int", nr_sector, 0),
	TRACE_FIELD(trace_event_raw_block_bio_remap, "dev_t", old_dev, 0),
	TRACE_FIELD(trace_event_raw_block_bio_remap, "sector_t", old_sector, 0),
	TRACE_FIELD(trace_event_raw_block_bio_remap, "char[8]", rwbs, 1),
};
const char print_fmt_block_bio_remap[] =
	"\"%d,%d %s %llu + %u <- (%d,%d) %llu\", " DEV_FMT("dev") ", REC->rwbs, (unsigned long long)REC->sector, "
	"REC->nr_sector, " DEV_FMT("old_dev") ", (unsigned long long)REC->old_sector";

struct trace_event_raw_block_rq_remap {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	dev_t old_dev;
	sector_t old_sector;
	unsigned int nr_bios;
	char rwbs[8];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_block_rq_remap) == 64);
// With nr_bios at 48, rwbs starts at 52 and ends at 60, and four bytes of padding bring the record
// to 64.
static_assert(__builtin_offsetof(trace_event_raw_block_rq_remap, rwbs) == 52);

void fill_block_rq_remap(trace_event_raw_block_rq_remap *e, struct request_queue *, struct request *rq, dev_t dev,
			 sector_t from)
{
	unsigned int n = 0;
	// Walks the request's chain to count its bios, so the chain must not change meanwhile; an
	// empty chain gives 0.
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		n++;
	// Needs a request with a disk: unlike rq_dev, this does not allow for a null rq_disk.
	e->dev = disk_devt(rq->rq_disk);
	e->sector = blk_rq_pos(rq);
	e->nr_sector = rq->__data_len >> 9;
	e->old_dev = dev;
	e->old_sector = from;
	e->nr_bios = n;
	rq_rwbs(e->rwbs, rq);
}
void output_block_rq_remap(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_rq_remap>(ent);
	trace_seq_printf(s, "%d,%d %s %llu + %u <- (%d,%d) %llu %u\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (unsigned long long)e->sector, e->nr_sector, dev_major(e->old_dev), dev_minor(e->old_dev),
			 (unsigned long long)e->old_sector, e->nr_bios);
}
const struct ftrace_event_field block_rq_remap_fields[] = {
	TRACE_FIELD(trace_event_raw_block_rq_remap, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "unsigned int", nr_sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "dev_t", old_dev, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "sector_t", old_sector, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "unsigned int", nr_bios, 0),
	TRACE_FIELD(trace_event_raw_block_rq_remap, "char[8]", rwbs, 1),
};
const char print_fmt_block_rq_remap[] =
	"\"%d,%d %s %llu + %u <- (%d,%d) %llu %u\", " DEV_FMT("dev") ", REC->rwbs, (unsigned long long)REC->sector, "
	"REC->nr_sector, " DEV_FMT("old_dev") ", (unsigned long long)REC->old_sector, REC->nr_bios";

/* ---- splits and plugs ---- */

struct trace_event_raw_block_split {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	sector_t new_sector;
	char rwbs[8];
	char comm[16];
};
static_assert(sizeof(trace_event_raw_block_split) == 64);

void fill_block_split(trace_event_raw_block_split *e, struct request_queue *, struct bio *bio, unsigned int new_sector)
{
	e->dev = bio->bi_bdev->bd_dev;
	e->sector = bio->bi_iter.bi_sector;
	// Printed after the slash, so the line reads as the bio's own sector and then the split
	// position handed to the event.
	e->new_sector = new_sector;
	bio_rwbs(e->rwbs, bio);
	current_comm(e->comm);
}
void output_block_split(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_split>(ent);
	trace_seq_printf(s, "%d,%d %s %llu / %llu [%s]\n", dev_major(e->dev), dev_minor(e->dev), e->rwbs,
			 (unsigned long long)e->sector, (unsigned long long)e->new_sector, e->comm);
}
const struct ftrace_event_field block_split_fields[] = {
	TRACE_FIELD(trace_event_raw_block_split, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_block_split, "sector_t", sector, 0),
	TRACE_FIELD(trace_event_raw_block_split, "sector_t", new_sector, 0),
	TRACE_FIELD(trace_event_raw_block_split, "char[8]", rwbs, 1),
	TRACE_FIELD(trace_event_raw_block_split, "char[16]", comm, 1),
};
const char print_fmt_block_split[] = "\"%d,%d %s %llu / %llu [%s]\", " DEV_FMT("dev") ", REC->rwbs, (unsigned long "
				     "long)REC->sector, (unsigned long long)REC->new_sector, REC->comm";

struct trace_event_raw_block_plug {
	struct trace_entry ent;
	char comm[16];
};
static_assert(sizeof(trace_event_raw_block_plug) == 32);

// The queue is ignored and no device is stored, so a plug line identifies only the running task.
void fill_block_plug(trace_event_raw_block_plug *e, struct request_queue *) { current_comm(e->comm); }
void output_block_plug(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "[%s]\n", trace_event_rec<trace_event_raw_block_plug>(ent)->comm);
}
const struct ftrace_event_field block_plug_fields[] = {
	TRACE_FIELD(trace_event_raw_block_plug, "char[16]", comm, 1),
};
const char print_fmt_block_plug[] = "\"[%s]\", REC->comm";

struct trace_event_raw_block_unplug {
	struct trace_entry ent;
	int nr_rq;
	char comm[16];
};
// The 16-byte header, the 4-byte count and the 16-byte name need no padding, as no member is 8
// bytes wide.
static_assert(sizeof(trace_event_raw_block_unplug) == 36);

// The final flag is accepted because the event passes it, but it is not recorded; only the depth
// is kept, as an int to match "%d".
void fill_block_unplug(trace_event_raw_block_unplug *e, struct request_queue *, unsigned int depth, bool)
{
	e->nr_rq = (int)depth;
	current_comm(e->comm);
}
void output_block_unplug(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_block_unplug>(ent);
	trace_seq_printf(s, "[%s] %d\n", e->comm, e->nr_rq);
}
const struct ftrace_event_field block_unplug_fields[] = {
	TRACE_FIELD(trace_event_raw_block_unplug, "int", nr_rq, 1),
	TRACE_FIELD(trace_event_raw_block_unplug, "char[16]", comm, 1),
};
const char print_fmt_block_unplug[] = "\"[%s] %d\", REC->comm, REC->nr_rq";

} // namespace

// A class comes before the events that use it. Events in one class share its record, fill and
// output code, so dirtying and touching a buffer differ only in event name.
TRACE_EVENT_CLASS(BLOCK, block_buffer);
TRACE_EVENT_DEFINE(block_dirty_buffer, block_buffer);
TRACE_EVENT_DEFINE(block_touch_buffer, block_buffer);
// The DYN form goes with the three classes that have a size function and whose fill function takes
// a trace_dyn_writer.
TRACE_EVENT_CLASS_DYN(BLOCK, block_rq_with_error);
TRACE_EVENT_DEFINE(block_rq_abort, block_rq_with_error);
TRACE_EVENT_DEFINE(block_rq_requeue, block_rq_with_error);
TRACE_EVENT_CLASS_DYN(BLOCK, block_rq_complete);
TRACE_EVENT_DEFINE(block_rq_complete, block_rq_complete);
TRACE_EVENT_CLASS_DYN(BLOCK, block_rq);
TRACE_EVENT_DEFINE(block_rq_insert, block_rq);
TRACE_EVENT_DEFINE(block_rq_issue, block_rq);
TRACE_EVENT_CLASS(BLOCK, block_bio_bounce);
TRACE_EVENT_DEFINE(block_bio_bounce, block_bio_bounce);
TRACE_EVENT_CLASS(BLOCK, block_bio_complete);
TRACE_EVENT_DEFINE(block_bio_complete, block_bio_complete);
// Back and front merges give identical records; only the event name tells at which end the bio
// joined the request.
TRACE_EVENT_CLASS(BLOCK, block_bio_merge);
TRACE_EVENT_DEFINE(block_bio_backmerge, block_bio_merge);
TRACE_EVENT_DEFINE(block_bio_frontmerge, block_bio_merge);
TRACE_EVENT_CLASS(BLOCK, block_bio_queue);
TRACE_EVENT_DEFINE(block_bio_queue, block_bio_queue);
// Both events take the same arguments, including a possibly null bio.
TRACE_EVENT_CLASS(BLOCK, block_get_rq);
TRACE_EVENT_DEFINE(block_getrq, block_get_rq);
TRACE_EVENT_DEFINE(block_sleeprq, block_get_rq);
TRACE_EVENT_CLASS(BLOCK, block_plug);
TRACE_EVENT_DEFINE(block_plug, block_plug);
TRACE_EVENT_CLASS(BLOCK, block_unplug);
TRACE_EVENT_DEFINE(block_unplug, block_unplug);
TRACE_EVENT_CLASS(BLOCK, block_split);
TRACE_EVENT_DEFINE(block_split, block_split);
TRACE_EVENT_CLASS(BLOCK, block_bio_remap);
TRACE_EVENT_DEFINE(block_bio_remap, block_bio_remap);
TRACE_EVENT_CLASS(BLOCK, block_rq_remap);
TRACE_EVENT_DEFINE(block_rq_remap, block_rq_remap);
