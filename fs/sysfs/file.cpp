/*
 * sysfs attribute files.
 *
 * A text attribute's node has the attribute as priv and its parent
 * directory's kobject as owner; reads go through the kobject type's show
 * (one page at most), writes through its store. The kernfs operations
 * table is chosen once, at creation, from what the type and the attribute
 * provide, so that the open-time permission check of the sysfs root can
 * refuse what a file cannot do.
 */
#include "sysfs.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/string.h>

namespace {

/* The kobject of a file: its directory's owner (a group directory's too). */
struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
	return (struct kobject *)kn->parent->priv;
}

const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = sysfs_file_kobj(kn);

	if (kobj->ktype)
		return kobj->ktype->sysfs_ops;
	return nullptr;
}

/*
 * What a show produced, as it may be used: a count of a page or more
 * (the text must end with a zero inside the page) is reported and cut to
 * the page less one byte, so no read ever reaches past the buffer.
 */
ssize_t sysfs_show_count(const struct sysfs_ops *ops, ssize_t count)
{
	// With 4096-byte pages a count of 4096 becomes 4095, while 4095 passes unchanged. Negative
	// counts are errors, which both callers return before they get here.
	if (count >= (ssize_t)PAGE_SIZE) {
		printk("fill_read_buffer: %ps returned bad count\n", (void *)ops->show);
		count = PAGE_SIZE - 1;
	}
	return count;
}

/* Sequential read of a text attribute: the whole page in one record. */
int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	// The show pointer is used unchecked: the tables holding this function are chosen in
	// sysfs_add_file_mode_ns only for a type that has a show.
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

	/* Fewer than a page left: let the sequential file retry with a larger buffer. */
	if (sf->size - sf->count < PAGE_SIZE) {
		// A count equal to the size is how a sequential file marks its buffer as overflowed. Show
		// is not called until a whole page is free, since it is given no length and may fill a
		// page.
		sf->count = sf->size;
		return 0;
	}
	char *buf = sf->buf + sf->count;
	// Clears what an earlier use left in the buffer, so a show that returns more than it wrote
	// yields zeros and not old memory.
	memset(buf, 0, PAGE_SIZE);

	ssize_t count = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (count < 0)
		return (int)count;
	// Only now does the text become part of the record; a failed show leaves the count unchanged.
	sf->count += sysfs_show_count(ops, count);
	return 0;
}

/* Read of a preallocated text attribute: show runs on every read. */
ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	// Show may write a full page, whatever count the reader asked for, so only the preallocated
	// buffer will do; any other reads as end of file.
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (len < 0)
		return len;
	/* The buffer is a page: a longer count would move and copy bytes past it. */
	len = sysfs_show_count(ops, len);
	// The text is always produced from its start, so the part before pos is dropped by moving the
	// rest down. If show gives 10 bytes and pos is 4, 6 bytes move to the front, and a count of 4
	// then returns 4. A pos at or past the end returns 0, the end of the file. The regions may
	// overlap, hence memmove.
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, len);
	}
	return min((ssize_t)count, len);
}

// The position is ignored: each write reaches store as a complete value, not as a piece of a
// longer one. An empty write never calls store. What store returns, a byte count or an error, goes
// back as it is.
ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	if (!count)
		return 0;
	return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

