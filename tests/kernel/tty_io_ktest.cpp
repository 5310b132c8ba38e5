/*
 * The terminal core, driven through a small loopback driver ("ktloop":
 * what a line writes comes back as its input): driver allocation and
 * registration with class devices, open and release counts and the
 * lifetime of the tty object, a hangup waking a blocked reader, writer and
 * poller (and of a line also open through the console), ioctls with wild
 * pointers and unknown numbers, timed breaks, fake input against the
 * port's input work, queued hangups and kills keeping their tty, the rules
 * of the controlling terminal, and the background checks of job control.
 */
#include <varno/ktest.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fiemap.h>
#include <varno/namei.h>
#include <varno/poll.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/pid.h>
#include <varno/process_calls.h>
#include <varno/workqueue.h>
#include <varno/rw.h>
#include <varno/mount.h>
#include <varno/stat.h>
#include <varno/sprintf.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/termios.h>
#include "ktest_child.h"
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;
using ktest_user::UserPage;

constexpr unsigned int LOOP_LINES = 4;

/* The loopback driver and what its operations saw. */
struct Loop {
	struct tty_driver *drv;
	struct tty_port ports[LOOP_LINES];
	atomic_t opens, closes, hangups, cleanups;
	int room; /* bytes write accepts at once; 0 makes writers wait */
	bool close_gate; /* while set, close waits in the driver (in_close set) */
	bool in_close;
	int brk;  /* what break_ctl was last given */
};
constinit Loop loop;

int loop_open(struct tty_struct *tty, struct file *file)
{
	atomic_inc(&loop.opens);
	return 0;
}

void loop_close(struct tty_struct *tty, struct file *file)
{
	atomic_inc(&loop.closes);
	/* A driver whose close takes its time, say draining output. */
	WRITE_ONCE(loop.in_close, READ_ONCE(loop.close_gate));
	while (READ_ONCE(loop.close_gate))
		msleep(5);
	WRITE_ONCE(loop.in_close, false);
}

void loop_hangup(struct tty_struct *tty)
{
	atomic_inc(&loop.hangups);
}

void loop_cleanup(struct tty_struct *tty)
{
	atomic_inc(&loop.cleanups);
}

int loop_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int n = count < READ_ONCE(loop.room) ? count : READ_ONCE(loop.room);

	if (n <= 0)
		return 0;
	n = tty_insert_flip_string(tty->port, buf, (size_t)n);
	tty_flip_buffer_push(tty->port);
	return n;
}

int loop_write_room(struct tty_struct *tty)
{
	return READ_ONCE(loop.room);
}

/* Driver requests of the loopback: one native, one for 32-bit callers. */
constexpr unsigned int LOOP_NATIVE_REQ = 0x54f0, LOOP_COMPAT_REQ = 0x54f1;

/* With TTY_DRIVER_HARDWARE_BREAK the break request carries its length in ms. */
int loop_break_ctl(struct tty_struct *tty, int state)
{
	WRITE_ONCE(loop.brk, state);
	return 0;
}

int loop_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return cmd == LOOP_NATIVE_REQ ? 7 : -ENOIOCTLCMD;
}

long loop_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return cmd == LOOP_COMPAT_REQ ? 9 : -ENOIOCTLCMD;
}

constinit const struct tty_operations loop_ops = {
	.open = loop_open,
	.close = loop_close,
	.cleanup = loop_cleanup,
	.write = loop_write,
	.write_room = loop_write_room,
	.ioctl = loop_ioctl,
	.compat_ioctl = loop_compat_ioctl,
	.hangup = loop_hangup,
	.break_ctl = loop_break_ctl,
};

/* Registers the loopback driver with a dynamic major for one case. */
class LoopDriver {
public:
	explicit LoopDriver(struct ktest *t) : t_(t)
	{
		atomic_set(&loop.opens, 0);
		atomic_set(&loop.closes, 0);
		atomic_set(&loop.hangups, 0);
		atomic_set(&loop.cleanups, 0);
		loop.room = 4096;
		struct tty_driver *d = tty_alloc_driver(LOOP_LINES, TTY_DRIVER_RESET_TERMIOS);
		if (IS_ERR(d))
			return;
		d->driver_name = "ktloop";
		d->name = "ktloop";
		d->major = 0;
		d->type = TTY_DRIVER_TYPE_SERIAL;
		d->subtype = SERIAL_TYPE_NORMAL;
		d->init_termios = tty_std_termios;
		/* No echo and no output processing: what is written is read back unchanged. */
		d->init_termios.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE);
		d->init_termios.c_oflag = 0;
		d->init_termios.c_iflag &= ~ICRNL;
		tty_set_operations(d, &loop_ops);
		for (unsigned int i = 0; i < LOOP_LINES; i++) {
			tty_port_init(&loop.ports[i]);
			tty_port_link_device(&loop.ports[i], d, i);
		}
		if (tty_register_driver(d)) {
			put_tty_driver(d);
			for (unsigned int i = 0; i < LOOP_LINES; i++)
				tty_port_destroy(&loop.ports[i]);
			return;
		}
		loop.drv = d;
	}
	~LoopDriver()
	{
		if (!loop.drv)
			return;
		flush_delayed_fput();
		flush_scheduled_work();
		tty_unregister_driver(loop.drv);
		put_tty_driver(loop.drv);
		loop.drv = nullptr;
		for (unsigned int i = 0; i < LOOP_LINES; i++)
			tty_port_destroy(&loop.ports[i]);
		for (const char *n : nodes_)
			if (n) {
				KernelAccess ka;
				(void)do_unlinkat(AT_FDCWD, n);
			}
	}
	LoopDriver(const LoopDriver &) = delete;
	LoopDriver &operator=(const LoopDriver &) = delete;

	bool ok() const { return loop.drv != nullptr; }
	dev_t devt(unsigned int line) const { return MKDEV(loop.drv->major, loop.drv->minor_start) + line; }

	/* A node for the line (or any number) at path; removed with the driver. */
	bool node(const char *path, dev_t dev)
	{
		KernelAccess ka;
		u32 udev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
		(void)do_unlinkat(AT_FDCWD, path);
		if (do_mknodat(AT_FDCWD, path, S_IFCHR | 0666, udev))
			return false;
		for (auto &n : nodes_)
			if (!n) {
				n = path;
				break;
			}
		return true;
	}

private:
	struct ktest *t_;
	const char *nodes_[4] = {};
};

/* Opens path; the file or an error pointer. */
struct file *open_file(const char *path, int flags)
{
	return filp_open(path, flags, 0);
}

void close_file(struct file *f)
{
	filp_close(f, nullptr);
	flush_delayed_fput();
}

long ioctl_k(struct file *f, unsigned int cmd, unsigned long arg)
{
	KernelAccess ka;
	return vfs_ioctl(f, cmd, arg);
}

