/*
 * Line disciplines: the operations table of a discipline kind, the
 * per-tty instance, the table of registered kinds, and the ld_semaphore,
 * the writer-favouring reader/writer lock that every user of a tty's
 * discipline holds for reading while a discipline change holds it for
 * writing. Also the tty lock (legacy_mutex) entry points.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock_types_raw.h>
#include <uapi/varno/termios.h>

struct tty_struct;
struct file;
struct module;
struct poll_table_struct;
struct ktermios;
struct seq_file;

constexpr int TTY_LDISC_MAGIC = 0x5403;

struct tty_ldisc_ops {
	int magic;
	const char *name;
	int num;
	int flags;

	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);

	/* Driver side: chars/flags are parallel arrays; flags may be NULL (all normal). */
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, unsigned int status);
	int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);

	struct module *owner;
	int refcount;	/* live instances, under tty_ldiscs_lock */
};

/* One attached instance. */
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

/*
 * count: low 32 bits = active holders (each reader 1, a writer 1); the
 * upper part goes down by 2^32 for each writer (holding or queued) and each
 * queued reader. Negative means a writer holds or waits, or someone waits.
 */
struct ld_semaphore {
	long count;
	raw_spinlock_t wait_lock;
	unsigned int wait_readers;
	struct list_head read_wait;
	struct list_head write_wait;
	const char *name;
};

constexpr long LDSEM_UNLOCKED = 0L;
constexpr long LDSEM_ACTIVE_BIAS = 1L;
constexpr long LDSEM_WAIT_BIAS = -0x100000000L;
constexpr long LDSEM_ACTIVE_MASK = 0xffffffffL;
constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

/* Ticks a discipline change waits for current users (5 s). */
constexpr long TTY_LDISC_CHANGE_TIMEOUT = 1250;

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

/* Registry */
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);

/* Instances of a tty */
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc);
void tty_ldisc_put(struct tty_ldisc *ld);
void tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
int tty_set_ldisc(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
void tty_ldisc_release(struct tty_struct *tty);

/* References held by the users of a tty's discipline */
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);

/* Exclusive use for a change (semaphore held for writing, ldisc_halted set) */
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);

/* The tty lock */
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);

/* /proc/tty/ldiscs */
extern const struct file_operations tty_ldiscs_proc_fops;

}

#define init_ldsem(sem) __init_ldsem((sem), #sem, nullptr)
