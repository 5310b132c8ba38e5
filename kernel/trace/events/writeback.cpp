/*
 * Trace events of writeback (system "writeback"): the flusher's work items,
 * the inode lists of a writeback context, single inodes written and
 * dirtied, pages dirtied, backing devices registered; and dirty throttling:
 * the global dirty state, a context's rate limit, a throttled task's pause,
 * the pages the generic page-writing loop hands out, and congestion waits.
 *
 * A backing device is named by its device ("(unknown)" for one without);
 * a writeback context by the inode number of its memory cgroup's directory.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_writeback.h>
#include <varno/backing-dev.h>
#include <varno/cgroup-defs.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/mm_types.h>
#include <varno/sched.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

namespace {

// Turns writeback activity into fixed-size trace records and those records into text lines. For
// each layout a fill function copies values from live kernel objects when an event fires, and an
// output function later formats a line from the record. A field table and a print_fmt string
// describe the same record to tools that decode raw data, so struct, table and both formats have
// to change together. Small helpers supply device names, cgroup numbers and unit conversions. The
// registrations at the end tie each layout to one or more events.
const char WRITEBACK[] = "writeback";
// Size of the device name in the records that carry one. The %.32s in the output lines and the
// "char[32]" in the field tables repeat it as text, so a change here has to be made there as well.
constexpr size_t NAME_LEN = 32;

/* The device's name, or "(unknown)" for a backing device without one. */
const char *bdi_name(const struct backing_dev_info *bdi)
{
	// A null bdi is accepted as well as one whose dev is not set, so callers can pass the pointer
	// on without testing it first.
	return bdi && bdi->dev ? dev_name(bdi->dev) : "(unknown)";
}

/* The 32-byte field: NUL-padded, and with no NUL when the name fills it. */
void copy_name(char (&dst)[NAME_LEN], const struct backing_dev_info *bdi)
{
	// strncpy zero-fills the rest, so a short name leaves no old bytes in the field: "8:0" gives 3
	// characters and 29 NULs. A name of 32 or more characters leaves no room for a NUL, which is
	// why the output functions print with %.32s.
	strncpy(dst, bdi_name(bdi), NAME_LEN);
}

/* At most 31 characters and a NUL. */
void copy_name_bounded(char (&dst)[NAME_LEN], const struct backing_dev_info *bdi)
{
	strlcpy(dst, bdi_name(bdi), NAME_LEN);
}

/* The inode number of the directory of the context's memory cgroup. */
unsigned int wb_cgroup_ino(const struct bdi_writeback *wb)
{
	const struct cgroup_subsys_state *css = wb->memcg_css;

	// A missing link on the way from the context to the directory node gives 0. wb itself has been
	// dereferenced by now, so a caller whose context may be null has to test it first, as
	// wbc_cgroup_ino does.
	if (!css || !css->cgroup || !css->cgroup->kn)
		return 0;
	return css->cgroup->kn->ino;
}

/* The same for a writeback control: all ones when it has no context. */
unsigned int wbc_cgroup_ino(const struct writeback_control *wbc)
{
	// All ones prints as cgroup_ino=4294967295. That keeps a control without a context apart from
	// a context without a cgroup directory, which gives 0.
	return wbc->wb ? wb_cgroup_ino(wbc->wb) : ~0U;
}

// Multiplies before dividing, so that fractions of a second are kept: with HZ at 250, 50 ticks
// give 50 * 1000 / 250 = 200 ms. The result holds as long as t * 1000 fits in an unsigned long.
constexpr unsigned long ticks_to_ms(unsigned long t) { return t * 1000 / HZ; }

// A dev_t holds the minor number in its low 20 bits and the major number above them. For 0x800001
// the shift gives major 8, and the mask in dev_minor gives minor 1.
unsigned int dev_major(dev_t dev) { return (unsigned int)(dev >> 20); }
unsigned int dev_minor(dev_t dev) { return (unsigned int)(dev & ((1U << 20) - 1)); }

/* Inode state bits by name, "|" between them, the rest in hexadecimal. */
const struct trace_print_flags inode_state_names[] = {
	{ I_DIRTY_SYNC, "I_DIRTY_SYNC" },
	{ I_DIRTY_DATASYNC, "I_DIRTY_DATASYNC" },
	{ I_DIRTY_PAGES, "I_DIRTY_PAGES" },
	{ I_NEW, "I_NEW" },
	{ I_WILL_FREE, "I_WILL_FREE" },
	{ I_FREEING, "I_FREEING" },
	{ I_CLEAR, "I_CLEAR" },
	{ I_SYNC, "I_SYNC" },
	{ I_DIRTY_TIME, "I_DIRTY_TIME" },
	{ I_DIRTY_TIME_EXPIRED, "I_DIRTY_TIME_EXPIRED" },
	{ I_REFERENCED, "I_REFERENCED" },
};
void print_inode_state(struct trace_seq *s, unsigned long flags) { trace_event_put_flags(s, flags, inode_state_names); }

// Text twin of inode_state_names for the print_fmt strings, with REC->field as the value to
// decode. Names and order match the table, but the bits are written out as numbers, so a changed
// I_ constant or a new table entry has to be repeated here by hand. Nothing in this code compares
// the two at build time.
#define INODE_STATE_FMT(field)                                                                              \
	"__print_flags(REC->" #field ", \"|\", {(1 << 0), \"I_DIRTY_SYNC\"}, {(1 << 1), \"I_DIRTY_DATASYNC\"}, " \
	"{(1 << 2), \"I_DIRTY_PAGES\"}, {(1 << 3), \"I_NEW\"}, {(1 << 4), \"I_WILL_FREE\"}, "                  \
	"{(1 << 5), \"I_FREEING\"}, {(1 << 6), \"I_CLEAR\"}, {(1 << 7), \"I_SYNC\"}, "                         \
	"{(1 << 11), \"I_DIRTY_TIME\"}, {(1 << 12), \"I_DIRTY_TIME_EXPIRED\"}, {(1 << 8), \"I_REFERENCED\"} )"

