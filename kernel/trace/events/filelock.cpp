/*
 * Trace events of file locks and leases (system "filelock"): POSIX locks
 * set and removed with their results, an inode's lock context looked up,
 * and leases added, deleted, broken and timed out. The inode is named by
 * its super block's device and its number; the lock by its address and
 * its members, all 0 for none; flags and types print by name.
 */
#include "../trace_event_class.h"

#include <varno/dcache.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/trace_events_filelock.h>

namespace {

// System name handed to the four classes at the end. A class is made of parts that carry its name:
// the trace_event_raw_ record, fill_, output_, the _fields table and print_fmt_. fill_ copies
// values while the lock and inode are at hand; output_ prints later from the record alone, so
// anything a line is to show has to be copied by fill_.
const char FILELOCK[] = "filelock";

/* The lock's flags by name, "|" between them, bits without a name as 0x and hexadecimal. */
const char *flag_text(unsigned int flags, char (&buf)[192])
{
	// The masks are single bits that do not overlap, so the order here decides just the order of
	// names in the text. FL_FLAGS_FMT repeats the list for the print format; a flag added to one
	// belongs in the other as well.
	static const struct {
		unsigned int mask;
		const char *name;
	} names[] = { { 1, "FL_POSIX" },	 { 2, "FL_FLOCK" },		 { 4, "FL_DELEG" },
		      { 8, "FL_ACCESS" },	 { 16, "FL_EXISTS" },		 { 32, "FL_LEASE" },
		      { 64, "FL_CLOSE" },	 { 128, "FL_SLEEP" },		 { 256, "FL_DOWNGRADE_PENDING" },
		      { 512, "FL_UNLOCK_PENDING" }, { 1024, "FL_OFDLCK" } };
	size_t len = 0;
	// Bits not yet named. Flags 0x881 lose 1 and 128 in the loop and leave 0x800, which gives
	// FL_POSIX|FL_SLEEP|0x800.
	unsigned long rest = flags;

	// With flags 0 nothing below writes to buf, so this byte is what makes the result an empty
	// string.
	buf[0] = 0;
	for (const auto &f : names) {
		if (!rest)
			break;
		if ((rest & f.mask) != f.mask)
			continue;
		// snprintf returns the length the text would have needed, so len can reach or pass the
		// size of buf. The test below then returns before sizeof(buf) - len could wrap round to a
		// huge size.
		len += (size_t)snprintf(buf + len, sizeof(buf) - len, "%s%s", len ? "|" : "", f.name);
		rest &= ~(unsigned long)f.mask;
		// The eleven names and ten separators take 122 characters and a remainder such as
		// |0xfffff800 another 11, so 192 bytes hold the text of any value. Redo the sum when a
		// name is added.
		if (len >= sizeof(buf))
			return buf;
	}
	if (rest)
		snprintf(buf + len, sizeof(buf) - len, "%s0x%lx", len ? "|" : "", rest);
	// The text lives in the caller's buffer, which has to outlast the printing of it.
	return buf;
}

// Indexed by the lock type, so the order is the numbering: 0, 1, 2. FL_TYPE_FMT spells out the
// same pairs.
const char *const lock_types[] = { "F_RDLCK", "F_WRLCK", "F_UNLCK" };

// The flag list as print format text, for readers that decode raw records themselves. field is a
// string literal, joined to its neighbours by the compiler, so it is passed in quotes.
#define FL_FLAGS_FMT(field)                                                                                        \
	"__print_flags(REC->" field ", \"|\", { 1, \"FL_POSIX\" }, { 2, \"FL_FLOCK\" }, { 4, \"FL_DELEG\" }, { 8, "   \
	"\"FL_ACCESS\" }, { 16, \"FL_EXISTS\" }, { 32, \"FL_LEASE\" }, { 64, \"FL_CLOSE\" }, { 128, \"FL_SLEEP\" }, "  \
	"{ 256, \"FL_DOWNGRADE_PENDING\" }, { 512, \"FL_UNLOCK_PENDING\" }, { 1024, \"FL_OFDLCK\" })"
#define FL_TYPE_FMT(field) \
	"__print_symbolic(REC->" field ", { 0, \"F_RDLCK\" }, { 1, \"F_WRLCK\" }, { 2, \"F_UNLCK\" })"
// Expands to two arguments, major and minor, for the two conversions of dev=0x%x:0x%x. It names
// REC->s_dev, so a record that uses it needs a member of that name.
#define DEV_FMT "((unsigned int) ((REC->s_dev) >> 20)), ((unsigned int) ((REC->s_dev) & ((1U << 20) - 1)))"

// The upper 12 bits are the major number and the lower 20 the minor: 0x800002 splits into 8 and 2
// and prints as 0x8:0x2. DEV_FMT does the same arithmetic in text.
unsigned int dev_major(dev_t dev) { return dev >> 20; }
unsigned int dev_minor(dev_t dev) { return dev & ((1U << 20) - 1); }

/* ---- POSIX locks ---- */

struct trace_event_raw_filelock_lock {
	// Has to stay first: output_ is handed a pointer to this header and reaches the whole record
	// from it.
	struct trace_entry ent;
	// Kept as an address to print and compare. The lock may be gone when the record is read, so it
	// must not be followed from here.
	struct file_lock *fl;
	unsigned long i_ino;
	dev_t s_dev;
	struct file_lock *fl_next;
	fl_owner_t fl_owner;
	unsigned int fl_pid;
	unsigned int fl_flags;
	unsigned char fl_type;
	loff_t fl_start;
	loff_t fl_end;
	int ret;
};
// Pins the layout that readers of raw records rely on. ent takes the first 16 bytes; ret ends at
// 92 and alignment to 8 rounds the size up to 96.
static_assert(sizeof(trace_event_raw_filelock_lock) == 96);
// fl_type ends at byte 65, so seven bytes of padding precede the 8-byte fl_start.
static_assert(__builtin_offsetof(trace_event_raw_filelock_lock, fl_start) == 72);

// inode is followed without a test and must be valid, with its super block; fl may be null.
void fill_filelock_lock(trace_event_raw_filelock_lock *e, struct inode *inode, struct file_lock *fl, int ret)
{
	e->fl = fl;
	e->i_ino = inode->i_ino;
	e->s_dev = inode->i_sb->s_dev;
	// A null lock gives 0 in this and the following members. They are written in that case too,
	// since the record would otherwise keep whatever its memory held.
	e->fl_next = fl ? fl->fl_next : nullptr;
	e->fl_owner = fl ? fl->fl_owner : nullptr;
	e->fl_pid = fl ? fl->fl_pid : 0;
	e->fl_flags = fl ? fl->fl_flags : 0;
	// 0 is also the number of F_RDLCK, so a record without a lock shows that type; fl=0 in the
	// line is what tells the two apart.
	e->fl_type = fl ? fl->fl_type : 0;
	e->fl_start = fl ? fl->fl_start : 0;
	e->fl_end = fl ? fl->fl_end : 0;
	e->ret = ret;
}
void output_filelock_lock(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_filelock_lock>(ent);
	// flag_text accepts an array of exactly this size.
	char flags[192];
	trace_symbol_buf type;
	// The conversions and their order match print_fmt_filelock_lock, so that this line and one
	// decoded from the raw record agree. Change both together.
	trace_seq_printf(s,
			 "fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p fl_pid=%u fl_flags=%s fl_type=%s "
			 "fl_start=%lld fl_end=%lld ret=%d\n",
			 e->fl, dev_major(e->s_dev), dev_minor(e->s_dev), e->i_ino, e->fl_next, e->fl_owner, e->fl_pid,
			 flag_text(e->fl_flags, flags), trace_symbol_name(e->fl_type, lock_types, type),
			 (long long)e->fl_start, (long long)e->fl_end, e->ret);
}
// Describes the record's members by type, name and signedness. The last argument is 1 for the
// signed types loff_t and int and 0 for the rest, and has to follow the member's type.
const struct ftrace_event_field filelock_lock_fields[] = {
	TRACE_FIELD(trace_event_raw_filelock_lock, "struct file_lock *", fl, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "unsigned long", i_ino, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "dev_t", s_dev, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "struct file_lock *", fl_next, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "fl_owner_t", fl_owner, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "unsigned int", fl_pid, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "unsigned int", fl_flags, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "unsigned char", fl_type, 0),
	TRACE_FIELD(trace_event_raw_filelock_lock, "loff_t", fl_start, 1),
	TRACE_FIELD(trace_event_raw_filelock_lock, "loff_t", fl_end, 1),
	TRACE_FIELD(trace_event_raw_filelock_lock, "int", ret, 1),
};
// The first part is the quoted format, the rest its arguments as expressions on REC. The macros
// must stay outside the string literals to be expanded.
const char print_fmt_filelock_lock[] =
	"\"fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p fl_pid=%u fl_flags=%s fl_type=%s "
	"fl_start=%lld fl_end=%lld ret=%d\", REC->fl, " DEV_FMT ", REC->i_ino, REC->fl_next, REC->fl_owner, "
	"REC->fl_pid, " FL_FLAGS_FMT("fl_flags") ", " FL_TYPE_FMT("fl_type") ", REC->fl_start, REC->fl_end, REC->ret";

/* ---- leases ---- */

struct trace_event_raw_filelock_lease {
	struct trace_entry ent;
	struct file_lock *fl;
	unsigned long i_ino;
	dev_t s_dev;
	struct file_lock *fl_next;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	// Copied and printed as the raw counter value, with no conversion to seconds.
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
};
// With ent at 16 bytes, fl_type ends at 61, three bytes of padding bring fl_break_time to 64, and
// fl_downgrade_time ends at 80.
static_assert(sizeof(trace_event_raw_filelock_lease) == 80);
static_assert(__builtin_offsetof(trace_event_raw_filelock_lease, fl_break_time) == 64);

// Follows the rules of fill_filelock_lock: a valid inode is required, a null fl gives zeros. The
// lease record has the two times where the lock record has process, range and result.
void fill_filelock_lease(trace_event_raw_filelock_lease *e, struct inode *inode, struct file_lock *fl)
{
	e->fl = fl;
	e->i_ino = inode->i_ino;
	e->s_dev = inode->i_sb->s_dev;
	e->fl_next = fl ? fl->fl_next : nullptr;
	e->fl_owner = fl ? fl->fl_owner : nullptr;
	e->fl_flags = fl ? fl->fl_flags : 0;
	e->fl_type = fl ? fl->fl_type : 0;
	e->fl_break_time = fl ? fl->fl_break_time : 0;
	e->fl_downgrade_time = fl ? fl->fl_downgrade_time : 0;
}
void output_filelock_lease(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_filelock_lease>(ent);
	char flags[192];
	trace_symbol_buf type;
	trace_seq_printf(s,
			 "fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p fl_flags=%s fl_type=%s "
			 "fl_break_time=%lu fl_downgrade_time=%lu\n",
			 e->fl, dev_major(e->s_dev), dev_minor(e->s_dev), e->i_ino, e->fl_next, e->fl_owner,
			 flag_text(e->fl_flags, flags), trace_symbol_name(e->fl_type, lock_types, type), e->fl_break_time,
			 e->fl_downgrade_time);
}
const struct ftrace_event_field filelock_lease_fields[] = {
	TRACE_FIELD(trace_event_raw_filelock_lease, "struct file_lock *", fl, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "unsigned long", i_ino, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "dev_t", s_dev, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "struct file_lock *", fl_next, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "fl_owner_t", fl_owner, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "unsigned int", fl_flags, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "unsigned char", fl_type, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "unsigned long", fl_break_time, 0),
	TRACE_FIELD(trace_event_raw_filelock_lease, "unsigned long", fl_downgrade_time, 0),
};
// Goes with the format in output_filelock_lease; the literal is split across lines in a different
// place, but the joined text is the same.
const char print_fmt_filelock_lease[] =
	"\"fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p fl_flags=%s fl_type=%s fl_break_time=%lu "
	"fl_downgrade_time=%lu\", REC->fl, " DEV_FMT ", REC->i_ino, REC->fl_next, REC->fl_owner, "
	FL_FLAGS_FMT("fl_flags") ", " FL_TYPE_FMT("fl_type") ", REC->fl_break_time, REC->fl_downgrade_time";

struct trace_event_raw_generic_add_lease {
	struct trace_entry ent;
	unsigned long i_ino;
	// The three counts are plain int and are printed with %d, so a negative count stays readable.
	int wcount;
	int dcount;
	int icount;
	dev_t s_dev;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	// Takes no room and marks where the fixed members end; this class stores nothing behind it.
	char __data[0];
};
static_assert(sizeof(trace_event_raw_generic_add_lease) == 56);
// A char array needs no alignment, so it starts right after fl_type at 53, inside the padding that
// rounds the size up to 56.
static_assert(__builtin_offsetof(trace_event_raw_generic_add_lease, __data) == 53);

// Unlike the other two fills that take a lock, this one follows fl without a test, and its fl_file
// and dentry as well, so the caller must pass a lease with an open file.
void fill_generic_add_lease(trace_event_raw_generic_add_lease *e, struct inode *inode, struct file_lock *fl)
{
	e->i_ino = inode->i_ino;
	e->wcount = atomic_read(&inode->i_writecount);
	// The dentry's count is read without taking its lock. The three counts are separate reads, so
	// under concurrent opens and closes they need not belong to one moment.
	e->dcount = __atomic_load_n(&fl->fl_file->f_path.dentry->d_lockref.count, __ATOMIC_RELAXED);
	e->icount = atomic_read(&inode->i_count);
	e->s_dev = inode->i_sb->s_dev;
	e->fl_owner = fl->fl_owner;
	e->fl_flags = fl->fl_flags;
	e->fl_type = fl->fl_type;
}
void output_generic_add_lease(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_generic_add_lease>(ent);
	char flags[192];
	trace_symbol_buf type;
	trace_seq_printf(s, "dev=0x%x:0x%x ino=0x%lx wcount=%d dcount=%d icount=%d fl_owner=0x%p fl_flags=%s fl_type=%s\n",
			 dev_major(e->s_dev), dev_minor(e->s_dev), e->i_ino, e->wcount, e->dcount, e->icount,
			 e->fl_owner, flag_text(e->fl_flags, flags), trace_symbol_name(e->fl_type, lock_types, type));
}
const struct ftrace_event_field generic_add_lease_fields[] = {
	TRACE_FIELD(trace_event_raw_generic_add_lease, "unsigned long", i_ino, 0),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "int", wcount, 1),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "int", dcount, 1),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "int", icount, 1),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "dev_t", s_dev, 0),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "fl_owner_t", fl_owner, 0),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "unsigned int", fl_flags, 0),
	TRACE_FIELD(trace_event_raw_generic_add_lease, "unsigned char", fl_type, 0),
};
const char print_fmt_generic_add_lease[] =
	"\"dev=0x%x:0x%x ino=0x%lx wcount=%d dcount=%d icount=%d fl_owner=0x%p fl_flags=%s fl_type=%s\", " DEV_FMT
	", REC->i_ino, REC->wcount, REC->dcount, REC->icount, REC->fl_owner, " FL_FLAGS_FMT("fl_flags") ", "
	FL_TYPE_FMT("fl_type");

