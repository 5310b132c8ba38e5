/*
 * Open files for host tests. The kernel's <varno/fs.h> cannot share a
 * translation unit with the host's C library (dev_t, S_IF*), so a test holds
 * a struct file as plain storage and reaches its members and operations
 * through kfile.cpp, which is compiled with the kernel headers.
 */
#pragma once
#include <cstddef>
#include <cstring>

/* The kernel's types: include <varno/types.h> (through a kernel header) first. */

struct file;
struct dentry;
struct file_operations;

/* f_mode bits the tests look at (kfile.cpp checks them against fs.h). */
constexpr unsigned int KF_READ = 0x1, KF_PREAD = 0x8, KF_PWRITE = 0x10;

extern "C" {
size_t kfile_size(void);
loff_t *kfile_pos(struct file *f);
u64 *kfile_version(struct file *f);
unsigned int *kfile_mode(struct file *f);
void **kfile_private(struct file *f);
void kfile_set_path(struct file *f, struct vfsmount *mnt, struct dentry *d);

/* Installs fops as the file's operations and calls open (0 without one). */
int kfile_open(struct file *f, const struct file_operations *fops);
/* The file's read/write at its own position, llseek and release. */
ssize_t kfile_read(struct file *f, char *buf, size_t n);
ssize_t kfile_write(struct file *f, const char *buf, size_t n);
loff_t kfile_llseek(struct file *f, loff_t offset, int whence);
int kfile_release(struct file *f);
}

/* A zeroed struct file. */
struct KFile {
	alignas(64) unsigned char mem[512] = {};

	struct file *f() { return reinterpret_cast<struct file *>(mem); }
	loff_t &pos() { return *kfile_pos(f()); }
	u64 &version() { return *kfile_version(f()); }
	unsigned int &mode() { return *kfile_mode(f()); }
	void *&priv() { return *kfile_private(f()); }
	void reset() { std::memset(mem, 0, sizeof(mem)); }
};
