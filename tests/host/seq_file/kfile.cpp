/* The kernel side of kfile.h: struct file members and file operations. */
#include <varno/fs.h>

// KFile casts its 512-byte array to struct file, so a larger struct would let these accessors run
// past the array; the build stops instead.
static_assert(sizeof(struct file) <= 512, "KFile storage too small");
static_assert(FM_READ == 0x1 && FM_PREAD == 0x8 && FM_PWRITE == 0x10, "kfile.h mode bits");

extern "C" {
size_t kfile_size(void) { return sizeof(struct file); }
loff_t *kfile_pos(struct file *f) { return &f->f_pos; }
u64 *kfile_version(struct file *f) { return &f->f_version; }
unsigned int *kfile_mode(struct file *f) { return &f->f_mode; }
void **kfile_private(struct file *f) { return &f->private_data; }
void kfile_set_path(struct file *f, struct vfsmount *mnt, struct dentry *d)
{
	f->f_path.mnt = mnt;
	f->f_path.dentry = d;
}

// Must come before the wrappers below, which call through f_op. The operations stay installed even
// when open returns an error.
int kfile_open(struct file *f, const struct file_operations *fops)
{
	f->f_op = fops;
	return fops->open ? fops->open(f->f_inode, f) : 0;
}

// Handing over the address of f_pos lets the operation advance the file's own position. The fops
// must supply read.
ssize_t kfile_read(struct file *f, char *buf, size_t n)
{
	return f->f_op->read(f, buf, n, &f->f_pos);
}

ssize_t kfile_write(struct file *f, const char *buf, size_t n)
{
	return f->f_op->write(f, buf, n, &f->f_pos);
}

loff_t kfile_llseek(struct file *f, loff_t offset, int whence)
{
	return f->f_op->llseek(f, offset, whence);
}

int kfile_release(struct file *f)
{
	return f->f_op->release(f->f_inode, f);
}
}