/* ---- lock contexts ---- */

struct trace_event_raw_locks_get_lock_context {
	struct trace_entry ent;
	unsigned long i_ino;
	dev_t s_dev;
	unsigned char type;
	// Stored and printed as a bare address, so a lookup that found no context can be recorded as
	// null.
	struct file_lock_context *ctx;
};
static_assert(sizeof(trace_event_raw_locks_get_lock_context) == 40);

void fill_locks_get_lock_context(trace_event_raw_locks_get_lock_context *e, struct inode *inode, int type,
				 struct file_lock_context *ctx)
{
	e->i_ino = inode->i_ino;
	e->s_dev = inode->i_sb->s_dev;
	// Narrowed to one byte, which holds the three lock types 0 to 2 unchanged.
	e->type = (unsigned char)type;
	e->ctx = ctx;
}
void output_locks_get_lock_context(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_locks_get_lock_context>(ent);
	trace_symbol_buf type;
	trace_seq_printf(s, "dev=0x%x:0x%x ino=0x%lx type=%s ctx=%p\n", dev_major(e->s_dev), dev_minor(e->s_dev),
			 e->i_ino, trace_symbol_name(e->type, lock_types, type), e->ctx);
}
const struct ftrace_event_field locks_get_lock_context_fields[] = {
	TRACE_FIELD(trace_event_raw_locks_get_lock_context, "unsigned long", i_ino, 0),
	TRACE_FIELD(trace_event_raw_locks_get_lock_context, "dev_t", s_dev, 0),
	TRACE_FIELD(trace_event_raw_locks_get_lock_context, "unsigned char", type, 0),
	TRACE_FIELD(trace_event_raw_locks_get_lock_context, "struct file_lock_context *", ctx, 0),
};
const char print_fmt_locks_get_lock_context[] =
	"\"dev=0x%x:0x%x ino=0x%lx type=%s ctx=%p\", " DEV_FMT ", REC->i_ino, " FL_TYPE_FMT("type") ", REC->ctx";

} // namespace