/* Waits up to about 5 s for cond; whether it came true. */
template <typename Cond>
bool wait_for(Cond cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

/* ---------------------------------------------------------------- */

void driver_allocation(struct ktest *t)
{
	static const struct {
		unsigned int lines;
		unsigned long flags;
		int err;
	} cases[] = {
		{ 0, 0, -EINVAL },
		{ 2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL },
		{ 1, TTY_DRIVER_UNNUMBERED_NODE, 0 },
		{ 3, TTY_DRIVER_DEVPTS_MEM, 0 },
		{ 3, TTY_DRIVER_DYNAMIC_ALLOC, 0 },
		{ 3, 0, 0 },
	};
	for (const auto &c : cases) {
		struct tty_driver *d = tty_alloc_driver(c.lines, c.flags);
		if (c.err) {
			KTEST_EXPECT_EQ(t, IS_ERR(d) ? PTR_ERR(d) : 0, c.err);
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(d));
		KTEST_EXPECT_EQ(t, d->magic, TTY_DRIVER_MAGIC);
		KTEST_EXPECT_EQ(t, d->num, c.lines);
		bool devpts = c.flags & TTY_DRIVER_DEVPTS_MEM;
		bool dynalloc = c.flags & TTY_DRIVER_DYNAMIC_ALLOC;
		KTEST_EXPECT_EQ(t, d->ttys == nullptr, devpts);
		KTEST_EXPECT_EQ(t, d->termios == nullptr, devpts);
		KTEST_EXPECT_EQ(t, d->ports == nullptr, dynalloc);
		KTEST_EXPECT(t, d->cdevs != nullptr);
		/* Never registered: destruction frees only the tables. */
		put_tty_driver(d);
	}
}

void line_names(struct ktest *t)
{
	struct tty_driver *d = tty_alloc_driver(4, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	char buf[64];
	d->name = "ttyS";
	d->name_base = 0;
	tty_line_name(d, 3, buf);
	KTEST_EXPECT_STREQ(t, buf, "ttyS3");
	d->name_base = 64;
	tty_line_name(d, 3, buf);
	KTEST_EXPECT_STREQ(t, buf, "ttyS67");
	put_tty_driver(d);

	d = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE);
	KTEST_ASSERT(t, !IS_ERR(d));
	d->name = "console";
	tty_line_name(d, 0, buf);
	KTEST_EXPECT_STREQ(t, buf, "console");
	put_tty_driver(d);

	KTEST_EXPECT_STREQ(t, tty_name(nullptr), "NULL tty");
	KTEST_EXPECT_STREQ(t, tty_driver_name(nullptr), "");
}

int match_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

/* The class device of number devt ("" when none), its reference dropped. */
void class_name_of(dev_t devt, char *out, size_t len)
{
	struct device *dev = class_find_device(tty_class, nullptr, &devt, match_devt);
	out[0] = 0;
	if (dev) {
		strlcpy(out, dev_name(dev), len);
		put_device(dev);
	}
}

void registration_creates_class_devices(struct ktest *t)
{
	char name[32];
	dev_t first;
	{
		LoopDriver ld(t);
		KTEST_ASSERT(t, ld.ok());
		/* A driver without a major gets one. */
		KTEST_EXPECT(t, loop.drv->major != 0);
		KTEST_EXPECT(t, loop.drv->flags & TTY_DRIVER_INSTALLED);
		first = ld.devt(0);
		for (unsigned int i = 0; i < LOOP_LINES; i++) {
			char want[16];
			snprintf(want, sizeof(want), "ktloop%u", i);
			class_name_of(ld.devt(i), name, sizeof(name));
			KTEST_EXPECT_STREQ(t, name, want);
		}
		/* A line equal to num is refused and creates nothing. */
		struct device *dev = tty_register_device(loop.drv, LOOP_LINES, nullptr);
		KTEST_EXPECT_EQ(t, IS_ERR(dev) ? PTR_ERR(dev) : 0, -EINVAL);
		class_name_of(ld.devt(LOOP_LINES), name, sizeof(name));
		KTEST_EXPECT_STREQ(t, name, "");
		/* The driver is on the list the open path searches. */
		bool listed = false;
		struct tty_driver *p;
		mutex_lock(&tty_mutex);
		list_for_each_entry(p, &tty_drivers, tty_drivers)
			listed |= p == loop.drv;
		mutex_unlock(&tty_mutex);
		KTEST_EXPECT(t, listed);
	}
	/* Unregistered and destroyed: the devices are gone. */
	class_name_of(first, name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "");
	/* The fixed nodes of the core. */
	class_name_of(MKDEV(TTYAUX_MAJOR, 0), name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "tty");
	class_name_of(MKDEV(TTYAUX_MAJOR, 1), name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "console");
}

/* The whole of a small file read through the kernel; its length or an error. */
long read_whole(const char *path, char *buf, size_t len)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long total = 0;
	loff_t pos = 0;
	KernelAccess ka;
	while (total < (long)len - 1) {
		ssize_t n = vfs_read(f, buf + total, len - 1 - total, &pos);
		if (n <= 0)
			break;
		total += n;
	}
	buf[total] = 0;
	filp_close(f, nullptr);
	return total;
}

bool has_line(const char *text, const char *line)
{
	size_t n = strlen(line);
	for (const char *p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr)
		if (!strncmp(p, line, n) && (p[n] == '\n' || p[n] == 0))
			return true;
	return false;
}