// Indexed by the numeric WB_REASON_ value, so the position of a string matters. The order is that
// of the names in REASON_FMT.
const char *const reason_names[] = {
	"background",	"try_to_free_pages", "sync",	      "periodic",
	"laptop_timer", "free_more_memory",  "fs_free_space", "forker_thread",
};
// Catches a reason added to the enum without a name here. It compares the count only, so two
// swapped names would still build.
static_assert(ARRAY_SIZE(reason_names) == WB_REASON_MAX);

// Lists the reasons by enum name, not by number; writeback_maps supplies the values behind the
// names. A new reason needs an entry here, in reason_names and in writeback_maps.
#define REASON_FMT                                                                                          \
	"__print_symbolic(REC->reason, { WB_REASON_BACKGROUND, \"background\" }, "                            \
	"{ WB_REASON_TRY_TO_FREE_PAGES, \"try_to_free_pages\" }, { WB_REASON_SYNC, \"sync\" }, "               \
	"{ WB_REASON_PERIODIC, \"periodic\" }, { WB_REASON_LAPTOP_TIMER, \"laptop_timer\" }, "                \
	"{ WB_REASON_FREE_MORE_MEM, \"free_more_memory\" }, { WB_REASON_FS_FREE_SPACE, \"fs_free_space\" }, " \
	"{ WB_REASON_FORKER_THREAD, \"forker_thread\" })"

// Expands to two printf arguments, the major and the minor number, so it has to meet a pair of %d
// in the format. The split is the same as in dev_major and dev_minor.
#define DEV_FMT(field)                                                                                     \
	"((unsigned int) ((REC->" #field ") >> 20)), ((unsigned int) ((REC->" #field ") & ((1U << 20) - 1)))"

// Text twin of age_secs. The tick rate is a literal 250 here, while age_secs divides by HZ, so the
// two give the same age when HZ is 250.
#define AGE_FMT "(jiffies - REC->dirtied_when) / 250"

/* An inode's age in seconds as a line is printed. */
unsigned long age_secs(unsigned long dirtied_when) { return (jiffies - dirtied_when) / HZ; }

/* ---- flusher work items ---- */

struct trace_event_raw_writeback_work_class {
	struct trace_entry ent;
	char name[NAME_LEN];
	long nr_pages;
	dev_t sb_dev;
	int sync_mode;
	int for_kupdate;
	int range_cyclic;
	int for_background;
	int reason;
	unsigned int cgroup_ino;
	// A zero-length end marker that takes no space. It starts at offset 84, where cgroup_ino ends,
	// while the struct is rounded up to 88 for the alignment of nr_pages.
	char __data[0];
};
// The size alone would miss some changes: another 4-byte int after cgroup_ino would fit into the
// tail padding and leave sizeof at 88, but it would move __data from 84 to 88.
static_assert(sizeof(trace_event_raw_writeback_work_class) == 88 &&
	      __builtin_offsetof(trace_event_raw_writeback_work_class, __data) == 84);

void fill_writeback_work_class(trace_event_raw_writeback_work_class *e, struct bdi_writeback *wb,
			       struct wb_writeback_work *work)
{
	copy_name(e->name, wb->bdi);
	e->nr_pages = work->nr_pages;
	// Work that is not tied to one superblock has a null sb. It is recorded as device 0 and
	// printed as sb_dev 0:0.
	e->sb_dev = work->sb ? work->sb->s_dev : 0;
	e->sync_mode = work->sync_mode;
	e->for_kupdate = work->for_kupdate;
	e->range_cyclic = work->range_cyclic;
	e->for_background = work->for_background;
	e->reason = work->reason;
	e->cgroup_ino = wb_cgroup_ino(wb);
}
void output_writeback_work_class(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_work_class>(ent);
	// buf lives until the function returns, so a string that trace_symbol_name may build in it is
	// still valid while the line is formatted.
	trace_symbol_buf buf;
	trace_seq_printf(s,
			 "bdi %.32s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d "
			 "reason=%s cgroup_ino=%u\n",
			 e->name, dev_major(e->sb_dev), dev_minor(e->sb_dev), e->nr_pages, e->sync_mode, e->for_kupdate,
			 e->range_cyclic, e->for_background,
			 trace_symbol_name((unsigned long)e->reason, reason_names, buf), e->cgroup_ino);
}
// Describes the record to tools that read it raw, in the order of the struct. The last argument is
// 1 for the signed types and the name, and 0 for the unsigned types and dev_t. The type strings
// are plain text, so changing a member's type means changing its entry too.
const struct ftrace_event_field writeback_work_class_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_work_class, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "long", nr_pages, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "dev_t", sb_dev, 0),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "int", sync_mode, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "int", for_kupdate, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "int", range_cyclic, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "int", for_background, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "int", reason, 1),
	TRACE_FIELD(trace_event_raw_writeback_work_class, "unsigned int", cgroup_ino, 0),
};
// Writable, unlike most format strings here, because REASON_FMT puts enum names into it and the
// values from writeback_maps can then be written over them in place.
char print_fmt_writeback_work_class[] =
	"\"bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s "
	"cgroup_ino=%u\", REC->name, " DEV_FMT(sb_dev) ", REC->nr_pages, REC->sync_mode, REC->for_kupdate, "
	"REC->range_cyclic, REC->for_background, " REASON_FMT ", REC->cgroup_ino";

// Carries a bare page count without device or cgroup, so a line cannot be tied to one writeback
// context by its own fields.
struct trace_event_raw_writeback_pages_written {
	struct trace_entry ent;
	long pages;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_pages_written) == 24);

void fill_writeback_pages_written(trace_event_raw_writeback_pages_written *e, long pages_written)
{
	e->pages = pages_written;
}
void output_writeback_pages_written(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "%ld\n", trace_event_rec<trace_event_raw_writeback_pages_written>(ent)->pages);
}
const struct ftrace_event_field writeback_pages_written_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_pages_written, "long", pages, 1),
};
const char print_fmt_writeback_pages_written[] = "\"%ld\", REC->pages";

