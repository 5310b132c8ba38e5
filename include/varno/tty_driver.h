/*
 * Terminal drivers: the driver object that owns a range of device numbers,
 * its operations table, and the calls that allocate, register and destroy
 * it (drivers/tty/tty_io.cpp).
 *
 * Every slot of tty_operations may be NULL; what the core does then is
 * noted beside each slot.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/termios.h>
#include <varno/moduleparam.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct file_operations;
struct module;
struct cdev;
struct device;
struct attribute_group;
struct proc_dir_entry;
struct winsize;
struct termiox;
struct serial_icounter_struct;

#define TTY_DRIVER_MAGIC	0x5402

/* Bits of tty_driver.flags. */
#define TTY_DRIVER_INSTALLED		0x0001	/* registration succeeded */
#define TTY_DRIVER_RESET_TERMIOS	0x0002	/* every open starts from init_termios */
#define TTY_DRIVER_REAL_RAW		0x0004	/* every input condition is flagged */
#define TTY_DRIVER_DYNAMIC_DEV		0x0008	/* the driver registers its lines itself */
#define TTY_DRIVER_DEVPTS_MEM		0x0010	/* no ttys/termios tables: lines come from lookup */
#define TTY_DRIVER_HARDWARE_BREAK	0x0020	/* break_ctl takes a duration in ms */
#define TTY_DRIVER_DYNAMIC_ALLOC	0x0040	/* no ports table; one cdev for the whole range */
#define TTY_DRIVER_UNNUMBERED_NODE	0x0080	/* single line named by the bare stem */

/* tty_driver.type and subtype. */
#define TTY_DRIVER_TYPE_SYSTEM		0x0001
#define TTY_DRIVER_TYPE_CONSOLE		0x0002
#define TTY_DRIVER_TYPE_SERIAL		0x0003
#define TTY_DRIVER_TYPE_PTY		0x0004
#define SYSTEM_TYPE_TTY			0x0001
#define SYSTEM_TYPE_CONSOLE		0x0002
#define SYSTEM_TYPE_SYSCONS		0x0003
#define SYSTEM_TYPE_SYSPTMX		0x0004
#define SERIAL_TYPE_NORMAL		1
#define PTY_TYPE_MASTER			0x0001
#define PTY_TYPE_SLAVE			0x0002

struct tty_operations {
	/* Existing line at open; NULL slot: driver->ttys[index]. */
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	/* NULL slot: tty_standard_install. */
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	/* NULL slot: clears driver->ttys[index]. */
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	/* Every open; NULL slot: the open fails with -ENODEV. */
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	/* Final release, under tty_mutex. */
	void (*shutdown)(struct tty_struct *tty);
	/* Release work, just before the tty is freed. */
	void (*cleanup)(struct tty_struct *tty);
	/* NULL slot: writes fail with -EIO. */
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	/* NULL slot: 2048 (and every write logs an error). */
	int (*write_room)(struct tty_struct *tty);
	/* NULL slot: 0. */
	int (*chars_in_buffer)(struct tty_struct *tty);
	/* -ENOIOCTLCMD: not the driver's command. */
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	/* state: -1 on, 0 off; a duration in ms with TTY_DRIVER_HARDWARE_BREAK. */
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	/* NULL slot: tty_do_resize. */
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	/* Content of /proc/tty/driver/<driver_name>. */
	const struct file_operations *proc_fops;
};

struct tty_driver {
	int magic;
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;	/* name in /proc/tty/drivers */
	const char *name;		/* device name stem */
	int name_base;			/* number of the first line in names */
	int major;
	int minor_start;
	unsigned int num;		/* number of lines */
	short type;
	short subtype;
	struct ktermios init_termios;	/* settings of a fresh line */
	unsigned long flags;		/* TTY_DRIVER_* */
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;	/* partner of a pseudo-terminal pair */
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **termios;	/* saved settings per line */
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

extern "C" {

/* Registered drivers, newest first; guarded by tty_mutex. */
extern struct list_head tty_drivers;

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
				      unsigned long flags);
void put_tty_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index,
				   struct device *device);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
					struct device *device, void *drvdata,
					const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);

/* /proc/tty: the directories, "drivers", and /proc/tty/driver/<driver_name>. */
void proc_tty_init(void);
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

} // extern "C"

#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, THIS_MODULE, flags)

static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
	return __tty_alloc_driver(lines, THIS_MODULE, 0);
}

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}