struct bin_attribute *to_bin_attr(struct kernfs_node *kn)
{
	// The node's priv points to the attr member inside the bin_attribute, so the enclosing
	// structure is found from it. This holds only for nodes created with is_bin set.
	return container_of((struct attribute *)kn->priv, struct bin_attribute, attr);
}

ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	struct bin_attribute *battr = to_bin_attr(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	// A size of zero means no known length, so the request goes to the read method unclipped.
	// Otherwise it is cut at the end: with size 100, pos 90 and count 20, only 10 bytes are asked
	// for, and from pos 100 on the read returns 0.
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = size - pos;
	}
	// Reachable because the mmap table always carries the read handler, even for an attribute that
	// has no read method.
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	struct bin_attribute *battr = to_bin_attr(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	// As in reading, zero means no limit. A write starting at or past the end fails with -EFBIG,
	// while one that crosses the end is shortened: size 100, pos 90 and count 20 pass on 10 bytes,
	// so the caller sees a short write.
	if (size) {
		if (size <= pos)
			return -EFBIG;
		count = min((loff_t)count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	struct bin_attribute *battr = to_bin_attr(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	// No check for a missing method: the only table with this handler is chosen when battr->mmap
	// is set.
	return battr->mmap(of->file, kobj, battr, vma);
}

// Being constexpr, it lets the constinit tables below be built at compile time. Each file reads
// either through seq_show or through read, so at most one of the two is given; a null handler
// marks an operation the file does not have.
constexpr struct kernfs_ops make_kfops(int (*seq_show)(struct seq_file *, void *),
				       ssize_t (*read)(struct kernfs_open_file *, char *, size_t, loff_t),
				       bool prealloc,
				       ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t),
				       int (*mmap)(struct kernfs_open_file *, struct vm_area_struct *))
{
	return kernfs_ops{
		.seq_show = seq_show,
		.seq_start = nullptr,
		.seq_next = nullptr,
		.seq_stop = nullptr,
		.read = read,
		.atomic_write_len = 0,
		.prealloc = prealloc,
		.write = write,
		.mmap = mmap,
	};
}

} // namespace

extern "C" {

constinit const struct kernfs_ops sysfs_file_kfops_empty = make_kfops(nullptr, nullptr, false, nullptr, nullptr);
constinit const struct kernfs_ops sysfs_file_kfops_ro =
	make_kfops(sysfs_kf_seq_show, nullptr, false, nullptr, nullptr);
constinit const struct kernfs_ops sysfs_file_kfops_wo =
	make_kfops(nullptr, nullptr, false, sysfs_kf_write, nullptr);
constinit const struct kernfs_ops sysfs_file_kfops_rw =
	make_kfops(sysfs_kf_seq_show, nullptr, false, sysfs_kf_write, nullptr);
constinit const struct kernfs_ops sysfs_prealloc_kfops_ro =
	make_kfops(nullptr, sysfs_kf_read, true, nullptr, nullptr);
constinit const struct kernfs_ops sysfs_prealloc_kfops_wo =
	make_kfops(nullptr, nullptr, true, sysfs_kf_write, nullptr);
constinit const struct kernfs_ops sysfs_prealloc_kfops_rw =
	make_kfops(nullptr, sysfs_kf_read, true, sysfs_kf_write, nullptr);
constinit const struct kernfs_ops sysfs_bin_kfops_ro =
	make_kfops(nullptr, sysfs_kf_bin_read, false, nullptr, nullptr);
constinit const struct kernfs_ops sysfs_bin_kfops_wo =
	make_kfops(nullptr, nullptr, false, sysfs_kf_bin_write, nullptr);
constinit const struct kernfs_ops sysfs_bin_kfops_rw =
	make_kfops(nullptr, sysfs_kf_bin_read, false, sysfs_kf_bin_write, nullptr);
constinit const struct kernfs_ops sysfs_bin_kfops_mmap =
	make_kfops(nullptr, sysfs_kf_bin_read, false, sysfs_kf_bin_write, sysfs_kf_bin_mmap);

// Picks the operations table and creates the node. The node keeps the attr pointer itself as priv,
// and the handlers follow it on later reads and writes, so the attribute must outlive the file.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
			   umode_t mode, const void *ns)
{
	const struct kernfs_ops *ops;
	loff_t size;

	if (!is_bin) {
		struct kobject *kobj = (struct kobject *)parent->priv;
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;

		// The text handlers use the type's operations without checking them, so a kobject lacking
		// them is refused here.
		if (WARN(!sysfs_ops, "missing sysfs attribute operations for kobject: %s\n",
			 kobject_name(kobj)))
			return -EINVAL;

		bool show = sysfs_ops->show, store = sysfs_ops->store;
		// SYSFS_PREALLOC is a flag carried in the mode beside the permission bits. It matters only
		// if there is a show or a store; with neither, the empty table is used.
		if ((mode & SYSFS_PREALLOC) && (show || store)) {
			ops = show && store ? &sysfs_prealloc_kfops_rw
			      : show	    ? &sysfs_prealloc_kfops_ro
					    : &sysfs_prealloc_kfops_wo;
		} else {
			ops = show && store ? &sysfs_file_kfops_rw
			      : show	    ? &sysfs_file_kfops_ro
			      : store	    ? &sysfs_file_kfops_wo
					    : &sysfs_file_kfops_empty;
		}
		// A text attribute reports one page as its size, whatever its show will produce.
		size = PAGE_SIZE;
	} else {
		const struct bin_attribute *battr = container_of(attr, struct bin_attribute, attr);

		// Mmap is tested first because its table also has the read and write handlers, which
		// answer -EIO when the attribute lacks the method.
		if (battr->mmap)
			ops = &sysfs_bin_kfops_mmap;
		else if (battr->read && battr->write)
			ops = &sysfs_bin_kfops_rw;
		else if (battr->read)
			ops = &sysfs_bin_kfops_ro;
		else if (battr->write)
			ops = &sysfs_bin_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
		size = battr->size;
	}

	// The mask keeps the nine permission bits, which also strips flags such as SYSFS_PREALLOC.
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, size, ops,
						      (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin)
{
	return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	// The kobject must already have its directory; calling this before sysfs_create_dir_ns has set
	// sd is a fatal bug, not an error return.
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}
EXPORT_SYMBOL_GPL(sysfs_create_file_ns);

// The array ends with a null pointer. Creation stops at the first error, which is returned.
int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr)
{
	int err = 0;
	int i;

	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}
EXPORT_SYMBOL_GPL(sysfs_create_files);

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;

	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		// The lookup of a group returns a referenced node, so the kobject's own directory gets a
		// reference too, and one kernfs_put serves both cases.
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;

	int error = sysfs_add_file(parent, attr, false);
	kernfs_put(parent);
	return error;
}
EXPORT_SYMBOL_GPL(sysfs_add_file_to_group);

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;

	struct iattr newattrs = {};
	// Only the permission bits are replaced, while the file type bits come from the node. With a
	// node mode of 0100644, asking for 0444 gives 0100444.
	newattrs.ia_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
	newattrs.ia_valid = IATTR_MODE;

	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}
