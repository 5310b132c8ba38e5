/*
 * Character devices: the registry of device-number ranges (/proc/devices)
 * and the cdev objects that serve them. Opening a character node looks its
 * number up in the character map and hands the file to the driver's
 * operations (chrdev_open).
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/kobject.h>
#include <varno/list.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

/* Character majors of the whole system. */
#define MEM_MAJOR		1
#define TTY_MAJOR		4
#define TTYAUX_MAJOR		5
#define MISC_MAJOR		10
/* The first major of the range handed out to dynamic requests. */
#define CHRDEV_MAJOR_DYN_END	234
#define CHRDEV_MAJOR_MAX	255
#define CHRDEV_MAJOR_HASH_SIZE	255

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	/* Inodes bound to this cdev, linked through i_devices. */
	struct list_head list;
	dev_t dev;
	unsigned int count;
};

extern "C" {
/* The operations of every character inode before its first open. */
extern const struct file_operations def_chr_fops;

int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
/* 0, or the dynamic major when major was 0, or an error. */
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);
/* The ranges of hash chain offset, "%3d %s\n" each (for /proc/devices). */
void chrdev_show(struct seq_file *f, loff_t offset);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
void cd_forget(struct inode *inode);
int chrdev_open(struct inode *inode, struct file *filp);
void cdev_put(struct cdev *p);

/* Start-up: the character map (file-system cache set-up). */
void chrdev_init(void);
}

static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}

static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