/* Drivers as proc and devtmpfs show them: the table lines, a range over two majors, the nodes. */
void proc_and_devtmpfs_views(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	/* Ten lines from the last minors of one major into the next; no class devices. */
	constexpr unsigned int SPAN_MAJOR = 123;
	struct tty_driver *span = tty_alloc_driver(10, TTY_DRIVER_DYNAMIC_DEV);
	KTEST_ASSERT(t, !IS_ERR(span));
	span->driver_name = "ktspan";
	span->name = "ktspan";
	span->major = SPAN_MAJOR;
	span->minor_start = MINORMASK - 5;
	span->type = TTY_DRIVER_TYPE_PTY;
	span->subtype = PTY_TYPE_SLAVE;
	tty_set_operations(span, &loop_ops);
	KTEST_ASSERT(t, tty_register_driver(span) == 0);
	char name[32];
	class_name_of(MKDEV(SPAN_MAJOR, MINORMASK - 5), name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "");

	KernelAccess ka;
	(void)do_mkdirat(AT_FDCWD, "/ktest_tty_proc", 0755);
	(void)do_mkdirat(AT_FDCWD, "/ktest_tty_dev", 0755);
	bool proc = sys_mount((char *)"proc", (char *)"/ktest_tty_proc", (char *)"proc", 0, nullptr) == 0;
	bool dev = sys_mount((char *)"devtmpfs", (char *)"/ktest_tty_dev", (char *)"devtmpfs", 0, nullptr) == 0;
	KTEST_EXPECT(t, proc && dev);

	if (proc) {
		static char text[4096];
		KTEST_EXPECT(t, read_whole("/ktest_tty_proc/tty/drivers", text, sizeof(text)) > 0);
		char want[128];
		static const struct {
			const char *driver, *node;
			unsigned int major;
			const char *minors, *type;
		} lines[] = {
			{ "/dev/tty", "tty", TTYAUX_MAJOR, "      0", "system:/dev/tty" },
			{ "/dev/console", "console", TTYAUX_MAJOR, "      1", "system:console" },
			{ "/dev/ptmx", "ptmx", TTYAUX_MAJOR, "      2", "system" },
			{ "/dev/vc/0", "vc/0", TTY_MAJOR, "      0", "system:vtmaster" },
			{ "ktloop", "ktloop", 0, "0-3", "serial" },
			{ "ktspan", "ktspan", SPAN_MAJOR, "1048570-1048575", "pty:slave" },
			{ "ktspan", "ktspan", SPAN_MAJOR + 1, "0-3", "pty:slave" },
		};
		for (const auto &l : lines) {
			unsigned int major = l.major ? l.major : (unsigned int)loop.drv->major;
			snprintf(want, sizeof(want), "%-20s /dev/%-8s %3u %s %s", l.driver, l.node, major, l.minors,
				 l.type);
			if (!has_line(text, want))
				ktest_fail(t, __FILE__, __LINE__, "no line \"%s\"", want);
		}
		(void)sys_umount((char *)"/ktest_tty_proc", 0);
	}
	if (dev) {
		struct kstat st;
		for (unsigned int i = 0; i < LOOP_LINES; i++) {
			char path[48];
			snprintf(path, sizeof(path), "/ktest_tty_dev/ktloop%u", i);
			bool ok = vfs_stat(path, &st) == 0 && S_ISCHR(st.mode) && st.rdev == ld.devt(i);
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__, "node %s", path);
		}
		KTEST_EXPECT(t, vfs_stat("/ktest_tty_dev/tty", &st) == 0 && (st.mode & 0777) == 0666 &&
					st.rdev == MKDEV(TTYAUX_MAJOR, 0));
		KTEST_EXPECT(t, vfs_stat("/ktest_tty_dev/console", &st) == 0 && (st.mode & 0777) == 0600);
		(void)sys_umount((char *)"/ktest_tty_dev", 0);
	}
	(void)do_rmdir(AT_FDCWD, "/ktest_tty_proc");
	(void)do_rmdir(AT_FDCWD, "/ktest_tty_dev");
	tty_unregister_driver(span);
	put_tty_driver(span);
}

void open_release_counts_and_lifetime(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l1", ld.devt(1)));

	struct file *a = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct tty_struct *tty = file_tty(a);
	KTEST_EXPECT_EQ(t, tty->magic, TTY_MAGIC);
	KTEST_EXPECT_EQ(t, tty->index, 1);
	KTEST_EXPECT_STREQ(t, tty->name, "ktloop1");
	KTEST_EXPECT(t, loop.drv->ttys[1] == tty);
	KTEST_EXPECT_EQ(t, tty->count, 1);
	KTEST_EXPECT(t, tty->port == &loop.ports[1]);
	KTEST_EXPECT(t, tty->ldisc != nullptr);

	struct file *b = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, file_tty(b) == tty);
	KTEST_EXPECT_EQ(t, tty->count, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&loop.opens), 2);
	KTEST_EXPECT_EQ(t, check_tty_count(tty, "ktest"), 0);

	/* Data goes round the loop. */
	{
		KernelAccess ka;
		char buf[16] = {};
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_write(a, "ping\n", 5, &pos), 5);
		KTEST_EXPECT_EQ(t, vfs_read(b, buf, sizeof(buf), &pos), 5);
		KTEST_EXPECT_STREQ(t, buf, "ping\n");
	}

	/* Hold a reference across the last close: the memory must stay until it goes. */
	tty_kref_get(tty);
	close_file(a);
	KTEST_EXPECT_EQ(t, tty->count, 1);
	close_file(b);
	KTEST_EXPECT_EQ(t, atomic_read(&loop.closes), 2);
	KTEST_EXPECT(t, loop.drv->ttys[1] == nullptr);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, atomic_read(&loop.cleanups), 0);
	KTEST_EXPECT_EQ(t, tty->magic, TTY_MAGIC);
	tty_kref_put(tty);
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&loop.cleanups) == 1; }));

	/* The line opens again as a fresh tty. */
	a = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, file_tty(a)->count, 1);
	close_file(a);
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&loop.cleanups) == 2; }));
}

void exclusive_lines(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));
	struct file *a = open_file("/ktest_tty_l0", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(a));
	int excl = -1;
	KTEST_EXPECT_EQ(t, ioctl_k(a, TIOCEXCL, 0), 0);
	KTEST_EXPECT_EQ(t, ioctl_k(a, TIOCGEXCL, (unsigned long)&excl), 0);
	KTEST_EXPECT_EQ(t, excl, 1);

	/* Unprivileged reopen: -EBUSY; privileged: allowed. */
	int r = ktest_child::run_in_child([] {
		ktest_child::Ids u = { 1000, 1000, 1000, 1000 };
		if (ktest_child::become(u, u, false))
			return 99;
		struct file *f = filp_open("/ktest_tty_l0", O_RDONLY | O_NOCTTY, 0);
		if (!IS_ERR(f)) {
			filp_close(f, nullptr);
			return 0;
		}
		return (int)-PTR_ERR(f);
	});
	KTEST_EXPECT_EQ(t, r, EBUSY);
	struct file *b = open_file("/ktest_tty_l0", O_RDWR | O_NOCTTY);
	KTEST_EXPECT(t, !IS_ERR(b));
	if (!IS_ERR(b))
		close_file(b);

	KTEST_EXPECT_EQ(t, ioctl_k(a, TIOCNXCL, 0), 0);
	KTEST_EXPECT_EQ(t, ioctl_k(a, TIOCGEXCL, (unsigned long)&excl), 0);
	KTEST_EXPECT_EQ(t, excl, 0);
	close_file(a);
}

/* ---------------------------------------------------------------- */

/* One blocked party of the hangup case: runs op in a child sharing our files. */
struct Blocked {
	struct file *file;
	int fd;
	long result;
	short revents;
	pid_t pid;
};

int blocked_reader(void *arg)
{
	auto *b = static_cast<Blocked *>(arg);
	char buf[8];
	loff_t pos = 0;
	KernelAccess ka;
	b->result = vfs_read(b->file, buf, sizeof(buf), &pos);
	do_exit(0);
}

