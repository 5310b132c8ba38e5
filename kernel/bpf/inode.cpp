/*
 * The bpf file system: names for maps and programs. Pinning makes a file
 * that holds a reference to the object; getting it makes a new descriptor
 * from the file, in the same or another process. Only directories and
 * pinned-object files exist, kept in the name cache alone; a pinned file
 * gives its reference back when its inode is evicted (last name removed,
 * or the instance unmounted).
 */
#include <varno/bpf.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/time.h>

namespace {

// Ties a map or program to an inode: i_private holds the object and the address in i_op tells
// which kind it is. Pinning takes a reference through the descriptor, then runs vfs_mknod with the
// kind in the device's minor number and the object in the dentry's d_fsdata, from where bpf_mkobj
// moves it into the inode. Getting resolves the path, reads the kind back from i_op, takes a new
// reference and wraps it in a descriptor. Evicting the inode drops the reference that pinning left
// there.
enum bpf_type {
	// Zero means no kind: as a minor number it makes bpf_mkobj fail with -EPERM.
	BPF_TYPE_UNSPEC = 0,
	BPF_TYPE_PROG,
	BPF_TYPE_MAP,
};

constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;

// Takes one more reference and returns the object, or an error pointer if that fails. For a map,
// true asks for the user reference as well, matching bpf_map_put_with_uref in bpf_any_put.
void *bpf_any_get(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		raw = bpf_prog_inc(static_cast<struct bpf_prog *>(raw));
		break;
	case BPF_TYPE_MAP:
		raw = bpf_map_inc(static_cast<struct bpf_map *>(raw), true);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return raw;
}

void bpf_any_put(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_put(static_cast<struct bpf_prog *>(raw));
		break;
	case BPF_TYPE_MAP:
		bpf_map_put_with_uref(static_cast<struct bpf_map *>(raw));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
}

/* The object behind a descriptor with a reference: a map first, else a program. */
void *bpf_fd_probe_obj(u32 ufd, enum bpf_type *type)
{
	void *raw;

	*type = BPF_TYPE_MAP;
	raw = bpf_map_get_with_uref(ufd);
	if (IS_ERR(raw)) {
		*type = BPF_TYPE_PROG;
		// If this fails too, the caller sees the program lookup's error, not the map's.
		raw = bpf_prog_get(ufd);
	}
	return raw;
}

/* Marker tables only: they tell a pinned program from a pinned map. */
constinit const struct inode_operations bpf_prog_iops = {};
constinit const struct inode_operations bpf_map_iops = {};

struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int bpf_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int bpf_mkobj(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t devt);

constinit const struct inode_operations bpf_dir_iops = {
	.lookup = bpf_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.mkdir = bpf_mkdir,
	.rmdir = simple_rmdir,
	.mknod = bpf_mkobj,
	.rename = simple_rename,
};

// Makes an inode owned according to its directory; the caller still has to set the operations.
// Types other than directory and regular file are refused.
struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode;

	switch (mode & S_IFMT) {
	case S_IFDIR:
	case S_IFREG:
		break;
	default:
		return static_cast<struct inode *>(ERR_PTR(-EINVAL));
	}
	inode = new_inode(sb);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOSPC));
	inode->i_ino = get_next_ino();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode_init_owner(inode, dir, mode);
	return inode;
}

// Anything but a pinned object, such as a directory, gives -EACCES. bpf_evict_inode relies on this
// to tell which inodes hold a reference.
int bpf_inode_type(const struct inode *inode, enum bpf_type *type)
{
	*type = BPF_TYPE_UNSPEC;
	if (inode->i_op == &bpf_prog_iops)
		*type = BPF_TYPE_PROG;
	else if (inode->i_op == &bpf_map_iops)
		*type = BPF_TYPE_MAP;
	else
		return -EACCES;
	return 0;
}

int bpf_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFDIR);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &bpf_dir_iops;
	inode->i_fop = &simple_dir_operations;
	// A new inode starts with one link; a directory has a second for its own "." entry, and its
	// parent gains one for "..".
	inc_nlink(inode);
	inc_nlink(dir);
	d_instantiate(dentry, inode);
	/* The tree lives only in the name cache: the extra reference keeps the name. */
	dget(dentry);
	return 0;
}

int bpf_mkobj_ops(struct inode *dir, struct dentry *dentry, umode_t mode, const struct inode_operations *iops)
{
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFREG);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = iops;
	// Takes over the caller's reference without adding one. If the inode could not be made, the
	// reference stays with bpf_obj_pin_user, which drops it.
	inode->i_private = dentry->d_fsdata;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

/* Reached only through pinning, which hands the object over in the name entry. */
int bpf_mkobj(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t devt)
{
	enum bpf_type type = static_cast<enum bpf_type>(MINOR(devt));

	// An ordinary mknod from user space arrives with no d_fsdata and fails here, so no file comes
	// into being without an object behind it.
	if (MAJOR(devt) != 0 || !S_ISREG(mode) || dentry->d_fsdata == nullptr)
		return -EPERM;
	switch (type) {
	case BPF_TYPE_PROG:
		return bpf_mkobj_ops(dir, dentry, mode, &bpf_prog_iops);
	case BPF_TYPE_MAP:
		return bpf_mkobj_ops(dir, dentry, mode, &bpf_map_iops);
	default:
		return -EPERM;
	}
}

// Refuses a name with a dot anywhere, "a.b" as well as ".a". Creating a file or directory looks
// its name up first, so such names cannot be made either.
struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (strchr(reinterpret_cast<const char *>(dentry->d_name.name), '.'))
		return static_cast<struct dentry *>(ERR_PTR(-EPERM));
	return simple_lookup(dir, dentry, flags);
}


