/*
 * debugfs files: the proxies that keep calls out of removed files, and the
 * files that show one variable, a blob, an array of 32-bit numbers or a
 * register set.
 *
 * Every fenced operation runs inside a read section of debugfs_srcu and
 * first checks that its dentry is still hashed; removal unhashes the
 * dentry and then waits for a grace period, so once debugfs_remove returns
 * no fenced operation of the removed file is running and every later one
 * fails with -EIO.
 */
#define pr_fmt(fmt) "debugfs: " fmt

#include <varno/debugfs.h>
#include <varno/atomic.h>
#include <varno/dcache.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <asm/io.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/numa.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "internal.h"

// Gives debugfs files their behaviour once opened: proxies that forward to a creator's operations,
// and ready-made operations for common kinds of data. An inode starts out with a proxy table whose
// open takes a module reference on the real operations and swaps the table in file->f_op. The open
// proxy installs the real operations directly, so files created through the unsafe call must fence
// themselves, as the typed, bool and blob files do. The full proxy installs an allocated table
// whose forwarding calls do the fencing, and its release undoes that. The creators at the end of
// each group pair a data pointer with a table and pass both to the creation calls.
DEFINE_SRCU(debugfs_srcu);

namespace {

/* Takes a reference on the owner of fops; NULL when there are none or the owner is leaving. */
const struct file_operations *fops_get(const struct file_operations *fops)
{
	// Code built into the kernel has a null owner, for which try_module_get succeeds, so a null
	// result here means no table or an owner being unloaded.
	if (!fops || !try_module_get(fops->owner))
		return nullptr;
	return fops;
}

// Accepts null, so the result of a failed fops_get can be passed straight in.
void fops_put(const struct file_operations *fops)
{
	if (fops)
		module_put(fops->owner);
}

/* The file's operations become new_fops (whose owner reference the caller holds). */
void replace_fops(struct file *file, const struct file_operations *new_fops)
{
	// The reference belongs to whatever table f_op points at, so the old one is dropped as the new
	// one moves in. The allocated proxy tables have a null owner and cost nothing here; their
	// callers drop the real table's reference themselves.
	fops_put(file->f_op);
	file->f_op = new_fops;
}

// Returning 0 reads as end of file, so a file created without operations looks empty.
ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return 0;
}

// Claims the full count so that a writer does not loop over a short write; the data is dropped.
ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

} // namespace

// Chosen by the creation calls when fops is null. There are no creator operations to forward to,
// so this table needs neither fence nor swap.
extern "C" constinit const struct file_operations debugfs_noop_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

// Enters the read section and reports whether the file is still there. The section is entered even
// when -EIO comes back, so debugfs_use_file_finish must be called with the stored index in both
// cases. Code inside the section must not call debugfs_remove, which waits for readers to leave
// and would then wait for its own caller.
extern "C" int debugfs_use_file_start(const struct dentry *dentry, int *srcu_idx)
{
	*srcu_idx = srcu_read_lock(&debugfs_srcu);
	// Keeps the compiler from moving the dentry check ahead of the lock. A check made too early
	// could see the file as present while removal finishes its wait without noticing this reader.
	barrier();
	if (d_unlinked(dentry))
		return -EIO;
	return 0;
}
EXPORT_SYMBOL_GPL(debugfs_use_file_start);

extern "C" void debugfs_use_file_finish(int srcu_idx)
{
	srcu_read_unlock(&debugfs_srcu, srcu_idx);
}
EXPORT_SYMBOL_GPL(debugfs_use_file_finish);

namespace {

/* The fence as a scope: entered at construction, left at destruction. */
class FileFence {
public:
	// idx_ is filled in while err_ is being initialized. The destructor leaves the section
	// whatever err_ says, matching the rule that a failed start still needs a finish.
	explicit FileFence(const struct dentry *dentry) : err_(debugfs_use_file_start(dentry, &idx_)) {}
	~FileFence() { debugfs_use_file_finish(idx_); }
	// A copy would leave the same read section twice.
	FileFence(const FileFence &) = delete;
	FileFence &operator=(const FileFence &) = delete;