int blocked_writer(void *arg)
{
	auto *b = static_cast<Blocked *>(arg);
	loff_t pos = 0;
	KernelAccess ka;
	b->result = vfs_write(b->file, "xyz", 3, &pos);
	do_exit(0);
}

int blocked_poller(void *arg)
{
	auto *b = static_cast<Blocked *>(arg);
	struct pollfd pfd = { b->fd, POLLIN, 0 };
	KernelAccess ka;
	b->result = do_sys_poll(&pfd, 1, nullptr);
	b->revents = pfd.revents;
	do_exit(0);
}

int queued_on(wait_queue_head_t *q)
{
	int n = 0;
	unsigned long flags;
	struct list_head *p;

	spin_lock_irqsave(&q->lock, flags);
	list_for_each(p, &q->task_list)
		n++;
	spin_unlock_irqrestore(&q->lock, flags);
	return n;
}

void reap(pid_t pid)
{
	int status;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	kernel_wait4(pid, &status, 0, nullptr);
	set_fs(old);
}

void hangup_wakes_reader_writer_and_poller(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l2", ld.devt(2)));
	struct file *f = open_file("/ktest_tty_l2", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);

	Blocked reader = { f, -1, 1, 0, 0 }, writer = { f, -1, 1, 0, 0 }, poller = { f, -1, 1, 0, 0 };
	poller.fd = get_unused_fd_flags(O_RDWR);
	KTEST_ASSERT(t, poller.fd >= 0);
	fd_install((unsigned int)poller.fd, get_file(f));

	/* No room: the writer waits for the driver. */
	WRITE_ONCE(loop.room, 0);
	reader.pid = kernel_thread(blocked_reader, &reader, CLONE_FS | CLONE_FILES | SIGCHLD);
	writer.pid = kernel_thread(blocked_writer, &writer, CLONE_FS | CLONE_FILES | SIGCHLD);
	poller.pid = kernel_thread(blocked_poller, &poller, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, reader.pid > 0 && writer.pid > 0 && poller.pid > 0);

	/* Reader and poller wait for input, writer and poller for room. */
	bool all_waiting = wait_for([&] {
		return queued_on(&tty->read_wait) >= 2 && queued_on(&tty->write_wait) >= 2;
	});
	KTEST_EXPECT(t, all_waiting);
	KTEST_EXPECT_EQ(t, READ_ONCE(reader.result), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(writer.result), 1);

	tty_vhangup(tty);
	reap(reader.pid);
	reap(writer.pid);
	reap(poller.pid);

	KTEST_EXPECT_EQ(t, reader.result, 0);       /* end of file */
	KTEST_EXPECT_EQ(t, writer.result, -EIO);
	KTEST_EXPECT_EQ(t, poller.result, 1);
	KTEST_EXPECT(t, poller.revents & POLLHUP);
	KTEST_EXPECT_EQ(t, atomic_read(&loop.hangups), 1);
	KTEST_EXPECT(t, test_bit(TTY_HUPPED, &tty->flags));

	/* The old file is cut off. */
	KTEST_EXPECT(t, tty_hung_up_p(f));
	{
		KernelAccess ka;
		char buf[4];
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_read(f, buf, sizeof(buf), &pos), 0);
		KTEST_EXPECT_EQ(t, vfs_write(f, "a", 1, &pos), -EIO);
	}
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCSPGRP, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCGWINSZ, 0), -EIO);

	/* A second hangup does nothing. */
	tty_vhangup(tty);
	KTEST_EXPECT_EQ(t, atomic_read(&loop.hangups), 1);

	/* A new open of the line works normally again. */
	WRITE_ONCE(loop.room, 4096);
	struct file *g = open_file("/ktest_tty_l2", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_EXPECT(t, !test_bit(TTY_HUPPED, &file_tty(g)->flags));
	{
		KernelAccess ka;
		char buf[8] = {};
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_write(g, "ok\n", 3, &pos), 3);
		KTEST_EXPECT_EQ(t, vfs_read(g, buf, sizeof(buf), &pos), 3);
	}
	close_file(g);
	__close_fd(current->files, (unsigned int)poller.fd);
	close_file(f);
}

struct Hanger {
	struct tty_struct *tty;
	bool done;
};

int hanger(void *arg)
{
	auto *h = static_cast<Hanger *>(arg);
	tty_vhangup(h->tty);
	WRITE_ONCE(h->done, true);
	do_exit(0);
}

/*
 * A line also open through the console: the hangup cuts off the other
 * files but not the console's, whose blocked reader and writer (waiting
 * for room the driver does not make) return so that the hangup can
 * re-attach the discipline; the console file works on.
 */
void hangup_of_a_console_line(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l3", ld.devt(3)));
	struct file *f = open_file("/ktest_tty_l3", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct file *c = open_file("/ktest_tty_l3", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(c));
	c->f_op = &console_fops; /* the line as /dev/console opens it */
	struct tty_struct *tty = file_tty(f);

	Blocked reader = { c, -1, 1, 0, 0 }, writer = { c, -1, 1, 0, 0 };
	WRITE_ONCE(loop.room, 0);
	reader.pid = kernel_thread(blocked_reader, &reader, CLONE_FS | CLONE_FILES | SIGCHLD);
	writer.pid = kernel_thread(blocked_writer, &writer, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, reader.pid > 0 && writer.pid > 0);
	KTEST_EXPECT(t, wait_for([&] {
		return queued_on(&tty->read_wait) >= 1 && queued_on(&tty->write_wait) >= 1;
	}));

	Hanger h = { tty, false };
	WRITE_ONCE(loop.close_gate, true);
	pid_t hp = kernel_thread(hanger, &h, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, hp > 0);
	/* it only has to wake the reader and writer and wait for them to leave */
	bool in_close = wait_for([&] { return READ_ONCE(loop.in_close); });
	KTEST_EXPECT(t, in_close);
	if (in_close) {
		/*
		 * The discipline is back and the driver is closing the
		 * hung-up file: the console file is served as usual again,
		 * not turned away as while the hangup waited for its users.
		 */
		KernelAccess ka;
		char buf[4];
		loff_t pos = 0;
		c->f_flags |= O_NONBLOCK;
		KTEST_EXPECT_EQ(t, vfs_read(c, buf, sizeof(buf), &pos), -EAGAIN);
		KTEST_EXPECT_EQ(t, vfs_write(c, "a", 1, &pos), -EAGAIN);
		c->f_flags &= ~O_NONBLOCK;
	}
	WRITE_ONCE(loop.close_gate, false);
	unsigned long end = jiffies + 2 * HZ;
	while (!READ_ONCE(h.done) && time_before(jiffies, end))
		msleep(10);
	bool finished = READ_ONCE(h.done);
	KTEST_EXPECT(t, finished);
	if (!finished) {
		/*
		 * Let the stuck hangup go on: the reader leaves as if its peer
		 * had closed, the writer once the driver has room.
		 */
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		wake_up_interruptible(&tty->read_wait);
		WRITE_ONCE(loop.room, 4096);
		wake_up_interruptible(&tty->write_wait);
	}
	reap(reader.pid);
	reap(writer.pid);
	reap(hp);
	clear_bit(TTY_OTHER_CLOSED, &tty->flags);
	WRITE_ONCE(loop.room, 4096);
	KTEST_EXPECT_EQ(t, reader.result, 0);
	KTEST_EXPECT_EQ(t, writer.result, -EIO);
	KTEST_EXPECT(t, !test_bit(TTY_HUPPING, &tty->flags));

	/* the driver closed the one hung-up file instead of hanging the line up */
	KTEST_EXPECT_EQ(t, atomic_read(&loop.hangups), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&loop.closes), 1);
	KTEST_EXPECT(t, tty_hung_up_p(f));
	KTEST_EXPECT(t, !tty_hung_up_p(c));
	KTEST_EXPECT(t, tty->ldisc != nullptr);
	{
		KernelAccess ka;
		char buf[8] = {};
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_write(c, "ok\n", 3, &pos), 3);
		KTEST_EXPECT_EQ(t, vfs_read(c, buf, sizeof(buf), &pos), 3);
	}
	close_file(c);
	close_file(f);
}

