/*
 * File-change events raised by the file code, one hook per kind of change.
 *
 * Events about an open file carry its path (so mount marks see them too);
 * the others carry an inode. Events on a file also go to its directory when
 * the directory watches its children. Files opened with FM_NONOTIFY (those
 * handed to listeners) raise no access, modify, close or permission events.
 */
#pragma once
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/fsnotify_backend.h>
#include <varno/audit.h>

/* The mask plus NOTIFY_ISDIR when the inode is a directory. */
static inline u32 fsnotify_mask_for(const struct inode *inode, u32 mask)
{
	return S_ISDIR(inode->i_mode) ? (mask | NOTIFY_ISDIR) : mask;
}

static inline int fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	return __fsnotify_parent(path, dentry, mask);
}

/*
 * Whether anyone may want an event about an open file: a mark on its inode,
 * a watch of its directory on its children, or a mount mark somewhere.
 * Nearly every file is watched by nobody and stops at these loads.
 */
static inline bool fsnotify_file_watched(const struct file *file)
{
	/* The three tests one after the other, as the common case runs them all. */
	if (likely(hlist_empty(&file_inode(file)->i_fsnotify_marks)) &&
	    likely(!(READ_ONCE(file->f_path.dentry->d_flags) & D_PARENT_WATCHED)) &&
	    likely(!atomic_read(&fsnotify_mount_marks)))
		return false;
	return true;
}

/* The event of a watched file, out of line: fsnotify_file_event() below. */
extern "C" void fsnotify_file_event_watched(struct file *file, u32 mask);

/* An event about an open file: to its directory, then to itself. */
static inline void fsnotify_file_event(struct file *file, u32 mask)
{
	if (!fsnotify_file_watched(file))
		return;
	fsnotify_file_event_watched(file, mask);
}

/* The permission event of a watched file, out of line: fsnotify_perm() below. */
extern "C" int fsnotify_perm_watched(struct file *file, int mask);

/*
 * Permission before an open (MAY_OPEN) or a read (MAY_READ); non-zero
 * refuses. Only a watched file goes on to the event, so that the caller of
 * every read and write keeps nothing across a call on the common path.
 */
static inline int fsnotify_perm(struct file *file, int mask)
{
	if (file->f_mode & FM_NONOTIFY)
		return 0;
	if (!(mask & (MAY_READ | MAY_OPEN)))
		return 0;
	if (!fsnotify_file_watched(file))
		return 0;
	return fsnotify_perm_watched(file, mask);
}

static inline void fsnotify_access(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, NOTIFY_ACCESS);
}

static inline void fsnotify_modify(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, NOTIFY_MODIFY);
}

static inline void fsnotify_open(struct file *file)
{
	fsnotify_file_event(file, NOTIFY_OPEN);
}

static inline void fsnotify_close(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, (file->f_mode & FMODE_WRITE) ? NOTIFY_CLOSE_WRITE
								       : NOTIFY_CLOSE_NOWRITE);
}

/* An event about an inode reached through a dentry: to its directory, then to itself. */
static inline void fsnotify_dentry_event(struct dentry *dentry, u32 mask)
{
	struct inode *inode = dentry->d_inode;

	mask = fsnotify_mask_for(inode, mask);
	fsnotify_parent(nullptr, dentry, mask);
	fsnotify(inode, mask, inode, EVENT_DATA_INODE, nullptr, 0);
}

/* An extended attribute was set or removed. */
static inline void fsnotify_xattr(struct dentry *dentry)
{
	fsnotify_dentry_event(dentry, NOTIFY_ATTRIB);
}