	/* 0, or -EIO when the file has been removed. */
	int err() const { return err_; }

private:
	// Stays ahead of err_: members are initialized in declaration order, and the initializer of
	// err_ writes to this one.
	int idx_;
	int err_;
};

// Runs once per open and then steps aside: later calls on this file go straight to the real
// operations, without a fence from here. A removed file gives -ENOENT, as if the name had not been
// found.
int open_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = filp->f_path.dentry;
	const struct file_operations *real_fops;
	FileFence fence(dentry);

	if (fence.err())
		return -ENOENT;

	// The fence covers only this call, while the module reference lasts as long as the open file.
	// It keeps the code behind the table loaded after the fence is left.
	real_fops = fops_get(debugfs_real_fops(filp));
	if (!real_fops) {
		/* Its module is going away with the file still there. */
		WARN(1, "debugfs file owner did not clean up at exit: %pd", dentry);
		return -ENXIO;
	}
	// Done before the owner's open, so that open sees its own table in f_op and may replace it.
	// The reference taken above now travels with f_op.
	replace_fops(filp, real_fops);

	if (real_fops->open)
		return real_fops->open(inode, filp);
	return 0;
}

} // namespace

extern "C" constinit const struct file_operations debugfs_open_proxy_file_operations = {
	.open = open_proxy_open,
};

namespace {

// This and the following forwarders share one pattern: enter the fence, fail if the file is gone,
// otherwise call the real operation while still inside. Removal therefore waits for a call in
// progress, however long it sleeps. They call the real pointer without a null test because
// full_proxy_fops_init installs a forwarder only where the real table has that operation.
loff_t full_proxy_llseek(struct file *filp, loff_t offset, int whence)
{
	FileFence fence(filp->f_path.dentry);

	if (fence.err())
		return fence.err();
	return debugfs_real_fops(filp)->llseek(filp, offset, whence);
}

ssize_t full_proxy_read(struct file *filp, char __user *buf, size_t size, loff_t *ppos)
{
	FileFence fence(filp->f_path.dentry);

	if (fence.err())
		return fence.err();
	return debugfs_real_fops(filp)->read(filp, buf, size, ppos);
}

ssize_t full_proxy_write(struct file *filp, const char __user *buf, size_t size, loff_t *ppos)
{
	FileFence fence(filp->f_path.dentry);

	if (fence.err())
		return fence.err();
	return debugfs_real_fops(filp)->write(filp, buf, size, ppos);
}

long full_proxy_unlocked_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	FileFence fence(filp->f_path.dentry);

	if (fence.err())
		return fence.err();
	return debugfs_real_fops(filp)->unlocked_ioctl(filp, cmd, arg);
}

unsigned int full_proxy_poll(struct file *filp, struct poll_table_struct *wait)
{
	FileFence fence(filp->f_path.dentry);

	// The result is an event mask, not an error code: a negative errno would be read as a set of
	// event bits. A removed file reports a hang-up instead.
	if (fence.err())
		return POLLHUP;
	return debugfs_real_fops(filp)->poll(filp, wait);
}

/* Not fenced: the owner's release must run to free what its open made. */
int full_proxy_release(struct inode *inode, struct file *filp)
{
	const struct file_operations *real_fops = debugfs_real_fops(filp);
	// Saved now, because f_op is about to be replaced and this pointer is then the only way to
	// free the table.
	const struct file_operations *proxy_fops = filp->f_op;
	int r = 0;

	if (real_fops->release)
		r = real_fops->release(inode, filp);

	// The file gets its inode's static table back before the allocated one is freed, so f_op never
	// points at freed memory when the caller drops its reference after release.
	replace_fops(filp, fops_get(inode->i_fop));
	kfree(proxy_fops);
	// Last, because real_fops->release is code of that module and must stay loaded until it has
	// returned. This pairs with the fops_get in full_proxy_open.
	fops_put(real_fops);
	return r;
}