// Shared by events that have no work item to describe, so it identifies just the context.
struct trace_event_raw_writeback_class {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned int cgroup_ino;
	char __data[0];
};
// There is no 8-byte member in this record and so no tail padding: 16 + 32 + 4 = 52.
static_assert(sizeof(trace_event_raw_writeback_class) == 52);

void fill_writeback_class(trace_event_raw_writeback_class *e, struct bdi_writeback *wb)
{
	copy_name(e->name, wb->bdi);
	e->cgroup_ino = wb_cgroup_ino(wb);
}
void output_writeback_class(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_class>(ent);
	trace_seq_printf(s, "bdi %.32s: cgroup_ino=%u\n", e->name, e->cgroup_ino);
}
const struct ftrace_event_field writeback_class_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_class, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_class, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_writeback_class[] = "\"bdi %s: cgroup_ino=%u\", REC->name, REC->cgroup_ino";

struct trace_event_raw_writeback_bdi_register {
	struct trace_entry ent;
	char name[NAME_LEN];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_bdi_register) == 48);

// Takes the backing device itself and not a writeback context, so there is no cgroup number to
// record.
void fill_writeback_bdi_register(trace_event_raw_writeback_bdi_register *e, struct backing_dev_info *bdi)
{
	copy_name(e->name, bdi);
}
void output_writeback_bdi_register(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "bdi %.32s\n", trace_event_rec<trace_event_raw_writeback_bdi_register>(ent)->name);
}
const struct ftrace_event_field writeback_bdi_register_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_bdi_register, "char[32]", name, 1),
};
const char print_fmt_writeback_bdi_register[] = "\"bdi %s\", REC->name";

/* ---- the inode lists ---- */

struct trace_event_raw_writeback_queue_io {
	struct trace_entry ent;
	char name[NAME_LEN];
	// Cutoff in ticks as it stood at recording. It is 0 when the work has none, so read it
	// together with age, which is -1 in that case.
	unsigned long older;
	// In milliseconds and worked out when the event is recorded, unlike the inode ages in the
	// layouts below, which are computed when the line is printed.
	long age;
	int moved;
	int reason;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_queue_io) == 80 &&
	      __builtin_offsetof(trace_event_raw_writeback_queue_io, __data) == 76);

void fill_writeback_queue_io(trace_event_raw_writeback_queue_io *e, struct bdi_writeback *wb,
			     struct wb_writeback_work *work, int moved)
{
	// The work holds a pointer to its cutoff, which is null when there is no age limit. The value
	// behind it is copied, so that the record does not depend on memory outside it.
	unsigned long *older_than_this = work->older_than_this;

	copy_name(e->name, wb->bdi);
	e->older = older_than_this ? *older_than_this : 0;
	// With HZ at 250, jiffies at 10000 and a cutoff of 2500, the difference is 7500 ticks and age
	// becomes 30000 ms. The unsigned subtraction still gives the right distance after jiffies has
	// wrapped. The -1 keeps a missing cutoff apart from an age of 0.
	e->age = older_than_this ? (long)ticks_to_ms(jiffies - *older_than_this) : -1;
	e->moved = moved;
	e->reason = work->reason;
	e->cgroup_ino = wb_cgroup_ino(wb);
}
void output_writeback_queue_io(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_queue_io>(ent);
	trace_symbol_buf buf;
	trace_seq_printf(s, "bdi %.32s: older=%lu age=%ld enqueue=%d reason=%s cgroup_ino=%u\n", e->name, e->older,
			 e->age, e->moved, trace_symbol_name((unsigned long)e->reason, reason_names, buf),
			 e->cgroup_ino);
}
const struct ftrace_event_field writeback_queue_io_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "unsigned long", older, 0),
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "long", age, 1),
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "int", moved, 1),
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "int", reason, 1),
	TRACE_FIELD(trace_event_raw_writeback_queue_io, "unsigned int", cgroup_ino, 0),
};
// Writable for the same reason as the work item format: it contains REASON_FMT.
char print_fmt_writeback_queue_io[] =
	"\"bdi %s: older=%lu age=%ld enqueue=%d reason=%s cgroup_ino=%u\", REC->name, REC->older, REC->age, "
	"REC->moved, " REASON_FMT ", REC->cgroup_ino";

struct trace_event_raw_writeback_sb_inodes_requeue {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned long ino;
	unsigned long state;
	// Kept as a raw tick value, from which the age is derived at print time.
	unsigned long dirtied_when;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_sb_inodes_requeue) == 80 &&
	      __builtin_offsetof(trace_event_raw_writeback_sb_inodes_requeue, __data) == 76);

void fill_writeback_sb_inodes_requeue(trace_event_raw_writeback_sb_inodes_requeue *e, struct inode *inode)
{
	// Asks inode_to_bdi for the device and does not go through i_wb, which may be null, as the
	// cgroup line below allows for.
	copy_name(e->name, inode_to_bdi(inode));
	e->ino = inode->i_ino;
	e->state = inode->i_state;
	e->dirtied_when = inode->dirtied_when;
	// wb_cgroup_ino reads through its argument at once, so a null i_wb has to become 0 before the
	// call.
	e->cgroup_ino = inode->i_wb ? wb_cgroup_ino(inode->i_wb) : 0;
}
void output_writeback_sb_inodes_requeue(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_sb_inodes_requeue>(ent);
	trace_seq_printf(s, "bdi %.32s: ino=%lu state=", e->name, e->ino);
	print_inode_state(s, e->state);
	// The age is measured against jiffies at the time of printing. Reading the same record later
	// shows a larger age, while dirtied_when stays the same.
	trace_seq_printf(s, " dirtied_when=%lu age=%lu cgroup_ino=%u\n", e->dirtied_when, age_secs(e->dirtied_when),
			 e->cgroup_ino);
}
const struct ftrace_event_field writeback_sb_inodes_requeue_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_sb_inodes_requeue, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_sb_inodes_requeue, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_sb_inodes_requeue, "unsigned long", state, 0),
	TRACE_FIELD(trace_event_raw_writeback_sb_inodes_requeue, "unsigned long", dirtied_when, 0),
	TRACE_FIELD(trace_event_raw_writeback_sb_inodes_requeue, "unsigned int", cgroup_ino, 0),
};
// Here the state is one %s filled by the __print_flags expression, whereas the output function
// builds the same line from three calls.
const char print_fmt_writeback_sb_inodes_requeue[] =
	"\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu cgroup_ino=%u\", REC->name, REC->ino, "
	INODE_STATE_FMT(state) ", REC->dirtied_when, " AGE_FMT ", REC->cgroup_ino";

