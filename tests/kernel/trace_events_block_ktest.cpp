/*
 * The "block" events' records, fired by hand with requests, bios and a
 * buffer head of the case's own: device numbers, sectors and sizes, the
 * operation letters, a pass-through request's command bytes (cut with
 * " .." after the last non-zero one), a missing disk or bio, a split
 * point cut to 32 bits and a partial completion.
 */
#include <varno/ktest.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_block.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

struct block_device bdev;
struct bio read_bio, sync_write_bio;
struct request pc_rq, pc_last_zero_rq, fs_rq;
struct buffer_head bh;
const unsigned char inquiry[8] = { 0x12, 0, 0, 0, 0x24, 0, 0, 0 };
const unsigned char read10[6] = { 0x28, 0, 0, 0, 0x08, 0 };

void set_up()
{
	bdev = {};
	bdev.bd_dev = MKDEV(8, 1);
	read_bio = {};
	read_bio.bi_bdev = &bdev;
	read_bio.bi_iter.bi_sector = 2048;
	read_bio.bi_iter.bi_size = 4096;
	sync_write_bio = read_bio;
	sync_write_bio.bi_opf = (REQ_OP_WRITE << REQ_OP_SHIFT) | REQ_PREFLUSH | REQ_FUA | REQ_SYNC;
	pc_rq = {};
	pc_rq.cmd_type = REQ_TYPE_BLOCK_PC;
	pc_rq.cmd = pc_rq.__cmd;
	memcpy(pc_rq.__cmd, inquiry, sizeof(inquiry));
	pc_rq.cmd_len = sizeof(inquiry);
	pc_rq.__data_len = 36;
	pc_rq.__sector = 77;
	pc_last_zero_rq = pc_rq;
	pc_last_zero_rq.cmd = pc_last_zero_rq.__cmd;
	memcpy(pc_last_zero_rq.__cmd, read10, sizeof(read10));
	pc_last_zero_rq.cmd_len = sizeof(read10);
	fs_rq = {};
	fs_rq.cmd_type = REQ_TYPE_FS;
	fs_rq.cmd_flags = REQ_OP_WRITE << REQ_OP_SHIFT;
	fs_rq.__sector = 4096;
	fs_rq.__data_len = 8192;
	fs_rq.errors = -5;
	bh = {};
	bh.b_bdev = &bdev;
	bh.b_blocknr = 7;
	bh.b_size = 4096;
}

void records_of_each_class(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	set_up();
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/block/enable", "1") == 1);
	trace_block_bio_queue(nullptr, &read_bio);
	trace_block_bio_remap(nullptr, &sync_write_bio, MKDEV(8, 2), 100);
	/* 2^32 + 16: the remainder's start is recorded in 32 bits. */
	trace_block_split(nullptr, &read_bio, (unsigned int)4294967312ULL);
	trace_block_getrq(nullptr, nullptr, 0);
	trace_block_rq_insert(nullptr, &pc_rq);
	trace_block_rq_issue(nullptr, &pc_last_zero_rq);
	trace_block_rq_requeue(nullptr, &fs_rq);
	trace_block_rq_complete(nullptr, &fs_rq, 1000);
	trace_block_unplug(nullptr, 3, true);
	trace_block_plug(nullptr);
	trace_block_dirty_buffer(&bh);
	ktest_tracefs::write("events/block/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	char l[11][160];
	const char *c = current->comm;
	snprintf(l[0], sizeof(l[0]), "block_bio_queue: 8,1 R 2048 + 8 [%s]\n", c);
	snprintf(l[1], sizeof(l[1]), "block_bio_remap: 8,1 FWFS 2048 + 8 <- (8,2) 100\n");
	snprintf(l[2], sizeof(l[2]), "block_split: 8,1 R 2048 / 16 [%s]\n", c);
	snprintf(l[3], sizeof(l[3]), "block_getrq: 0,0 R 0 + 0 [%s]\n", c);
	/* A pass-through request: no sectors, its bytes, its command. */
	snprintf(l[4], sizeof(l[4]), "block_rq_insert: 0,0 R 36 (12 00 00 00 24 00 ..) 0 + 0 [%s]\n", c);
	snprintf(l[5], sizeof(l[5]), "block_rq_issue: 0,0 R 36 (28 00 00 00 08 00) 0 + 0 [%s]\n", c);
	snprintf(l[6], sizeof(l[6]), "block_rq_requeue: 0,0 W () 4096 + 16 [-5]\n");
	snprintf(l[7], sizeof(l[7]), "block_rq_complete: 0,0 W () 4096 + 1 [-5]\n");
	snprintf(l[8], sizeof(l[8]), "block_unplug: [%s] 3\n", c);
	snprintf(l[9], sizeof(l[9]), "block_plug: [%s]\n", c);
	snprintf(l[10], sizeof(l[10]), "block_dirty_buffer: 8,1 sector=7 size=4096\n");
	for (const char *line : l)
		KTEST_CASE_EQ(t, line, strstr(buf, line) != nullptr, true);

	ktest_tracefs::read("events/block/block_rq_insert/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] cmd;\toffset:64;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"%d,%d %s %u (%s) %llu + %u [%s]\", ((unsigned int) ((REC->dev) >> "
				    "20)), ((unsigned int) ((REC->dev) & ((1U << 20) - 1))), REC->rwbs") != nullptr);
	ktest_tracefs::read("events/block/block_bio_complete/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned nr_sector;\toffset:32;\tsize:4;\tsigned:0;") != nullptr);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_block, KTEST_CASE(records_of_each_class));