// Expects a zeroed table. Operations the real table lacks stay null, so callers see them as
// missing just as they would without the proxy. The owner stays null too, since the module
// reference is kept on the real table.
void full_proxy_fops_init(struct file_operations *proxy_fops,
			  const struct file_operations *real_fops)
{
	// Set even when the real table has no release, since this is where the proxy table itself is
	// freed.
	proxy_fops->release = full_proxy_release;
	if (real_fops->llseek)
		proxy_fops->llseek = full_proxy_llseek;
	if (real_fops->read)
		proxy_fops->read = full_proxy_read;
	if (real_fops->write)
		proxy_fops->write = full_proxy_write;
	if (real_fops->poll)
		proxy_fops->poll = full_proxy_poll;
	if (real_fops->unlocked_ioctl)
		proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
}

// Builds a forwarding table for this one open file. On success the file holds two things, the
// allocated table and a module reference on the real one, and full_proxy_release gives both back;
// a failure path must undo whatever was already taken.
int full_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = filp->f_path.dentry;
	const struct file_operations *real_fops;
	struct file_operations *proxy_fops;
	FileFence fence(dentry);
	int r;

	if (fence.err())
		return -ENOENT;

	real_fops = fops_get(debugfs_real_fops(filp));
	if (!real_fops) {
		WARN(1, "debugfs file owner did not clean up at exit: %pd", dentry);
		return -ENXIO;
	}

	// Allocated per open because the set of forwarders depends on the real table.
	proxy_fops = static_cast<struct file_operations *>(kzalloc(sizeof(*proxy_fops), GFP_KERNEL));
	if (!proxy_fops) {
		fops_put(real_fops);
		return -ENOMEM;
	}
	full_proxy_fops_init(proxy_fops, real_fops);
	// Installed before the owner's open runs, so a change of f_op made by that open can be noticed
	// below.
	replace_fops(filp, proxy_fops);

	if (!real_fops->open)
		return 0;
	r = real_fops->open(inode, filp);
	if (r) {
		// The open failed, so no release will follow. The static table goes back into f_op because
		// the caller still looks at it after the error, and the proxy is freed below.
		replace_fops(filp, fops_get(d_inode(dentry)->i_fop));
	} else if (filp->f_op != proxy_fops) {
		/* The owner put its own operations in: they run unprotected. */
		WARN(1, "debugfs file owner replaced proxy fops: %pd", dentry);
	} else {
		// The table and the reference stay with the file until its release.
		return 0;
	}
	// Reached after a failed open or a replaced table. In both cases f_op no longer points at the
	// proxy, so it can go; with a replaced table r is 0 and the open still succeeds.
	kfree(proxy_fops);
	fops_put(real_fops);
	return r;
}

} // namespace

extern "C" constinit const struct file_operations debugfs_full_proxy_file_operations = {
	.open = full_proxy_open,
};

// The attribute helper with a fence around it. The typed files use the open proxy, which does not
// guard reads, and the helper calls a getter that dereferences the creator's variable.
extern "C" ssize_t debugfs_attr_read(struct file *file, char __user *buf, size_t len,
				     loff_t *ppos)
{
	FileFence fence(file->f_path.dentry);

	if (fence.err())
		return fence.err();
	return simple_attr_read(file, buf, len, ppos);
}
EXPORT_SYMBOL_GPL(debugfs_attr_read);

extern "C" ssize_t debugfs_attr_write(struct file *file, const char __user *buf, size_t len,
				      loff_t *ppos)
{
	FileFence fence(file->f_path.dentry);

	if (fence.err())
		return fence.err();
	return simple_attr_write(file, buf, len, ppos);
}
EXPORT_SYMBOL_GPL(debugfs_attr_write);