/* ---------------------------------------------------------------- */

void ioctl_bad_input(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l3", ld.devt(3)));
	struct file *f = open_file("/ktest_tty_l3", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));

	UserPage up;
	KTEST_ASSERT(t, up.ok());
	/* A pointer into the unmapped guard page faults; one past the limit is refused outright. */
	up.limit_after_guard();
	unsigned long guard = (unsigned long)up.end();
	unsigned long beyond = (unsigned long)up.end() + 8192;

	static const unsigned int requests[] = {
		TIOCGWINSZ, TIOCSWINSZ, TIOCSTI, FIONBIO, TIOCGETD, TIOCSETD, TIOCGEXCL, TIOCGDEV,
	};
	const unsigned long wild[] = { guard, beyond };
	for (unsigned int cmd : requests) {
		for (unsigned long p : wild) {
			long r = vfs_ioctl(f, cmd, p);
			if (r != -EFAULT)
				ktest_fail(t, __FILE__, __LINE__, "ioctl %#x at %#lx: %ld, not -EFAULT", cmd, p, r);
		}
	}
	up.kernel_limit();

	/* Unknown numbers reach the discipline and end as -ENOTTY. */
	static const unsigned int unknown[] = { 0x54ff, 0x5499, 0x4b00, 0x12345678 };
	for (unsigned int cmd : unknown)
		KTEST_EXPECT_EQ(t, ioctl_k(f, cmd, 0), -ENOTTY);

	/* A driver without modem-line operations. */
	unsigned int bits = TIOCM_DTR;
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCMGET, (unsigned long)&bits), -EINVAL);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCMSET, (unsigned long)&bits), -EINVAL);
	/* Without break_ctl a break succeeds and does nothing. */
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCSBRK, 0), 0);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCCBRK, 0), 0);
	/* Not a controlling terminal: no group or session to report. */
	pid_t pg = 0;
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCGPGRP, (unsigned long)&pg), -ENOTTY);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCGSID, (unsigned long)&pg), -ENOTTY);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCNOTTY, 0), -ENOTTY);
	/* Redirect only from the real terminal, and only privileged. */
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCCONS, 0), 0);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCCONS, 0), -EBUSY);

	/* The driver answers first; what it declines goes to the discipline. */
	KTEST_EXPECT_EQ(t, ioctl_k(f, LOOP_NATIVE_REQ, 0), 7);
	KTEST_EXPECT_EQ(t, ioctl_k(f, LOOP_COMPAT_REQ, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, f->f_op->compat_ioctl(f, LOOP_COMPAT_REQ, 0), 9);
	/* A 32-bit request neither takes is handed back for the generic translation. */
	KTEST_EXPECT_EQ(t, f->f_op->compat_ioctl(f, LOOP_NATIVE_REQ, 0), -ENOIOCTLCMD);

	/* Window size round trip; a change reaches the tty. */
	struct winsize ws = { 24, 80, 0, 0 }, back = {};
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCSWINSZ, (unsigned long)&ws), 0);
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCGWINSZ, (unsigned long)&back), 0);
	KTEST_EXPECT_EQ(t, back.ws_row, 24);
	KTEST_EXPECT_EQ(t, back.ws_col, 80);

	unsigned int dev = 0;
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCGDEV, (unsigned long)&dev), 0);
	KTEST_EXPECT_EQ(t, dev, (unsigned int)((MINOR(ld.devt(3)) & 0xff) | (MAJOR(ld.devt(3)) << 8) |
					       ((MINOR(ld.devt(3)) & ~0xffu) << 12)));
	/* The hangup of the redirect's terminal ends the redirect. */
	tty_vhangup(file_tty(f));
	close_file(f);
	f = open_file("/ktest_tty_l3", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCCONS, 0), 0);
	tty_vhangup(file_tty(f));
	close_file(f);
}

/* ---------------------------------------------------------------- */

/* The current group's disposition of sig: ignored or default, blocked or not. */
void disposition(int sig, bool ignore, bool block)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
	if (block)
		sigaddset(&current->blocked, sig);
	else
		sigdelset(&current->blocked, sig);
	spin_unlock_irq(&current->sighand->siglock);
}

bool group_pending(int sig)
{
	return sigismember(&current->signal->shared_pending.signal, sig);
}

/* Results a child reports: bits set by the checks it passed. */
enum : int {
	CT_OPEN = 1,
	CT_CTTY = 2,
	CT_SESSION = 4,
	CT_DEVTTY = 8,
	CT_IOCTLS = 16,
	CT_NOTTY = 32,
};