/* notify_change changed the attributes named by ia_valid. */
static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;

	if (ia_valid & IATTR_UID)
		mask |= NOTIFY_ATTRIB;
	if (ia_valid & IATTR_GID)
		mask |= NOTIFY_ATTRIB;
	if (ia_valid & IATTR_SIZE)
		mask |= NOTIFY_MODIFY;
	/* Both times together are an attribute change; one alone is an access or a write. */
	if ((ia_valid & (IATTR_ATIME | IATTR_MTIME)) == (IATTR_ATIME | IATTR_MTIME))
		mask |= NOTIFY_ATTRIB;
	else if (ia_valid & IATTR_ATIME)
		mask |= NOTIFY_ACCESS;
	else if (ia_valid & IATTR_MTIME)
		mask |= NOTIFY_MODIFY;
	if (ia_valid & IATTR_MODE)
		mask |= NOTIFY_ATTRIB;

	if (mask)
		fsnotify_dentry_event(dentry, mask);
}

/* The inode's link count changed. */
static inline void fsnotify_link_count(struct inode *inode)
{
	fsnotify(inode, NOTIFY_ATTRIB, inode, EVENT_DATA_INODE, nullptr, 0);
}

/* A file, device node or symbolic link was created in dir. */
static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify(dir, NOTIFY_CREATE, dentry->d_inode, EVENT_DATA_INODE, dentry->d_name.name, 0);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify(dir, NOTIFY_CREATE | NOTIFY_ISDIR, dentry->d_inode, EVENT_DATA_INODE,
		 dentry->d_name.name, 0);
}

/* A hard link to inode was made in dir as new_dentry. */
static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify_link_count(inode);
	audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify(dir, NOTIFY_CREATE, inode, EVENT_DATA_INODE, new_dentry->d_name.name, 0);
}

/*
 * A rename: old_name in old_dir became moved's name in new_dir; target is
 * an inode the rename overwrote, or NULL.
 */
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir,
				 const unsigned char *old_name, bool isdir, struct inode *target,
				 struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 fs_cookie = fsnotify_get_cookie();
	u32 old_dir_mask = NOTIFY_MOVED_FROM | NOTIFY_EVENT_ON_CHILD;
	u32 new_dir_mask = NOTIFY_MOVED_TO | NOTIFY_EVENT_ON_CHILD;
	const unsigned char *new_name = moved->d_name.name;

	if (old_dir == new_dir)
		old_dir_mask |= NOTIFY_DN_RENAME;
	if (isdir) {
		old_dir_mask |= NOTIFY_ISDIR;
		new_dir_mask |= NOTIFY_ISDIR;
	}

	fsnotify(old_dir, old_dir_mask, source, EVENT_DATA_INODE, old_name, fs_cookie);
	fsnotify(new_dir, new_dir_mask, source, EVENT_DATA_INODE, new_name, fs_cookie);

	if (target)
		fsnotify_link_count(target);
	if (source)
		fsnotify(source, NOTIFY_MOVE_SELF, source, EVENT_DATA_INODE, nullptr, 0);
	/* The audit trail names the entry the move made, with the moved inode. */
	audit_inode_child(new_dir, moved, AUDIT_TYPE_CHILD_CREATE);
}

/* A name was removed (unlink or rmdir): told to the directory through the dentry. */
static inline void fsnotify_nameremove(struct dentry *dentry, bool isdir)
{
	u32 mask = NOTIFY_DELETE;

	if (isdir)
		mask |= NOTIFY_ISDIR;
	fsnotify_parent(nullptr, dentry, mask);
}

/* The last link of inode is gone and its dentry lets go of it. */
static inline void fsnotify_inoderemove(struct inode *inode)
{
	fsnotify(inode, NOTIFY_DELETE_SELF, inode, EVENT_DATA_INODE, nullptr, 0);
	__fsnotify_inode_delete(inode);
}

/* The inode is leaving memory: its remaining marks go with it. */
static inline void fsnotify_inode_delete(struct inode *inode)
{
	__fsnotify_inode_delete(inode);
}

/* The mount is cleaned up after its last reference. */
static inline void fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	__fsnotify_vfsmount_delete(mnt);
}