namespace {

// Picks the table by the permission bits: 0644 gets fops, 0444 gets fops_ro and 0200 gets fops_wo.
// Mode 0 also gets fops_ro, as the write test comes first. The choice matters because a privileged
// user can open a file against its mode; the table then still lacks the other direction.
struct dentry *debugfs_create_mode_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *value, const struct file_operations *fops,
					  const struct file_operations *fops_ro,
					  const struct file_operations *fops_wo)
{
	/* No write bit: read-only operations; no read bit: write-only ones. */
	if (!(mode & S_IWUGO))
		return debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
	if (!(mode & S_IRUGO))
		return debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
	return debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

/* The getters and setters of the typed files; the x types share those of their width. */
template <typename T>
int debugfs_get(void *data, u64 *val)
{
	*val = *static_cast<T *>(data);
	return 0;
}

// Keeps only the low bits that fit: writing 300 to a u8 file stores 300 - 256 = 44, with no range
// error from here.
template <typename T>
int debugfs_set(void *data, u64 val)
{
	*static_cast<T *>(data) = static_cast<T>(val);
	return 0;
}

// A negative counter is sign-extended to 64 bits, so -1 becomes all ones and the signed format of
// this file prints -1 again.
int debugfs_atomic_t_get(void *data, u64 *val)
{
	*val = (u64)(s64)atomic_read(static_cast<atomic_t *>(data));
	return 0;
}

int debugfs_atomic_t_set(void *data, u64 val)
{
	// Only the low 32 bits are kept, which brings a sign-extended -1 back to -1.
	atomic_set(static_cast<atomic_t *>(data), (int)val);
	return 0;
}

/*
 * The read-write, read-only and write-only operations of one typed file:
 * an attribute file with the getter and setter that the variant has.
 */
#define DEBUGFS_TYPED_FOPS(__fops, __get, __set, __fmt)                                  \
	int __fops##_open(struct inode *inode, struct file *file)                        \
	{                                                                                \
		return simple_attr_open(inode, file, __get, __set, __fmt);               \
	}                                                                                \
	constinit const struct file_operations __fops = {                               \
		.owner = THIS_MODULE,                                                    \
		.llseek = generic_file_llseek,                                           \
		.read = debugfs_attr_read,                                               \
		.write = debugfs_attr_write,                                             \
		.open = __fops##_open,                                                   \
		.release = simple_attr_release,                                          \
	}

// Makes three tables per type. The one-way variants pass a null getter or setter to
// simple_attr_open; their .read and .write are both still set, so the null is what marks the
// missing direction.
#define DEBUGFS_TYPED_FOPS3(__name, __get, __set, __fmt)                                 \
	DEBUGFS_TYPED_FOPS(fops_##__name, __get, __set, __fmt);                          \
	DEBUGFS_TYPED_FOPS(fops_##__name##_ro, __get, nullptr, __fmt);                   \
	DEBUGFS_TYPED_FOPS(fops_##__name##_wo, nullptr, __set, __fmt)

DEBUGFS_TYPED_FOPS3(u8, debugfs_get<u8>, debugfs_set<u8>, "%llu\n");
DEBUGFS_TYPED_FOPS3(u16, debugfs_get<u16>, debugfs_set<u16>, "%llu\n");
DEBUGFS_TYPED_FOPS3(u32, debugfs_get<u32>, debugfs_set<u32>, "%llu\n");
DEBUGFS_TYPED_FOPS3(u64, debugfs_get<u64>, debugfs_set<u64>, "%llu\n");
DEBUGFS_TYPED_FOPS3(ulong, debugfs_get<unsigned long>, debugfs_set<unsigned long>, "%llu\n");
// The x files differ from the u files only in format. The width pads to the full size of the type,
// so 10 reads as 0x0a in an x8 file and 0x000a in an x16 file.
DEBUGFS_TYPED_FOPS3(x8, debugfs_get<u8>, debugfs_set<u8>, "0x%02llx\n");
DEBUGFS_TYPED_FOPS3(x16, debugfs_get<u16>, debugfs_set<u16>, "0x%04llx\n");
DEBUGFS_TYPED_FOPS3(x32, debugfs_get<u32>, debugfs_set<u32>, "0x%08llx\n");
DEBUGFS_TYPED_FOPS3(x64, debugfs_get<u64>, debugfs_set<u64>, "0x%016llx\n");
DEBUGFS_TYPED_FOPS3(size_t, debugfs_get<size_t>, debugfs_set<size_t>, "%llu\n");
DEBUGFS_TYPED_FOPS3(atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n");

} // namespace

// The name selects both the function suffix and the three tables, so it must match a
// DEBUGFS_TYPED_FOPS3 name; the type is separate because x8 and u8 share one. The value is used in
// place, not copied, and must outlive the file.
#define DEBUGFS_CREATE_TYPED(__name, __type)                                                \
	extern "C" struct dentry *debugfs_create_##__name(const char *name, umode_t mode,  \
							  struct dentry *parent,           \
							  __type *value)                   \
	{                                                                                  \
		return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_##__name, \
						  &fops_##__name##_ro, &fops_##__name##_wo); \
	}                                                                                  \
	EXPORT_SYMBOL_GPL(debugfs_create_##__name)

DEBUGFS_CREATE_TYPED(u8, u8);
DEBUGFS_CREATE_TYPED(u16, u16);
DEBUGFS_CREATE_TYPED(u32, u32);
DEBUGFS_CREATE_TYPED(u64, u64);
DEBUGFS_CREATE_TYPED(ulong, unsigned long);
DEBUGFS_CREATE_TYPED(x8, u8);
DEBUGFS_CREATE_TYPED(x16, u16);
DEBUGFS_CREATE_TYPED(x32, u32);
DEBUGFS_CREATE_TYPED(x64, u64);
DEBUGFS_CREATE_TYPED(size_t, size_t);
DEBUGFS_CREATE_TYPED(atomic_t, atomic_t);

extern "C" ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count,
					  loff_t *ppos)
{
	char buf[3];
	bool val;

	{
		// The fence covers just the load of the creator's variable. The copy to user space works
		// on the local buffer and may sleep without holding up a removal.
		FileFence fence(file->f_path.dentry);

		if (fence.err())
			return fence.err();
		val = *static_cast<bool *>(file->private_data);
	}
	buf[0] = val ? 'Y' : 'N';
	buf[1] = '\n';
	buf[2] = 0x00;
	// Passes 2, so the terminating zero is not sent: a reader gets "Y\n" or "N\n", then end of
	// file.
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}
EXPORT_SYMBOL_GPL(debugfs_read_file_bool);

extern "C" ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf,
					   size_t count, loff_t *ppos)
{
	char buf[32];
	size_t buf_size;
	bool bv;

	// Leaves room for the terminator: at most 31 bytes are looked at, and a longer write is cut
	// off before parsing.
	buf_size = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;

	buf[buf_size] = '\0';
	if (!kstrtobool(buf, &bv)) {
		// Input is copied and parsed before the fence, so only the store itself can delay a
		// removal.
		FileFence fence(file->f_path.dentry);

		if (fence.err())
			return fence.err();
		*static_cast<bool *>(file->private_data) = bv;
	}
	/* Taken whole, also when it was not a boolean and nothing changed. */
	return (ssize_t)count;
}
EXPORT_SYMBOL_GPL(debugfs_write_file_bool);

namespace {

// There is no owner reference to release and no per-open memory, so these tables have no release.
constinit const struct file_operations fops_bool = {
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

constinit const struct file_operations fops_bool_ro = {
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.open = simple_open,
};

constinit const struct file_operations fops_bool_wo = {
	.llseek = default_llseek,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

} // namespace

extern "C" struct dentry *debugfs_create_bool(const char *name, umode_t mode,
					      struct dentry *parent, bool *value)
{
	return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro,
					  &fops_bool_wo);
}
EXPORT_SYMBOL_GPL(debugfs_create_bool);

namespace {

ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	auto *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
	// The fence spans the copy to user space, unlike the bool read, because the source is the
	// creator's own memory. Taking the wrapper pointer before it is harmless: it is dereferenced
	// only after the check.
	FileFence fence(file->f_path.dentry);

	if (fence.err())
		return fence.err();
	// Data and size are taken from the wrapper at each read, so an update by the creator shows up
	// in files already open.
	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

constinit const struct file_operations fops_blob = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = read_file_blob,
	.open = simple_open,
};

} // namespace

extern "C" struct dentry *debugfs_create_blob(const char *name, umode_t mode,
					      struct dentry *parent,
					      struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}
EXPORT_SYMBOL_GPL(debugfs_create_blob);

namespace {

struct array_data {
	void *array;
	u32 elements;
};

/* Each number takes at most 10 digits and one separator. */
constexpr size_t U32_ARRAY_CHARS_PER_ELEMENT = 11;

// Writes the numbers separated by spaces and ended by a newline: 1, 20 and 300 give "1 20 300\n",
// and 9 is returned. The caller must supply 11 bytes per element plus one; an empty array gives an
// empty string.
size_t u32_format_array(char *buf, size_t bufsize, const u32 *array, u32 array_size)
{
	size_t ret = 0;

	buf[0] = '\0';
	while (array_size--) {
		// The loop test has already decremented array_size, so it holds the number of elements
		// still to come and is 0 at the last one, which gets the newline. Each call overwrites the
		// terminator of the one before.
		size_t len = (size_t)snprintf(buf, bufsize, "%u%c", *array++,
					      array_size ? ' ' : '\n');

		ret += len;
		buf += len;
		bufsize -= len;
	}
	return ret;
}

int u32_array_open(struct inode *inode, struct file *file)
{
	auto *data = static_cast<struct array_data *>(inode->i_private);
	// Room for the worst case: 3 elements take 33 bytes, and the extra byte below holds the
	// terminator. 4294967295 has 10 digits, plus its separator.
	size_t size = U32_ARRAY_CHARS_PER_ELEMENT * data->elements;
	auto *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));

	if (!buf)
		return -ENOMEM;
	/* The text of open time: later changes of the array do not show. */
	u32_format_array(buf, size + 1, static_cast<const u32 *>(data->array), data->elements);
	// From here the file owns the text, and u32_array_release frees it.
	file->private_data = buf;
	return nonseekable_open(inode, file);
}

ssize_t u32_array_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *text = static_cast<const char *>(file->private_data);

	// No fence: the text is this file's private copy, so neither the creator's array nor its
	// record is touched after open.
	return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

constinit const struct file_operations u32_array_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = u32_array_read,
	.open = u32_array_open,
	.release = u32_array_release,
};

} // namespace