void controlling_terminal_at_open(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));
	KTEST_ASSERT(t, ld.node("/ktest_devtty", MKDEV(TTYAUX_MAJOR, 0)));

	/* Without a controlling terminal /dev/tty is -ENXIO. */
	int r = ktest_child::run_in_child([] {
		if (current->signal->tty)
			return 98;
		struct file *f = filp_open("/ktest_devtty", O_RDWR, 0);
		return IS_ERR(f) ? (int)-PTR_ERR(f) : 0;
	});
	KTEST_EXPECT_EQ(t, r, ENXIO);

	/* A session leader's first open of a free line for reading makes it its controlling terminal. */
	r = ktest_child::run_in_child([] {
		int got = 0;
		if (sys_setsid() < 0)
			return 99;
		struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
		if (IS_ERR(f))
			return 98;
		got |= CT_OPEN;
		struct tty_struct *tty = file_tty(f);
		if (current->signal->tty == tty)
			got |= CT_CTTY;
		if (tty->session == task_session(current) && tty->pgrp == task_pgrp(current))
			got |= CT_SESSION;
		struct file *d = filp_open("/ktest_devtty", O_RDWR, 0);
		if (!IS_ERR(d)) {
			if (file_tty(d) == tty && !(d->f_flags & O_NONBLOCK))
				got |= CT_DEVTTY;
			pid_t pg = 0, sid = 0;
			KernelAccess ka;
			if (vfs_ioctl(d, TIOCGPGRP, (unsigned long)&pg) == 0 &&
			    vfs_ioctl(d, TIOCGSID, (unsigned long)&sid) == 0 &&
			    pg == task_pgrp_vnr(current) && sid == task_session_vnr(current))
				got |= CT_IOCTLS;
			filp_close(d, nullptr);
		}
		/*
		 * Give it up: the leader's foreground group gets SIGHUP and
		 * SIGCONT (held pending here), and /dev/tty is gone for us.
		 */
		disposition(SIGHUP, false, true);
		disposition(SIGCONT, false, true);
		{
			KernelAccess ka;
			if (vfs_ioctl(f, TIOCNOTTY, 0) == 0 && !current->signal->tty && group_pending(SIGHUP) &&
			    group_pending(SIGCONT) && !tty->session) {
				struct file *e = filp_open("/ktest_devtty", O_RDWR, 0);
				if (IS_ERR(e) && PTR_ERR(e) == -ENXIO)
					got |= CT_NOTTY;
				else if (!IS_ERR(e))
					filp_close(e, nullptr);
			}
		}
		flush_signals(current);
		filp_close(f, nullptr);
		return got;
	});
	KTEST_EXPECT_EQ(t, r, CT_OPEN | CT_CTTY | CT_SESSION | CT_DEVTTY | CT_IOCTLS | CT_NOTTY);

	/* Opens that never make a controlling terminal. */
	static const struct {
		int flags;
		bool setsid;
		const char *what;
	} never[] = {
		{ O_RDWR | O_NOCTTY, true, "O_NOCTTY" },
		{ O_WRONLY, true, "write-only" },
		{ O_RDWR, false, "not a session leader" },
	};
	for (const auto &c : never) {
		r = ktest_child::run_in_child([&c] {
			if (c.setsid && sys_setsid() < 0)
				return 99;
			struct file *f = filp_open("/ktest_tty_l0", c.flags, 0);
			if (IS_ERR(f))
				return 98;
			int ctty = current->signal->tty != nullptr;
			filp_close(f, nullptr);
			return ctty;
		});
		if (r != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s open: %d", c.what, r);
	}
	flush_delayed_fput();
}

/* In a session that owns line 0 as controlling terminal: the rules of TIOCSCTTY. */
void stealing_a_controlling_terminal(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));
	KTEST_ASSERT(t, ld.node("/ktest_tty_l1", ld.devt(1)));

	int r = ktest_child::run_in_child([] {
		if (sys_setsid() < 0)
			return 99;
		struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
		if (IS_ERR(f))
			return 98;
		struct tty_struct *tty = file_tty(f);
		int got = 0;
		KernelAccess ka;
		/* Already ours: 0. A second terminal while we have one: -EPERM. */
		if (vfs_ioctl(f, TIOCSCTTY, 0) == 0)
			got |= 1;
		struct file *g = filp_open("/ktest_tty_l1", O_RDWR | O_NOCTTY, 0);
		if (!IS_ERR(g)) {
			if (vfs_ioctl(g, TIOCSCTTY, 0) == -EPERM)
				got |= 2;
			filp_close(g, nullptr);
		}
		/* Another session: refused without arg 1, taken with it (privileged). */
		int other = ktest_child::run_in_child([f] {
			int res = 0;
			if (sys_setsid() < 0)
				return 99;
			KernelAccess ka2;
			if (vfs_ioctl(f, TIOCSCTTY, 0) == -EPERM)
				res |= 1;
			if (vfs_ioctl(f, TIOCSCTTY, 1) == 0 && current->signal->tty == file_tty(f))
				res |= 2;
			return res;
		});
		if (other == 3)
			got |= 4;
		/* The old session lost it. */
		if (current->signal->tty == nullptr && tty->session != task_session(current))
			got |= 8;
		filp_close(f, nullptr);
		return got;
	});
	KTEST_EXPECT_EQ(t, r, 15);
	flush_delayed_fput();
}

/* Job control: what a background group gets for touching the terminal. */
void background_checks(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));

	static const struct {
		int sig;              /* the check */
		bool ignore, block;   /* the background caller's disposition of sig */
		bool foreground;      /* the caller is in the foreground group */
		int result;
		bool signalled;       /* sig pending for the caller's group afterwards */
	} cases[] = {
		{ SIGTTOU, false, false, true, 0, false },
		{ SIGTTOU, false, false, false, -ERESTARTSYS, true },
		{ SIGTTOU, true, false, false, 0, false },
		{ SIGTTOU, false, true, false, 0, false },
		{ SIGTTIN, false, false, false, -ERESTARTSYS, true },
		{ SIGTTIN, true, false, false, -EIO, false },
		{ SIGTTIN, false, true, false, -EIO, false },
	};

	for (const auto &c : cases) {
		int r = ktest_child::run_in_child([&c] {
			if (sys_setsid() < 0)
				return 99;
			struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
			if (IS_ERR(f))
				return 98;
			struct tty_struct *tty = file_tty(f);
			int res = ktest_child::run_in_child([&c, tty] {
				/* Our own group: background unless the case says otherwise. */
				if (!c.foreground && sys_setpgid(0, 0))
					return 97;
				disposition(c.sig, c.ignore, c.block);
				int got = __tty_check_change(tty, c.sig);
				bool pending = group_pending(c.sig);
				flush_signals(current);
				if (got != c.result)
					return 1;
				if (pending != c.signalled)
					return 2;
				return 0;
			});
			filp_close(f, nullptr);
			return res;
		});
		if (r != 0)
			ktest_fail(t, __FILE__, __LINE__, "sig %d ignore %d block %d fg %d: %d", c.sig, c.ignore,
				   c.block, c.foreground, r);
	}
	flush_delayed_fput();
}