/* ---- writing one inode ---- */

struct trace_event_raw_writeback_single_inode_template {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned long ino;
	unsigned long state;
	unsigned long dirtied_when;
	unsigned long writeback_index;
	// The budget handed in by the caller, not the count that is left in wbc.
	long nr_to_write;
	unsigned long wrote;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_single_inode_template) == 104 &&
	      __builtin_offsetof(trace_event_raw_writeback_single_inode_template, __data) == 100);

void fill_writeback_single_inode_template(trace_event_raw_writeback_single_inode_template *e, struct inode *inode,
					  struct writeback_control *wbc, unsigned long nr_to_write)
{
	copy_name(e->name, inode_to_bdi(inode));
	e->ino = inode->i_ino;
	e->state = inode->i_state;
	e->dirtied_when = inode->dirtied_when;
	e->writeback_index = inode->i_mapping->writeback_index;
	e->nr_to_write = (long)nr_to_write;
	// nr_to_write is the starting budget and wbc->nr_to_write what is left of it, so the
	// difference is what has been used: 1024 - 1000 = 24. Unsigned arithmetic keeps this right
	// when the budget is overrun: with -6 left, the result is 1030.
	e->wrote = nr_to_write - (unsigned long)wbc->nr_to_write;
	// Uses the context in wbc and not inode->i_wb, so the number is all ones, not 0, when wbc has
	// no context.
	e->cgroup_ino = wbc_cgroup_ino(wbc);
}
void output_writeback_single_inode_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_single_inode_template>(ent);
	trace_seq_printf(s, "bdi %.32s: ino=%lu state=", e->name, e->ino);
	print_inode_state(s, e->state);
	trace_seq_printf(s, " dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu cgroup_ino=%u\n",
			 e->dirtied_when, age_secs(e->dirtied_when), e->writeback_index, e->nr_to_write, e->wrote,
			 e->cgroup_ino);
}
const struct ftrace_event_field writeback_single_inode_template_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned long", state, 0),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned long", dirtied_when, 0),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned long", writeback_index, 0),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "long", nr_to_write, 1),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned long", wrote, 0),
	TRACE_FIELD(trace_event_raw_writeback_single_inode_template, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_writeback_single_inode_template[] =
	"\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu cgroup_ino=%u\", "
	"REC->name, REC->ino, " INODE_STATE_FMT(state) ", REC->dirtied_when, " AGE_FMT
	", REC->writeback_index, REC->nr_to_write, REC->wrote, REC->cgroup_ino";

struct trace_event_raw_writeback_write_inode_template {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned long ino;
	int sync_mode;
	unsigned int cgroup_ino;
	char __data[0];
};
// The two 4-byte members fill the last 8 bytes, 48 + 8 + 4 + 4 = 64, so __data sits at the very
// end without padding.
static_assert(sizeof(trace_event_raw_writeback_write_inode_template) == 64);

void fill_writeback_write_inode_template(trace_event_raw_writeback_write_inode_template *e, struct inode *inode,
					 struct writeback_control *wbc)
{
	copy_name(e->name, inode_to_bdi(inode));
	e->ino = inode->i_ino;
	e->sync_mode = wbc->sync_mode;
	e->cgroup_ino = wbc_cgroup_ino(wbc);
}
void output_writeback_write_inode_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_write_inode_template>(ent);
	trace_seq_printf(s, "bdi %.32s: ino=%lu sync_mode=%d cgroup_ino=%u\n", e->name, e->ino, e->sync_mode,
			 e->cgroup_ino);
}
const struct ftrace_event_field writeback_write_inode_template_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_write_inode_template, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_write_inode_template, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_write_inode_template, "int", sync_mode, 1),
	TRACE_FIELD(trace_event_raw_writeback_write_inode_template, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_writeback_write_inode_template[] =
	"\"bdi %s: ino=%lu sync_mode=%d cgroup_ino=%u\", REC->name, REC->ino, REC->sync_mode, REC->cgroup_ino";

/* ---- dirtying inodes and pages ---- */

struct trace_event_raw_writeback_dirty_inode_template {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned long ino;
	unsigned long state;
	// Bits passed in by the caller, kept apart from state, which is read from the inode. Both are
	// decoded with the same table of names.
	unsigned long flags;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_dirty_inode_template) == 72);

void fill_writeback_dirty_inode_template(trace_event_raw_writeback_dirty_inode_template *e, struct inode *inode,
					 int flags)
{
	copy_name(e->name, inode_to_bdi(inode));
	e->ino = inode->i_ino;
	e->state = inode->i_state;
	// Widens with the sign: bit 31 of the int would be copied into the upper half, while a value
	// such as 0x7 stays 0x7.
	e->flags = (unsigned long)(long)flags;
}
void output_writeback_dirty_inode_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_dirty_inode_template>(ent);
	trace_seq_printf(s, "bdi %.32s: ino=%lu state=", e->name, e->ino);
	print_inode_state(s, e->state);
	// print_inode_state appends names without ending the line, so the label goes between the two
	// sets and the newline is written last.
	trace_seq_puts(s, " flags=");
	print_inode_state(s, e->flags);
	trace_seq_putc(s, '\n');
}
const struct ftrace_event_field writeback_dirty_inode_template_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_dirty_inode_template, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_dirty_inode_template, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_dirty_inode_template, "unsigned long", state, 0),
	TRACE_FIELD(trace_event_raw_writeback_dirty_inode_template, "unsigned long", flags, 0),
};
const char print_fmt_writeback_dirty_inode_template[] =
	"\"bdi %s: ino=%lu state=%s flags=%s\", REC->name, REC->ino, " INODE_STATE_FMT(state) ", "
	INODE_STATE_FMT(flags);