/*
 * The array record lives as long as the inode: an open reads it (under the
 * fence) only while it holds the dentry, so it can go when the dentry lets
 * the inode go, whether at removal or at the last close after it.
 */
void debugfs_d_iput(struct dentry *dentry, struct inode *inode)
{
	// The type is tested first because d_fsdata of other entries holds other things, such as the
	// function of an automount point. This table is used only by debugfs_create_u32_array, so a
	// match proves that i_private is a record allocated there.
	if (S_ISREG(inode->i_mode) && dentry->d_fsdata == &u32_array_fops) {
		kfree(inode->i_private);
		inode->i_private = nullptr;
	}
	// Setting d_iput replaces the default drop of the inode reference, so it has to happen here
	// for entries of every kind.
	iput(inode);
}

// Only the pointer and count are recorded, so the array must stay valid until the file is removed.
// Once creation succeeds, the record belongs to the file and debugfs_d_iput frees it.
extern "C" struct dentry *debugfs_create_u32_array(const char *name, umode_t mode,
						   struct dentry *parent, u32 *array,
						   u32 elements)
{
	auto *data = static_cast<struct array_data *>(kmalloc(sizeof(struct array_data), GFP_KERNEL));
	struct dentry *de;

	if (!data)
		return nullptr;
	data->array = array;
	data->elements = elements;

	de = debugfs_create_file_unsafe(name, mode, parent, data, &u32_array_fops);
	// Without a file there is no inode to carry the record, so it is freed here.
	if (!de)
		kfree(data);
	return de;
}
EXPORT_SYMBOL_GPL(debugfs_create_u32_array);