/* TIOCSPGRP: only the session's own groups, only from the foreground; SIGWINCH goes to that group. */
void foreground_group_changes(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));

	int r = ktest_child::run_in_child([] {
		if (sys_setsid() < 0)
			return 99;
		struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
		if (IS_ERR(f))
			return 98;
		int got = 0;
		KernelAccess ka;
		pid_t pg = -5;
		if (vfs_ioctl(f, TIOCSPGRP, (unsigned long)&pg) == -EINVAL)
			got |= 1;
		pg = 0x3ffffff0; /* no such group */
		if (vfs_ioctl(f, TIOCSPGRP, (unsigned long)&pg) == -ESRCH)
			got |= 2;
		pg = 1; /* init's group: another session */
		if (vfs_ioctl(f, TIOCSPGRP, (unsigned long)&pg) == -EPERM)
			got |= 4;
		pg = task_pgrp_vnr(current);
		if (vfs_ioctl(f, TIOCSPGRP, (unsigned long)&pg) == 0)
			got |= 8;
		/* A background member may not move the foreground: SIGTTOU and a restart. */
		struct tty_struct *tty = file_tty(f);
		int bg = ktest_child::run_in_child([f, tty] {
			if (sys_setpgid(0, 0))
				return 97;
			disposition(SIGTTOU, false, false);
			KernelAccess ka2;
			pid_t mine = task_pgrp_vnr(current);
			long res = vfs_ioctl(f, TIOCSPGRP, (unsigned long)&mine);
			bool stopped = group_pending(SIGTTOU);
			flush_signals(current);
			return res == -ERESTARTSYS && stopped && tty->pgrp != task_pgrp(current) ? 0 : 1;
		});
		if (bg == 0)
			got |= 16;
		/* A new window size signals the foreground group; the same size again does not. */
		disposition(SIGWINCH, false, true);
		struct winsize ws = { 40, 100, 0, 0 };
		bool first = vfs_ioctl(f, TIOCSWINSZ, (unsigned long)&ws) == 0 && group_pending(SIGWINCH);
		flush_signals(current);
		bool again = vfs_ioctl(f, TIOCSWINSZ, (unsigned long)&ws) == 0 && group_pending(SIGWINCH);
		flush_signals(current);
		if (first && !again)
			got |= 32;
		filp_close(f, nullptr);
		return got;
	});
	KTEST_EXPECT_EQ(t, r, 63);
	flush_delayed_fput();
}

/* A hangup cuts the session off: the leader gets SIGHUP and SIGCONT and loses the terminal. */
void hangup_signals_the_session(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));

	int r = ktest_child::run_in_child([] {
		if (sys_setsid() < 0)
			return 99;
		struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
		if (IS_ERR(f))
			return 98;
		struct tty_struct *tty = file_tty(f);
		int got = 0;
		/* Held pending, so that nothing acts on them. */
		disposition(SIGHUP, false, true);
		disposition(SIGCONT, false, true);
		tty_vhangup(tty);
		if (group_pending(SIGHUP) && group_pending(SIGCONT))
			got |= 1;
		flush_signals(current);
		if (!current->signal->tty && !tty->session && !tty->pgrp)
			got |= 2;
		if (current->signal->tty_old_pgrp == task_pgrp(current))
			got |= 4;
		filp_close(f, nullptr);
		return got;
	});
	KTEST_EXPECT_EQ(t, r, 7);
	flush_delayed_fput();
}

/* A discipline that takes everything written and records the size of each call. */
struct Recorder {
	int calls;
	size_t sizes[8];
};
constinit Recorder recorder;

ssize_t recorder_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	if (recorder.calls < 8)
		recorder.sizes[recorder.calls] = nr;
	recorder.calls++;
	return (ssize_t)nr;
}

constexpr int RECORDER_LDISC = 29;
constinit struct tty_ldisc_ops recorder_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktrecord",
	.write = recorder_write,
};

/* Writes reach the discipline in chunks of 2048 bytes through a buffer of at least 1024. */
void writes_are_chunked(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l1", ld.devt(1)));
	KTEST_ASSERT(t, tty_register_ldisc(RECORDER_LDISC, &recorder_ops) == 0);
	struct file *f = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, RECORDER_LDISC), 0);

	static char data[5000];
	memset(data, 'x', sizeof(data));
	{
		KernelAccess ka;
		loff_t pos = 0;
		recorder = {};
		KTEST_EXPECT_EQ(t, vfs_write(f, data, 10, &pos), 10);
		KTEST_EXPECT_EQ(t, recorder.calls, 1);
		KTEST_EXPECT_EQ(t, recorder.sizes[0], 10);
		KTEST_EXPECT_EQ(t, tty->write_cnt, 1024);

		recorder = {};
		KTEST_EXPECT_EQ(t, vfs_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
		KTEST_EXPECT_EQ(t, recorder.calls, 3);
		KTEST_EXPECT_EQ(t, recorder.sizes[0], 2048);
		KTEST_EXPECT_EQ(t, recorder.sizes[1], 2048);
		KTEST_EXPECT_EQ(t, recorder.sizes[2], 904);
		KTEST_EXPECT_EQ(t, tty->write_cnt, 2048);

		/* Another writer holds the write lock: a non-blocking write gives up at once. */
		recorder = {};
		mutex_lock(&tty->atomic_write_lock);
		f->f_flags |= O_NONBLOCK;
		KTEST_EXPECT_EQ(t, vfs_write(f, data, 1, &pos), -EAGAIN);
		f->f_flags &= ~O_NONBLOCK;
		mutex_unlock(&tty->atomic_write_lock);
		KTEST_EXPECT_EQ(t, recorder.calls, 0);

		/* A fault in the user's buffer ends the write. */
		KTEST_EXPECT_EQ(t, vfs_write(f, data, 1, &pos), 1);
	}
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, vfs_write(f, (const char *)up.end(), 4, &pos), -EFAULT);
	up.kernel_limit();

	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, N_TTY), 0);
	close_file(f);
	KTEST_EXPECT_EQ(t, tty_unregister_ldisc(RECORDER_LDISC), 0);
}

/*
 * A discipline whose input-work path can be held inside, to see whether
 * fake input (TIOCSTI) enters its receive path at the same time.
 */
struct Gate {
	bool hold, open, inside;
	int work_bytes, sti_bytes, overlaps;
	bool sti_after_open;
};
constinit Gate gate;

int gate_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	if (READ_ONCE(gate.hold)) {
		WRITE_ONCE(gate.inside, true);
		while (!READ_ONCE(gate.open))
			msleep(1);
		WRITE_ONCE(gate.inside, false);
	}
	WRITE_ONCE(gate.work_bytes, gate.work_bytes + count);
	return count;
}

void gate_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	if (READ_ONCE(gate.inside))
		gate.overlaps++;
	gate.sti_after_open = READ_ONCE(gate.open);
	gate.sti_bytes += count;
}

constexpr int GATE_LDISC = 28;
constinit struct tty_ldisc_ops gate_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktgate",
	.receive_buf = gate_receive_buf,
	.receive_buf2 = gate_receive_buf2,
};

void gate_open_fn(struct work_struct *)
{
	WRITE_ONCE(gate.open, true);
}
DECLARE_DELAYED_WORK(gate_open_work, gate_open_fn);

/*
 * Fake input and the port's input work both feed the discipline; the
 * discipline's receive path has one caller at a time, so TIOCSTI waits
 * while the work is inside it.
 */