int bpf_obj_do_pin(const char __user *pathname, void *raw, enum bpf_type type)
{
	struct dentry *dentry;
	struct inode *dir;
	struct path path;
	umode_t mode;
	dev_t devt;
	int ret;

	dentry = user_path_create(AT_FDCWD, pathname, &path, 0);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	// Read and write for the owner at most, less the umask: 022 leaves 0600, 0200 leaves 0400.
	mode = (umode_t)(S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask()));
	devt = MKDEV(0, type);

	ret = security_path_mknod(&path, dentry, mode, (unsigned int)devt);
	if (ret)
		goto out;
	dir = d_inode(path.dentry);
	// The path may lead to any file system, and only this one's bpf_mkobj takes the object out of
	// d_fsdata; elsewhere vfs_mknod could succeed with nobody holding the reference.
	if (dir->i_op != &bpf_dir_iops) {
		ret = -EPERM;
		goto out;
	}
	dentry->d_fsdata = raw;
	ret = vfs_mknod(dir, dentry, mode, devt);
	// The pointer is needed only during vfs_mknod; on success the inode now holds the object.
	dentry->d_fsdata = nullptr;
out:
	// Undoes user_path_create on success and failure alike, releasing the parent's lock and both
	// path references.
	done_path_create(&path, dentry);
	return ret;
}

void *bpf_obj_do_get(const char __user *pathname, enum bpf_type *type)
{
	struct inode *inode;
	struct path path;
	void *raw;
	int ret;

	ret = user_path_at(AT_FDCWD, pathname, LK_FOLLOW, &path);
	if (ret)
		return ERR_PTR(ret);
	inode = d_backing_inode(path.dentry);
	// Getting an object needs write permission on its file; read permission alone is not enough.
	ret = inode_permission(inode, MAY_WRITE);
	if (ret)
		goto out;
	ret = bpf_inode_type(inode, type);
	if (ret)
		goto out;
	// The new reference must be taken before path_put, while the path still keeps the inode, and
	// with it the pinned reference, alive.
	raw = bpf_any_get(inode->i_private, *type);
	if (!IS_ERR(raw))
		touch_atime(&path);
	path_put(&path);
	return raw;
out:
	path_put(&path);
	return ERR_PTR(ret);
}

void bpf_evict_inode(struct inode *inode)
{
	enum bpf_type type;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	// Zero means a pinned object was found, so directories are passed over.
	if (!bpf_inode_type(inode, &type))
		bpf_any_put(inode->i_private, type);
}

// generic_delete_inode has an inode evicted as soon as its last user is gone instead of kept in
// the cache, so the object's reference is not held on to.
constinit const struct super_operations bpf_super_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = bpf_evict_inode,
	.statfs = simple_statfs,
};

int bpf_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr bpf_rfiles[] = { { "" } };
	struct inode *inode;
	int ret;

	ret = simple_fill_super(sb, BPF_FS_MAGIC, bpf_rfiles);
	if (ret)
		return ret;
	// Must follow simple_fill_super, which installs its own super operations and would overwrite
	// these.
	sb->s_op = &bpf_super_ops;
	inode = sb->s_root->d_inode;
	inode->i_op = &bpf_dir_iops;
	// The root's permission bits are replaced by 01777: everyone may create entries, and the
	// sticky bit limits removing them to their owners and the privileged.
	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= S_ISVTX | S_IRWXUGO;
	return 0;
}

struct dentry *bpf_mount(struct file_system_type *type, int flags, const char *dev_name, void *data)
{
	return mount_nodev(type, flags, data, bpf_fill_super);
}

// kill_litter_super drops the extra dentry references taken by bpf_mkdir and bpf_mkobj_ops;
// without that an unmount would leave them behind.
struct file_system_type bpf_fs_type = {
	.name = "bpf",
	.mount = bpf_mount,
	.kill_sb = kill_litter_super,
};

// Creates the mount point directory before registering the file system, and takes it away again if
// registering fails.
int __init bpf_init(void)
{
	int ret = sysfs_create_mount_point(fs_kobj, "bpf");

	if (ret)
		return ret;
	ret = register_filesystem(&bpf_fs_type);
	if (ret)
		sysfs_remove_mount_point(fs_kobj, "bpf");
	return ret;
}
fs_initcall(bpf_init);

} // namespace

int bpf_obj_pin_user(u32 ufd, const char __user *pathname)
{
	enum bpf_type type;
	void *raw;
	int ret;

	raw = bpf_fd_probe_obj(ufd, &type);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);
	ret = bpf_obj_do_pin(pathname, raw, type);
	// On success the inode keeps the reference taken above, so it is dropped only on failure.
	if (ret != 0)
		bpf_any_put(raw, type);
	return ret;
}

// On success the new descriptor owns the reference from bpf_obj_do_get; if none can be made, the
// reference is dropped here. The pinned file keeps its own either way.
int bpf_obj_get_user(const char __user *pathname)
{
	enum bpf_type type = BPF_TYPE_UNSPEC;
	void *raw;
	int ret;

	raw = bpf_obj_do_get(pathname, &type);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);
	if (type == BPF_TYPE_PROG)
		ret = bpf_prog_new_fd(static_cast<struct bpf_prog *>(raw));
	else
		ret = bpf_map_new_fd(static_cast<struct bpf_map *>(raw));
	if (ret < 0)
		bpf_any_put(raw, type);
	return ret;
}