// Prints one line per register, reading each at base plus its offset, with the optional prefix in
// front. A null prefix is allowed.
extern "C" void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs,
				     int nregs, void *base, char *prefix)
{
	for (int i = 0; i < nregs; i++, regs++) {
		if (prefix)
			seq_printf(s, "%s", prefix);
		seq_printf(s, "%s = 0x%08x\n", regs->name,
			   readl(static_cast<char *>(base) + regs->offset));
		/* The sequential file retries with a larger buffer. */
		if (seq_has_overflowed(s))
			break;
	}
}
EXPORT_SYMBOL_GPL(debugfs_print_regs32);

namespace {

int debugfs_show_regset32(struct seq_file *s, void *data)
{
	auto *regset = static_cast<struct debugfs_regset32 *>(s->private_);

	// Registers are read afresh each time the text is generated, so a retry with a larger buffer
	// reads them again.
	debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, const_cast<char *>(""));
	return 0;
}

int debugfs_open_regset32(struct inode *inode, struct file *file)
{
	return single_open(file, debugfs_show_regset32, inode->i_private);
}

constinit const struct file_operations fops_regset32 = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_open_regset32,
	.release = single_release,
};

} // namespace

extern "C" struct dentry *debugfs_create_regset32(const char *name, umode_t mode,
						  struct dentry *parent,
						  struct debugfs_regset32 *regset)
{
	// Goes through the full proxy, since seq_read has no fence of its own and ends up reading
	// registers that may be unmapped once the file is removed.
	return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}