void fake_input_waits_for_the_input_work(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l2", ld.devt(2)));
	KTEST_ASSERT(t, tty_register_ldisc(GATE_LDISC, &gate_ops) == 0);
	struct file *f = open_file("/ktest_tty_l2", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, GATE_LDISC), 0);

	gate = {};
	WRITE_ONCE(gate.hold, true);
	tty_insert_flip_string(tty->port, reinterpret_cast<const unsigned char *>("w"), 1);
	tty_flip_buffer_push(tty->port);
	KTEST_EXPECT(t, wait_for([] { return READ_ONCE(gate.inside); }));

	/* the work is let go 100 ms from now; the fake byte must come after it */
	schedule_delayed_work(&gate_open_work, msecs_to_jiffies(100));
	char ch = 's';
	KTEST_EXPECT_EQ(t, ioctl_k(f, TIOCSTI, (unsigned long)&ch), 0);
	KTEST_EXPECT_EQ(t, gate.overlaps, 0);
	KTEST_EXPECT(t, gate.sti_after_open);
	KTEST_EXPECT_EQ(t, gate.sti_bytes, 1);
	WRITE_ONCE(gate.open, true);
	cancel_delayed_work_sync(&gate_open_work);
	KTEST_EXPECT(t, wait_for([] { return READ_ONCE(gate.work_bytes) == 1; }));

	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, N_TTY), 0);
	close_file(f);
	KTEST_EXPECT_EQ(t, tty_unregister_ldisc(GATE_LDISC), 0);
}

/*
 * A queued hangup or secure-attention kill keeps its tty: the caller's
 * reference may be the last one (a port dropping its tty just after
 * queueing a hangup), and the tty is freed only after both have run.
 */
void queued_work_keeps_the_tty(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l1", ld.devt(1)));
	struct file *f = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct tty_struct *tty = tty_kref_get(file_tty(f));
	close_file(f);
	KTEST_EXPECT_EQ(t, (int)kref_read(&tty->kref), 1); /* ours alone after the final close */

	/* No worker of this processor runs before the put: both items are still queued. */
	preempt_disable();
	tty_hangup(tty);
	do_SAK(tty);
	int held = (int)kref_read(&tty->kref);
	if (held == 3)
		tty_kref_put(tty);
	preempt_enable();
	KTEST_EXPECT_EQ(t, held, 3);
	if (held != 3) {
		/* without their references: let them run before the tty goes */
		flush_scheduled_work();
		tty_kref_put(tty);
	}
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&loop.cleanups) == 1; }));
	KTEST_EXPECT_EQ(t, atomic_read(&loop.hangups), 1);
}

/* A timed break asks the driver for arg tenths of a second, 250 ms for 0, never a wrapped length. */
void timed_break_lengths(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l1", ld.devt(1)));
	struct file *f = open_file("/ktest_tty_l1", O_RDWR | O_NOCTTY);
	KTEST_ASSERT(t, !IS_ERR(f));
	loop.drv->flags |= TTY_DRIVER_HARDWARE_BREAK;

	static const struct {
		unsigned long arg;
		int ms;
	} cases[] = {
		{ 0, 250 },
		{ 3, 300 },
		{ INT_MAX / 100, INT_MAX / 100 * 100 },
		{ 42949673, INT_MAX / 100 * 100 },	/* 4294967300 ms would wrap to 4 */
		{ 1UL << 32, INT_MAX / 100 * 100 },	/* its low 32 bits are 0 */
		{ ~0UL, INT_MAX / 100 * 100 },
	};
	for (const auto &c : cases) {
		loop.brk = -2;
		KTEST_EXPECT_EQ(t, ioctl_k(f, TCSBRKP, c.arg), 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(loop.brk), c.ms);
	}
	loop.drv->flags &= ~TTY_DRIVER_HARDWARE_BREAK;
	close_file(f);
}

/* The secure-attention kill: the session that owns the line and its readers are killed. */
struct SakVictim {
	struct file *file;
	long read_result;
	bool killed;
	pid_t pid;
};

int sak_victim(void *arg)
{
	auto *v = static_cast<SakVictim *>(arg);
	char buf[8];
	loff_t pos = 0;
	v->read_result = 1;
	if (sys_setsid() < 0)
		do_exit(0);
	/* A controlling terminal now: the session and the terminal both name us. */
	struct file *f = filp_open("/ktest_tty_l0", O_RDWR, 0);
	if (IS_ERR(f))
		do_exit(0);
	WRITE_ONCE(v->file, f);
	{
		KernelAccess ka;
		v->read_result = vfs_read(f, buf, sizeof(buf), &pos);
	}
	v->killed = fatal_signal_pending(current);
	filp_close(f, nullptr);
	do_exit(0);
}

void sak_kills_the_session(struct ktest *t)
{
	LoopDriver ld(t);
	KTEST_ASSERT(t, ld.ok());
	KTEST_ASSERT(t, ld.node("/ktest_tty_l0", ld.devt(0)));

	SakVictim v = { nullptr, 0, false, 0 };
	v.pid = kernel_thread(sak_victim, &v, CLONE_FS | SIGCHLD);
	KTEST_ASSERT(t, v.pid > 0);
	bool waiting = wait_for([&] {
		struct file *f = READ_ONCE(v.file);
		return f && queued_on(&file_tty(f)->read_wait) >= 1;
	});
	KTEST_ASSERT(t, waiting);
	struct tty_struct *tty = tty_kref_get(file_tty(v.file));
	__do_SAK(tty);
	reap(v.pid);
	KTEST_EXPECT(t, v.killed);
	KTEST_EXPECT(t, v.read_result < 0);
	/* The line itself lives on. */
	KTEST_EXPECT_EQ(t, tty->magic, TTY_MAGIC);
	tty_kref_put(tty);
	flush_delayed_fput();
}

} // namespace

KTEST_SUITE(tty_io, KTEST_CASE(driver_allocation), KTEST_CASE(line_names),
	    KTEST_CASE(registration_creates_class_devices), KTEST_CASE(proc_and_devtmpfs_views),
	    KTEST_CASE(open_release_counts_and_lifetime),
	    KTEST_CASE(exclusive_lines), KTEST_CASE(hangup_wakes_reader_writer_and_poller),
	    KTEST_CASE(hangup_of_a_console_line),
	    KTEST_CASE(ioctl_bad_input), KTEST_CASE(controlling_terminal_at_open),
	    KTEST_CASE(stealing_a_controlling_terminal), KTEST_CASE(background_checks),
	    KTEST_CASE(foreground_group_changes), KTEST_CASE(hangup_signals_the_session), KTEST_CASE(sak_kills_the_session),
	    KTEST_CASE(queued_work_keeps_the_tty), KTEST_CASE(timed_break_lengths),
	    KTEST_CASE(writes_are_chunked), KTEST_CASE(fake_input_waits_for_the_input_work));