struct trace_event_raw_writeback_inode_template {
	struct trace_entry ent;
	// These events identify the inode by its superblock's device number, not by a backing device
	// name, and record no cgroup number.
	dev_t dev;
	unsigned long ino;
	unsigned long state;
	// Takes 2 bytes at offset 40; 6 bytes of padding follow, since dirtied_when has to start at
	// 48.
	u16 mode;
	unsigned long dirtied_when;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_inode_template) == 56 &&
	      __builtin_offsetof(trace_event_raw_writeback_inode_template, mode) == 40);

void fill_writeback_inode_template(trace_event_raw_writeback_inode_template *e, struct inode *inode)
{
	// i_sb is followed without a test, so an inode passed to these events has to belong to a
	// superblock.
	e->dev = inode->i_sb->s_dev;
	e->ino = inode->i_ino;
	e->state = inode->i_state;
	e->mode = inode->i_mode;
	e->dirtied_when = inode->dirtied_when;
}
void output_writeback_inode_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_inode_template>(ent);
	trace_seq_printf(s, "dev %d,%d ino %lu dirtied %lu state ", dev_major(e->dev), dev_minor(e->dev), e->ino,
			 e->dirtied_when);
	print_inode_state(s, e->state);
	// The literal 0 before %o marks the number as octal: a regular file with permissions 644
	// prints as mode 0100644.
	trace_seq_printf(s, " mode 0%o\n", e->mode);
}
const struct ftrace_event_field writeback_inode_template_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_inode_template, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_writeback_inode_template, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_inode_template, "unsigned long", state, 0),
	TRACE_FIELD(trace_event_raw_writeback_inode_template, "__u16", mode, 0),
	TRACE_FIELD(trace_event_raw_writeback_inode_template, "unsigned long", dirtied_when, 0),
};
const char print_fmt_writeback_inode_template[] =
	"\"dev %d,%d ino %lu dirtied %lu state %s mode 0%o\", " DEV_FMT(dev) ", REC->ino, REC->dirtied_when, "
	INODE_STATE_FMT(state) ", REC->mode";

struct trace_event_raw_writeback_dirty_page {
	struct trace_entry ent;
	char name[NAME_LEN];
	unsigned long ino;
	unsigned long index;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_dirty_page) == 64);

void fill_writeback_dirty_page(trace_event_raw_writeback_dirty_page *e, struct page *page, struct address_space *mapping)
{
	// Without a mapping there is no host inode to follow, so the name falls back to the same text
	// that bdi_name uses and the inode number to 0. The page index comes from the page itself and
	// is recorded either way.
	if (mapping)
		copy_name(e->name, inode_to_bdi(mapping->host));
	else
		strncpy(e->name, "(unknown)", NAME_LEN);
	e->ino = mapping ? mapping->host->i_ino : 0;
	e->index = page->index;
}
void output_writeback_dirty_page(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_dirty_page>(ent);
	trace_seq_printf(s, "bdi %.32s: ino=%lu index=%lu\n", e->name, e->ino, e->index);
}
const struct ftrace_event_field writeback_dirty_page_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_dirty_page, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_writeback_dirty_page, "unsigned long", ino, 0),
	TRACE_FIELD(trace_event_raw_writeback_dirty_page, "unsigned long", index, 0),
};
const char print_fmt_writeback_dirty_page[] = "\"bdi %s: ino=%lu index=%lu\", REC->name, REC->ino, REC->index";

/* ---- dirty throttling ---- */

struct trace_event_raw_global_dirty_state {
	struct trace_entry ent;
	unsigned long nr_dirty;
	unsigned long nr_writeback;
	unsigned long nr_unstable;
	unsigned long background_thresh;
	unsigned long dirty_thresh;
	// Read from global_wb_domain, while the two thresholds before it come from the caller, so
	// dirty_limit and dirty_thresh can differ within one record.
	unsigned long dirty_limit;
	// This and nr_written are running totals, unlike the first three counts, which tell how many
	// pages are in a state now. A rate comes from the difference between two records.
	unsigned long nr_dirtied;
	unsigned long nr_written;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_global_dirty_state) == 80);

void fill_global_dirty_state(trace_event_raw_global_dirty_state *e, unsigned long background_thresh,
			     unsigned long dirty_thresh)
{
	/* One unlocked reading each; a count not yet folded in may read negative: 0. */
	e->nr_dirty = global_node_page_state(NR_FILE_DIRTY);
	e->nr_writeback = global_node_page_state(NR_WRITEBACK);
	e->nr_unstable = global_node_page_state(NR_UNSTABLE_NFS);
	e->background_thresh = background_thresh;
	e->dirty_thresh = dirty_thresh;
	e->dirty_limit = global_wb_domain.dirty_limit;
	e->nr_dirtied = global_node_page_state(NR_DIRTIED);
	e->nr_written = global_node_page_state(NR_WRITTEN);
}
void output_global_dirty_state(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_global_dirty_state>(ent);
	trace_seq_printf(s,
			 "dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu "
			 "written=%lu\n",
			 e->nr_dirty, e->nr_writeback, e->nr_unstable, e->background_thresh, e->dirty_thresh,
			 e->dirty_limit, e->nr_dirtied, e->nr_written);
}
const struct ftrace_event_field global_dirty_state_fields[] = {
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", nr_dirty, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", nr_writeback, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", nr_unstable, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", background_thresh, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", dirty_thresh, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", dirty_limit, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", nr_dirtied, 0),
	TRACE_FIELD(trace_event_raw_global_dirty_state, "unsigned long", nr_written, 0),
};
const char print_fmt_global_dirty_state[] =
	"\"dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu written=%lu\", "
	"REC->nr_dirty, REC->nr_writeback, REC->nr_unstable, REC->background_thresh, REC->dirty_thresh, "
	"REC->dirty_limit, REC->nr_dirtied, REC->nr_written";