EXPORT_SYMBOL_GPL(debugfs_create_regset32);

namespace {

struct debugfs_devm_entry {
	int (*read)(struct seq_file *seq, void *data);
	struct device *dev;
};

int debugfs_devm_entry_open(struct inode *inode, struct file *f)
{
	auto *entry = static_cast<struct debugfs_devm_entry *>(inode->i_private);

	// The device becomes the sequence file's private pointer, which is how the creator's read
	// function finds it.
	return single_open(f, entry->read, entry->dev);
}

constinit const struct file_operations debugfs_devm_entry_ops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_devm_entry_open,
	.release = single_release,
};

/* The entry is plain memory: the device frees it with its other resources. */
void devm_entry_release(struct device *dev, void *res)
{
}

} // namespace

// Ties the memory of the entry, but not the file, to the device: the file must be removed before
// the device's resources are released. A bad parent or failed allocation gives an error pointer,
// while a failed file creation gives null, so callers have to check for both.
extern "C" struct dentry *debugfs_create_devm_seqfile(struct device *dev, const char *name,
						      struct dentry *parent,
						      int (*read_fn)(struct seq_file *s, void *data))
{
	struct debugfs_devm_entry *entry;

	if (IS_ERR(parent))
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));

	entry = static_cast<struct debugfs_devm_entry *>(
		devres_alloc_node(devm_entry_release, sizeof(*entry), GFP_KERNEL, NUMA_NO_NODE));
	if (!entry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	// From here the device owns the entry, so it needs no freeing if the file creation below
	// fails.
	devres_add(dev, entry);

	// Filled in before the file exists, because an open may follow as soon as the name is visible.
	entry->read = read_fn;
	entry->dev = dev;

	return debugfs_create_file(name, S_IRUGO, parent, entry, &debugfs_devm_entry_ops);
}
EXPORT_SYMBOL_GPL(debugfs_create_devm_seqfile);
