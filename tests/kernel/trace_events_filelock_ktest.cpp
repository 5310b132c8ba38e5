/*
 * The "filelock" events on a file of the root file system: a POSIX lock
 * set and left for the close to remove, with the lock context looked up;
 * a read lease added, broken by a writer that may not wait, and deleted,
 * then deleted again when there is none; and flags and a type outside the
 * tables, fired by hand.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_filelock.h>
#include "ktest_child.h"
#include "ktest_tracefs.h"
#include "ktest_vfs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;
const char *const PATH = "/trace_events_filelock_ktest";

/* The trace's text after fire() with the "filelock" events on. */
template <typename Fire> void record(struct ktest *t, char *buf, Fire fire)
{
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/filelock/enable", "1"), 1L);
	fire();
	ktest_tracefs::write("events/filelock/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

/* The inode's device and number as the lines print them. */
void inode_text(char *out, size_t size, struct inode *inode)
{
	snprintf(out, size, "dev=0x%x:0x%x ino=0x%lx", inode->i_sb->s_dev >> 20,
		 inode->i_sb->s_dev & ((1U << 20) - 1), inode->i_ino);
}

void remove_file(struct ktest *t)
{
	ktest_child::KernelAccess ka;
	KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, PATH), 0L);
}

void posix_lock_and_close(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct file *f = filp_open(PATH, O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	char ino[96];
	inode_text(ino, sizeof(ino), inode);
	struct file_lock *fl = locks_alloc_lock();
	KTEST_ASSERT(t, fl);
	fl->fl_owner = current->files;
	fl->fl_pid = current->tgid;
	fl->fl_file = f;
	fl->fl_flags = FL_POSIX;
	fl->fl_type = F_WRLCK;
	fl->fl_start = 10;
	fl->fl_end = 99;
	int ret = -1;
	record(t, buf, [&] {
		ret = posix_lock_file(f, fl, nullptr);
		/* The close removes the lock the files' owner holds. */
		filp_close(f, current->files);
	});
	KTEST_EXPECT_EQ(t, ret, 0);

	char l[3][256];
	snprintf(l[0], sizeof(l[0]), "locks_get_lock_context: %s type=F_WRLCK ctx=", ino);
	snprintf(l[1], sizeof(l[1]),
		 "posix_lock_inode: fl=0x%p %s fl_next=0x%p fl_owner=0x%p fl_pid=%u fl_flags=FL_POSIX fl_type=F_WRLCK "
		 "fl_start=10 fl_end=99 ret=0\n", fl, ino, nullptr, current->files, (unsigned int)current->tgid);
	snprintf(l[2], sizeof(l[2]),
		 " %s fl_next=0x%p fl_owner=0x%p fl_pid=%u fl_flags=FL_POSIX|FL_CLOSE fl_type=F_UNLCK fl_start=0 "
		 "fl_end=%lld ret=0\n", ino, nullptr, current->files, (unsigned int)current->tgid,
		 (long long)FL_OFFSET_MAX);
	const char *const lines[] = { l[0], l[1], "locks_remove_posix: fl=0x", l[2] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	locks_free_lock(fl);
	remove_file(t);

	ktest_tracefs::read("events/filelock/posix_lock_inode/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:loff_t fl_end;\toffset:80;\tsize:8;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->fl_type, { 0, \"F_RDLCK\" }, { 1, \"F_WRLCK\" }, { 2, "
				    "\"F_UNLCK\" })") != nullptr);
	kfree(buf);
}

void lease_added_broken_and_deleted(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct file *w = filp_open(PATH, O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(w));
	filp_close(w, current->files);
	struct file *f = filp_open(PATH, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	char ino[96];
	inode_text(ino, sizeof(ino), inode);
	int added = -1, broken = -1, deleted = -1, again = -1;
	record(t, buf, [&] {
		added = fcntl_setlease(0, f, F_RDLCK);
		broken = __break_lease(inode, O_WRONLY | O_NONBLOCK, FL_LEASE);
		deleted = fcntl_setlease(0, f, F_UNLCK);
		again = fcntl_setlease(0, f, F_UNLCK);
	});
	/* The break told the lease's holder, this runner, with SIGIO: not the next case's to find pending. */
	flush_signals(current);
	filp_close(f, current->files);
	remove_file(t);
	KTEST_EXPECT_EQ(t, added, 0);
	KTEST_EXPECT_EQ(t, broken, -EAGAIN);
	KTEST_EXPECT_EQ(t, deleted, 0);
	KTEST_EXPECT_EQ(t, again, -EAGAIN);

	char l[4][256];
	/* This open and the suite's own references. */
	snprintf(l[0], sizeof(l[0]), "generic_add_lease: %s wcount=0 dcount=", ino);
	snprintf(l[1], sizeof(l[1]), " fl_owner=0x%p fl_flags=FL_LEASE fl_type=F_RDLCK\n", f);
	/* The breaker is a lease request of its own, owned by no file. */
	snprintf(l[2], sizeof(l[2]), "break_lease_noblock: fl=0x");
	snprintf(l[3], sizeof(l[3]),
		 "generic_delete_lease: fl=0x%p %s fl_next=0x%p fl_owner=0x%p fl_flags= fl_type=F_RDLCK "
		 "fl_break_time=0 fl_downgrade_time=0\n", nullptr, ino, nullptr, nullptr);
	const char *const lines[] = { l[0], l[1], l[2], "generic_delete_lease: fl=0x", l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The lease being broken waits for its holder to give it up. */
	KTEST_EXPECT(t, strstr(buf, "fl_flags=FL_LEASE|FL_UNLOCK_PENDING fl_type=F_RDLCK fl_break_time=") != nullptr);
	kfree(buf);
}

void flags_and_types_outside_the_tables(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct file *f = filp_open(PATH, O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	static struct file_lock fl;
	fl = {};
	fl.fl_flags = FL_POSIX | FL_SLEEP | 2048;
	fl.fl_type = 5;
	fl.fl_start = -1;
	record(t, buf, [&] {
		trace_posix_lock_inode(inode, &fl, -EAGAIN);
		/* Only the type's low byte is recorded. */
		trace_locks_get_lock_context(inode, 0x102, nullptr);
	});
	char ino[96], l[2][256];
	inode_text(ino, sizeof(ino), inode);
	filp_close(f, current->files);
	remove_file(t);
	snprintf(l[0], sizeof(l[0]), " fl_flags=FL_POSIX|FL_SLEEP|0x800 fl_type=0x5 fl_start=-1 fl_end=0 ret=%d\n",
		 -EAGAIN);
	snprintf(l[1], sizeof(l[1]), "locks_get_lock_context: %s type=F_UNLCK ctx=%p\n", ino, nullptr);
	const char *const lines[] = { l[0], l[1] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_filelock, KTEST_CASE(posix_lock_and_close), KTEST_CASE(lease_added_broken_and_deleted),
	    KTEST_CASE(flags_and_types_outside_the_tables));
