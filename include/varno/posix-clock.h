/*
 * Dynamic POSIX clocks: clocks that a driver provides at run time behind a
 * character device; user space reaches them through a clock id made from
 * an open file descriptor.
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <varno/rwsem.h>
#include <varno/posix-timers.h>
#include <varno/kdev_t.h>
#include <varno/cdev.h>

struct file;
struct inode;
struct module;
struct vm_area_struct;
struct poll_table_struct;
struct posix_clock;

struct posix_clock_operations {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec *ts);
	int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
	int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
	void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec *tsp);
	int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags,
			     struct itimerspec *tsp, struct itimerspec *old);
	int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
	long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
	int (*open)(struct posix_clock *pc, unsigned int f_mode);
	unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
	int (*release)(struct posix_clock *pc);
	long (*read)(struct posix_clock *pc, unsigned int flags, char *buf, size_t cnt);
};

struct posix_clock {
	struct posix_clock_operations ops;
	/* The clock's device node: opening it attaches the file to the clock. */
	struct cdev cdev;
	struct kref kref;
	struct rw_semaphore rwsem;
	bool zombie;
	void (*release)(struct posix_clock *clk);
	/*
	 * The device node's parent: the node holds it until its last user
	 * (an open on its way to the clock, an open file) lets go, and it
	 * holds a clock reference, so the clock outlives every such user.
	 */
	struct kobject kobj;
};

#ifdef __cplusplus
extern "C" {
#endif
int posix_clock_register(struct posix_clock *clk, dev_t devid);
void posix_clock_unregister(struct posix_clock *clk);

/* The file side; each forwards to the driver under the clock's rwsem for reading. */
int posix_clock_attach_file(struct posix_clock *clk, struct file *fp);
int posix_clock_release(struct inode *inode, struct file *fp);
long posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *ppos);
unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait);
long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg);
int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma);
int posix_clock_fasync(int fd, struct file *fp, int on);
/* The operations of every clock's device node. */
extern const struct file_operations posix_clock_file_operations;
#ifdef __cplusplus
}
#endif