/* Pages per second to kilobytes per second. */
constexpr unsigned long kbps(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

struct trace_event_raw_bdi_dirty_ratelimit {
	struct trace_entry ent;
	// Named bdi here and in balance_dirty_pages, while the other layouts call it name. The field
	// table exposes the member's own name, so renaming it changes what tools see.
	char bdi[NAME_LEN];
	unsigned long write_bw;
	unsigned long avg_write_bw;
	unsigned long dirty_rate;
	unsigned long dirty_ratelimit;
	unsigned long task_ratelimit;
	unsigned long balanced_dirty_ratelimit;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_bdi_dirty_ratelimit) == 104 &&
	      __builtin_offsetof(trace_event_raw_bdi_dirty_ratelimit, __data) == 100);

void fill_bdi_dirty_ratelimit(trace_event_raw_bdi_dirty_ratelimit *e, struct bdi_writeback *wb,
			      unsigned long dirty_rate, unsigned long task_ratelimit)
{
	copy_name_bounded(e->bdi, wb->bdi);
	// kbps converts pages to kilobytes with a shift: with 4 KiB pages it is 12 - 10 = 2, so 100
	// pages per second are stored as 400. Raw readers therefore see converted values as well.
	e->write_bw = kbps(wb->write_bandwidth);
	e->avg_write_bw = kbps(wb->avg_write_bandwidth);
	// dirty_rate and task_ratelimit are arguments, while the other four rates are read from wb.
	e->dirty_rate = kbps(dirty_rate);
	e->dirty_ratelimit = kbps(wb->dirty_ratelimit);
	e->task_ratelimit = kbps(task_ratelimit);
	e->balanced_dirty_ratelimit = kbps(wb->balanced_dirty_ratelimit);
	e->cgroup_ino = wb_cgroup_ino(wb);
}
void output_bdi_dirty_ratelimit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_bdi_dirty_ratelimit>(ent);
	trace_seq_printf(s,
			 "bdi %.32s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu "
			 "balanced_dirty_ratelimit=%lu cgroup_ino=%u\n",
			 e->bdi, e->write_bw, e->avg_write_bw, e->dirty_rate, e->dirty_ratelimit, e->task_ratelimit,
			 e->balanced_dirty_ratelimit, e->cgroup_ino);
}
const struct ftrace_event_field bdi_dirty_ratelimit_fields[] = {
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "char[32]", bdi, 1),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", write_bw, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", avg_write_bw, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", dirty_rate, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", dirty_ratelimit, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", task_ratelimit, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned long", balanced_dirty_ratelimit, 0),
	TRACE_FIELD(trace_event_raw_bdi_dirty_ratelimit, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_bdi_dirty_ratelimit[] =
	"\"bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu "
	"balanced_dirty_ratelimit=%lu cgroup_ino=%u\", REC->bdi, REC->write_bw, REC->avg_write_bw, REC->dirty_rate, "
	"REC->dirty_ratelimit, REC->task_ratelimit, REC->balanced_dirty_ratelimit, REC->cgroup_ino";

struct trace_event_raw_balance_dirty_pages {
	struct trace_entry ent;
	char bdi[NAME_LEN];
	// limit and the four members after it are page counts, the two rate limits are kilobytes per
	// second, and the times from paused to think are milliseconds.
	unsigned long limit;
	unsigned long setpoint;
	unsigned long dirty;
	unsigned long bdi_setpoint;
	unsigned long bdi_dirty;
	unsigned long dirty_ratelimit;
	unsigned long task_ratelimit;
	// dirtied and dirtied_pause take 4 bytes each and share one 8-byte slot, which puts paused at
	// offset 112, as asserted below.
	unsigned int dirtied;
	unsigned int dirtied_pause;
	unsigned long paused;
	long pause;
	unsigned long period;
	long think;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_balance_dirty_pages) == 152 &&
	      __builtin_offsetof(trace_event_raw_balance_dirty_pages, __data) == 148 &&
	      __builtin_offsetof(trace_event_raw_balance_dirty_pages, paused) == 112);

