/*
 * The terminal core: the open line (tty_struct), the record linking an
 * open file to its line, and the core's calls for drivers, line
 * disciplines and the process code (drivers/tty/tty_io.cpp,
 * drivers/tty/tty_jobctrl.cpp).
 *
 * Lock order: tty_mutex -> the tty lock (master before pseudo-terminal
 * slave) -> the discipline semaphore -> termios_rwsem -> a port's mutex;
 * the write lock before the tty lock; files_lock, ctrl_lock, flow_lock
 * innermost. The task-list lock -> a task's signal-hand lock -> ctrl_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/atomic.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/termios.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_driver.h>

struct device;
struct file;
struct inode;
struct pid;
struct task_struct;
struct tty_port;
struct fasync_struct;
struct poll_table_struct;

#define TTY_MAGIC		0x5401
#define TTY_MAGIC_FREED		0xDEADDEAD

/* Bit numbers of tty_struct.flags. */
#define TTY_THROTTLED		0	/* driver's throttle called, unthrottle not yet */
#define TTY_IO_ERROR		1	/* reads and writes fail with -EIO */
#define TTY_OTHER_CLOSED	2	/* the other end of a pty pair has closed */
#define TTY_EXCLUSIVE		3	/* reopen needs CAP_SYS_ADMIN */
#define TTY_DO_WRITE_WAKEUP	5	/* the discipline wants write_wakeup calls */
#define TTY_LDISC_OPEN		11	/* discipline open ran, close not yet */
#define TTY_PTY_LOCK		16	/* pty slave locked against opening */
#define TTY_HUPPED		18	/* hung up; cleared by a successful open */
#define TTY_HUPPING		19	/* a hangup waits for the discipline: readers and writers it does not cut off return */
#define TTY_LDISC_HALTED	22	/* discipline held for a change */

/* The write chunk: at most this many bytes per discipline write. */
#define TTY_WRITE_CHUNK		2048
/* Result of a write_room-less driver. */
#define TTY_DEFAULT_WRITE_ROOM	2048

/* Poll mask of a hung-up file (readable, writable, error, hang-up, rdnorm, wrnorm). */
#define TTY_HUNGUP_POLL_MASK	0x15d

struct tty_struct {
	int magic;
	struct kref kref;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;

	struct ld_semaphore ldisc_sem;
	struct tty_ldisc *ldisc;

	struct mutex atomic_write_lock;	/* the write lock */
	struct mutex legacy_mutex;	/* the tty lock */
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	spinlock_t ctrl_lock;
	spinlock_t flow_lock;
	struct ktermios termios;
	struct ktermios termios_locked;
	struct termiox *termiox;	/* always NULL here */
	char name[64];
	struct pid *pgrp;		/* foreground process group, under ctrl_lock */
	struct pid *session;		/* owning session, under ctrl_lock */
	unsigned long flags;		/* TTY_* bit numbers */
	int count;			/* open files on this line */
	struct winsize winsize;		/* under winsize_mutex */
	unsigned long stopped : 1,	/* under flow_lock */
		      flow_stopped : 1,
		      unused : 62;
	int hw_stopped;
	unsigned long ctrl_status : 8,	/* under ctrl_lock */
		      packet : 1,
		      unused_ctrl : 55;
	unsigned int receive_room;
	int flow_change;		/* 0 none, 1 throttle, 2 unthrottle */

	struct tty_struct *link;	/* other end of a pty pair */
	struct fasync_struct *fasync;
	int alt_speed;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;	/* also the release work */
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock;
	struct list_head tty_files;	/* tty_file_private records, under files_lock */

	int closing;
	unsigned char *write_buf;
	int write_cnt;
	struct work_struct SAK_work;
	struct tty_port *port;
};

/* Flow-change requests (tty_struct.flow_change). */
#define TTY_FLOW_NO_CHANGE	0
#define TTY_THROTTLE_SAFE	1
#define TTY_UNTHROTTLE_SAFE	2

/* One per open file on a tty; file->private_data points to it. */
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

extern "C" {

/* Guards tty_drivers, the drivers' ttys tables and the final release. */
extern struct mutex tty_mutex;
extern const struct ktermios tty_std_termios;
extern struct class_ *tty_class;

/* ---- Objects, names and lifetime ---- */
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int check_tty_count(struct tty_struct *tty, const char *routine);
ssize_t tty_line_name(struct tty_driver *driver, int index, char *p);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
/* The tty of an open terminal file. */
struct tty_struct *file_tty(struct file *file);

/* ---- Registry, nodes and consoles ---- */
int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count);
void tty_default_fops(struct file_operations *fops);
void console_sysfs_notify(void);
int tty_init(void);
void console_init(void);
/* Registers N_TTY as line discipline 0 (drivers/tty/n_tty.cpp). */
void n_tty_init(void);
/* Fills a discipline's operations with N_TTY's (drivers/tty/n_tty.cpp). */
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

/* ---- Open, release, hangup, SAK, controlling terminal ---- */
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void release_tty(struct tty_struct *tty, int idx);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void __tty_hangup(struct tty_struct *tty, int exit_session);
int tty_hung_up_p(struct file *filp);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void __proc_set_tty(struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
struct pid *tty_get_pgrp(struct tty_struct *tty);
/* Controlling-terminal references carried over fork and dropped at exit. */
struct tty_struct *fork_tty_get(struct tty_struct *tty);
void fork_tty_put(struct tty_struct *tty);

/* ---- File operations, ioctl dispatch, job control ---- */
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait);
int tty_fasync(int fd, struct file *filp, int on);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
void tty_wakeup(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, unsigned char c);
int tty_send_xchar(struct tty_struct *tty, char ch);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
/* Whether file is /dev/console (or the foreground VT node) writing through the redirect. */
bool tty_file_is_redirected_console(struct file *file);

} // extern "C"

/* A reference on tty, or nothing for NULL. */
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

/* The terminal a pty master's ioctls act on: its slave; else tty itself. */
static inline struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY &&
	    tty->driver->subtype == PTY_TYPE_MASTER)
		return tty->link;
	return tty;
}

/* Whether a writer holds the line's write lock. */
static inline bool tty_is_writelocked(struct tty_struct *tty)
{
	return mutex_is_locked(&tty->atomic_write_lock);
}

/* Records a pending safe throttle (TTY_THROTTLE_SAFE) or unthrottle request. */
static inline void __tty_set_flow_change(struct tty_struct *tty, int val)
{
	tty->flow_change = val;
}

static inline void tty_set_flow_change(struct tty_struct *tty, int val)
{
	tty->flow_change = val;
	smp_mb();
}