TRACE_EVENT_CLASS(FILELOCK, filelock_lock);
// Three events share this record and text; the event's own name tells which step was reached, and
// ret how it ended.
TRACE_EVENT_DEFINE(fcntl_setlk, filelock_lock);
TRACE_EVENT_DEFINE(posix_lock_inode, filelock_lock);
TRACE_EVENT_DEFINE(locks_remove_posix, filelock_lock);
TRACE_EVENT_CLASS(FILELOCK, locks_get_lock_context);
TRACE_EVENT_DEFINE(locks_get_lock_context, locks_get_lock_context);
TRACE_EVENT_CLASS(FILELOCK, generic_add_lease);
TRACE_EVENT_DEFINE(generic_add_lease, generic_add_lease);
TRACE_EVENT_CLASS(FILELOCK, filelock_lease);
// These five events differ in name alone. Adding a member to the lease record changes the line of
// every one of them.
TRACE_EVENT_DEFINE(generic_delete_lease, filelock_lease);
TRACE_EVENT_DEFINE(break_lease_noblock, filelock_lease);
TRACE_EVENT_DEFINE(break_lease_block, filelock_lease);
TRACE_EVENT_DEFINE(break_lease_unblock, filelock_lease);
TRACE_EVENT_DEFINE(time_out_leases, filelock_lease);