// Has to run in the throttled task itself, because dirtied_pause and think are taken from current.
// thresh, bg_thresh and bdi_thresh are not stored; they only feed the setpoints.
void fill_balance_dirty_pages(trace_event_raw_balance_dirty_pages *e, struct bdi_writeback *wb, unsigned long thresh,
			      unsigned long bg_thresh, unsigned long dirty, unsigned long bdi_thresh,
			      unsigned long bdi_dirty, unsigned long dirty_ratelimit, unsigned long task_ratelimit,
			      unsigned long dirtied, unsigned long period, long pause, unsigned long start_time)
{
	// Midpoint of the two thresholds: with thresh 2000 and bg_thresh 1000 it is 1500.
	const unsigned long freerun = (thresh + bg_thresh) / 2;

	copy_name_bounded(e->bdi, wb->bdi);
	e->limit = global_wb_domain.dirty_limit;
	// Halfway between freerun and the limit: with a dirty_limit of 2500 and a freerun of 1500 the
	// setpoint is 2000.
	e->setpoint = (global_wb_domain.dirty_limit + freerun) / 2;
	e->dirty = dirty;
	// Scales the setpoint by this device's share of the threshold. With setpoint 2000, bdi_thresh
	// 500 and thresh 2000 it is 1000000 / 2001 = 499. The + 1 prevents a division by zero when
	// thresh is 0, and multiplying first keeps the share from being rounded down to 0.
	e->bdi_setpoint = e->setpoint * bdi_thresh / (thresh + 1);
	e->bdi_dirty = bdi_dirty;
	e->dirty_ratelimit = kbps(dirty_ratelimit);
	e->task_ratelimit = kbps(task_ratelimit);
	e->dirtied = (unsigned int)dirtied;
	e->dirtied_pause = (unsigned int)current->nr_dirtied_pause;
	e->paused = ticks_to_ms(jiffies - start_time);
	// Does not go through ticks_to_ms, whose unsigned type would turn a negative pause into a huge
	// number. Here -5 ticks at HZ 250 become -20 ms.
	e->pause = pause * 1000 / HZ;
	e->period = ticks_to_ms(period);
	// When dirty_paused_when is 0 there is no starting point to measure from, and think is 0
	// instead of the whole value of jiffies. Otherwise 25 ticks since then at HZ 250 give 100 ms.
	e->think = current->dirty_paused_when ? (long)(jiffies - current->dirty_paused_when) * 1000 / HZ : 0;
	e->cgroup_ino = wb_cgroup_ino(wb);
}
void output_balance_dirty_pages(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_balance_dirty_pages>(ent);
	trace_seq_printf(s,
			 "bdi %.32s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu "
			 "task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld "
			 "cgroup_ino=%u\n",
			 e->bdi, e->limit, e->setpoint, e->dirty, e->bdi_setpoint, e->bdi_dirty, e->dirty_ratelimit,
			 e->task_ratelimit, e->dirtied, e->dirtied_pause, e->paused, e->pause, e->period, e->think,
			 e->cgroup_ino);
}
const struct ftrace_event_field balance_dirty_pages_fields[] = {
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "char[32]", bdi, 1),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", limit, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", setpoint, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", dirty, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", bdi_setpoint, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", bdi_dirty, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", dirty_ratelimit, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", task_ratelimit, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned int", dirtied, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned int", dirtied_pause, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", paused, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "long", pause, 1),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned long", period, 0),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "long", think, 1),
	TRACE_FIELD(trace_event_raw_balance_dirty_pages, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_balance_dirty_pages[] =
	"\"bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu "
	"task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld cgroup_ino=%u\", "
	"REC->bdi, REC->limit, REC->setpoint, REC->dirty, REC->bdi_setpoint, REC->bdi_dirty, REC->dirty_ratelimit, "
	"REC->task_ratelimit, REC->dirtied, REC->dirtied_pause, REC->paused, REC->pause, REC->period, REC->think, "
	"REC->cgroup_ino";

struct trace_event_raw_wbc_class {
	struct trace_entry ent;
	char name[NAME_LEN];
	long nr_to_write;
	long pages_skipped;
	int sync_mode;
	int for_kupdate;
	int for_background;
	int for_reclaim;
	// The five ints end at offset 84, and 4 bytes of padding bring range_start to 88, which the
	// assertion checks.
	int range_cyclic;
	long range_start;
	long range_end;
	unsigned int cgroup_ino;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_wbc_class) == 112 &&
	      __builtin_offsetof(trace_event_raw_wbc_class, range_start) == 88 &&
	      __builtin_offsetof(trace_event_raw_wbc_class, __data) == 108);

// bdi is an argument of its own, since wbc->wb may be null and could then not lead to a device.
void fill_wbc_class(trace_event_raw_wbc_class *e, struct writeback_control *wbc, struct backing_dev_info *bdi)
{
	copy_name(e->name, bdi);
	e->nr_to_write = wbc->nr_to_write;
	e->pages_skipped = wbc->pages_skipped;
	e->sync_mode = wbc->sync_mode;
	e->for_kupdate = wbc->for_kupdate;
	e->for_background = wbc->for_background;
	e->for_reclaim = wbc->for_reclaim;
	e->range_cyclic = wbc->range_cyclic;
	e->range_start = (long)wbc->range_start;
	e->range_end = (long)wbc->range_end;
	e->cgroup_ino = wbc_cgroup_ino(wbc);
}
void output_wbc_class(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_wbc_class>(ent);
	// The offsets are stored as signed longs and cast to match %lx, so the largest signed 64-bit
	// end prints as 0x7fffffffffffffff.
	trace_seq_printf(s,
			 "bdi %.32s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx "
			 "end=0x%lx cgroup_ino=%u\n",
			 e->name, e->nr_to_write, e->pages_skipped, e->sync_mode, e->for_kupdate, e->for_background,
			 e->for_reclaim, e->range_cyclic, (unsigned long)e->range_start, (unsigned long)e->range_end,
			 e->cgroup_ino);
}
const struct ftrace_event_field wbc_class_fields[] = {
	TRACE_FIELD(trace_event_raw_wbc_class, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "long", nr_to_write, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "long", pages_skipped, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "int", sync_mode, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "int", for_kupdate, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "int", for_background, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "int", for_reclaim, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "int", range_cyclic, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "long", range_start, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "long", range_end, 1),
	TRACE_FIELD(trace_event_raw_wbc_class, "unsigned int", cgroup_ino, 0),
};
const char print_fmt_wbc_class[] =
	"\"bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx end=0x%lx "
	"cgroup_ino=%u\", REC->name, REC->nr_to_write, REC->pages_skipped, REC->sync_mode, REC->for_kupdate, "
	"REC->for_background, REC->for_reclaim, REC->range_cyclic, REC->range_start, REC->range_end, REC->cgroup_ino";

struct trace_event_raw_writeback_congest_waited_template {
	struct trace_entry ent;
	// Both values are microseconds supplied by the caller and stored unconverted, so HZ plays no
	// part here. No device is recorded, so a line does not tell which one was waited for.
	unsigned int usec_timeout;
	unsigned int usec_delayed;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_writeback_congest_waited_template) == 24);

void fill_writeback_congest_waited_template(trace_event_raw_writeback_congest_waited_template *e,
					    unsigned int usec_timeout, unsigned int usec_delayed)
{
	e->usec_timeout = usec_timeout;
	e->usec_delayed = usec_delayed;
}
void output_writeback_congest_waited_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_writeback_congest_waited_template>(ent);
	trace_seq_printf(s, "usec_timeout=%u usec_delayed=%u\n", e->usec_timeout, e->usec_delayed);
}
const struct ftrace_event_field writeback_congest_waited_template_fields[] = {
	TRACE_FIELD(trace_event_raw_writeback_congest_waited_template, "unsigned int", usec_timeout, 0),
	TRACE_FIELD(trace_event_raw_writeback_congest_waited_template, "unsigned int", usec_delayed, 0),
};
const char print_fmt_writeback_congest_waited_template[] =
	"\"usec_timeout=%u usec_delayed=%u\", REC->usec_timeout, REC->usec_delayed";