EXPORT_SYMBOL_GPL(sysfs_chmod_file);

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}
EXPORT_SYMBOL_GPL(sysfs_remove_file_ns);

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	// The reference taken here keeps the node valid through its own removal, until the put below.
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;

	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}
EXPORT_SYMBOL_GPL(sysfs_remove_files);

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
				  const char *group)
{
	struct kernfs_node *parent;

	// As in sysfs_add_file_to_group, both branches end with a reference to drop. A group that no
	// longer exists is silently ignored.
	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}
EXPORT_SYMBOL_GPL(sysfs_remove_file_from_group);

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *battr)
{
	BUG_ON(!kobj || !kobj->sd || !battr);
	// Passes the embedded attr, from which to_bin_attr later finds the bin_attribute again.
	return sysfs_add_file(kobj->sd, &battr->attr, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_bin_file);

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *battr)
{
	kernfs_remove_by_name(kobj->sd, battr->attr.name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_bin_file);

// Walks from the kobject's directory to the optional subdirectory dir and then to the optional
// file attr, and notifies the node it ends at. With neither name that is the directory itself; a
// name that is not found ends the call quietly.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;

	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);

	if (kn && attr) {
		// The child is looked up before the directory's reference is dropped, as the directory
		// must stay valid during the search. From then on kn holds the child's reference, or null.
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}
EXPORT_SYMBOL_GPL(sysfs_notify);

} // extern "C"