// Pairs each enum name that REASON_FMT uses as text with its value. Tools see the names in the
// format string but not the enum behind them, so a reason left out here would have no number
// there. The strings have to be spelled exactly as in REASON_FMT.
struct trace_enum_map writeback_maps[] = {
	{ WRITEBACK, "WB_REASON_BACKGROUND", WB_REASON_BACKGROUND },
	{ WRITEBACK, "WB_REASON_TRY_TO_FREE_PAGES", WB_REASON_TRY_TO_FREE_PAGES },
	{ WRITEBACK, "WB_REASON_SYNC", WB_REASON_SYNC },
	{ WRITEBACK, "WB_REASON_PERIODIC", WB_REASON_PERIODIC },
	{ WRITEBACK, "WB_REASON_LAPTOP_TIMER", WB_REASON_LAPTOP_TIMER },
	{ WRITEBACK, "WB_REASON_FREE_MORE_MEM", WB_REASON_FREE_MORE_MEM },
	{ WRITEBACK, "WB_REASON_FS_FREE_SPACE", WB_REASON_FS_FREE_SPACE },
	{ WRITEBACK, "WB_REASON_FORKER_THREAD", WB_REASON_FORKER_THREAD },
};

} // namespace

// TRACE_EVENT_CLASS gets just the system string and a suffix, so the struct, the fill and output
// functions, the field table and the print format of a layout have to share that suffix exactly.
// The five events below use one layout and take the same arguments, a context and a work item.
TRACE_EVENT_CLASS(WRITEBACK, writeback_work_class);
TRACE_EVENT_DEFINE(writeback_queue, writeback_work_class);
TRACE_EVENT_DEFINE(writeback_exec, writeback_work_class);
TRACE_EVENT_DEFINE(writeback_start, writeback_work_class);
TRACE_EVENT_DEFINE(writeback_written, writeback_work_class);
TRACE_EVENT_DEFINE(writeback_wait, writeback_work_class);
TRACE_EVENT_CLASS(WRITEBACK, writeback_pages_written);
TRACE_EVENT_DEFINE(writeback_pages_written, writeback_pages_written);
TRACE_EVENT_CLASS(WRITEBACK, writeback_class);
TRACE_EVENT_DEFINE(writeback_nowork, writeback_class);
TRACE_EVENT_DEFINE(writeback_wake_background, writeback_class);
TRACE_EVENT_CLASS(WRITEBACK, writeback_bdi_register);
TRACE_EVENT_DEFINE(writeback_bdi_register, writeback_bdi_register);
TRACE_EVENT_CLASS(WRITEBACK, writeback_queue_io);
TRACE_EVENT_DEFINE(writeback_queue_io, writeback_queue_io);
TRACE_EVENT_CLASS(WRITEBACK, writeback_sb_inodes_requeue);
TRACE_EVENT_DEFINE(writeback_sb_inodes_requeue, writeback_sb_inodes_requeue);
TRACE_EVENT_CLASS(WRITEBACK, writeback_single_inode_template);
// Both events record the same members, so the lines for one inode can be matched by ino and their
// state and wrote values compared.
TRACE_EVENT_DEFINE(writeback_single_inode_start, writeback_single_inode_template);
TRACE_EVENT_DEFINE(writeback_single_inode, writeback_single_inode_template);
TRACE_EVENT_CLASS(WRITEBACK, writeback_write_inode_template);
TRACE_EVENT_DEFINE(writeback_write_inode_start, writeback_write_inode_template);
TRACE_EVENT_DEFINE(writeback_write_inode, writeback_write_inode_template);
TRACE_EVENT_CLASS(WRITEBACK, writeback_dirty_inode_template);
TRACE_EVENT_DEFINE(writeback_mark_inode_dirty, writeback_dirty_inode_template);
TRACE_EVENT_DEFINE(writeback_dirty_inode_start, writeback_dirty_inode_template);
TRACE_EVENT_DEFINE(writeback_dirty_inode, writeback_dirty_inode_template);
TRACE_EVENT_CLASS(WRITEBACK, writeback_inode_template);
// The five events of this layout take nothing but an inode, so the event name alone tells what
// happened to it.
TRACE_EVENT_DEFINE(writeback_dirty_inode_enqueue, writeback_inode_template);
TRACE_EVENT_DEFINE(writeback_lazytime, writeback_inode_template);
TRACE_EVENT_DEFINE(writeback_lazytime_iput, writeback_inode_template);
TRACE_EVENT_DEFINE(sb_mark_inode_writeback, writeback_inode_template);
TRACE_EVENT_DEFINE(sb_clear_inode_writeback, writeback_inode_template);
TRACE_EVENT_CLASS(WRITEBACK, writeback_dirty_page);
TRACE_EVENT_DEFINE(writeback_dirty_page, writeback_dirty_page);
TRACE_EVENT_CLASS(WRITEBACK, global_dirty_state);
TRACE_EVENT_DEFINE(global_dirty_state, global_dirty_state);
TRACE_EVENT_CLASS(WRITEBACK, bdi_dirty_ratelimit);
TRACE_EVENT_DEFINE(bdi_dirty_ratelimit, bdi_dirty_ratelimit);
TRACE_EVENT_CLASS(WRITEBACK, balance_dirty_pages);
TRACE_EVENT_DEFINE(balance_dirty_pages, balance_dirty_pages);
TRACE_EVENT_CLASS(WRITEBACK, wbc_class);
TRACE_EVENT_DEFINE(wbc_writepage, wbc_class);
TRACE_EVENT_CLASS(WRITEBACK, writeback_congest_waited_template);
TRACE_EVENT_DEFINE(writeback_congestion_wait, writeback_congest_waited_template);
TRACE_EVENT_DEFINE(writeback_wait_iff_congested, writeback_congest_waited_template);
// Hands over the reason values for the two layouts whose format contains REASON_FMT, the work
// items and writeback_queue_io.
TRACE_ENUM_MAPS(writeback_maps);
