/*
 * A root dentry mounted as the running task's root: the mount (its own
 * parent, covering its root) and a file-system context naming it, so code
 * that prints path names (d_path) walks up to the task's root. The running
 * task is borrowed if there is one, else a blank task stands in for the
 * scope of the object; either way its fs is put back afterwards. The
 * objects themselves live on the kernel side (path_names_host.cpp).
 */
#pragma once

struct dentry;
struct vfsmount;
struct host_mounted_root;

extern "C" {
struct host_mounted_root *host_mount_root(struct dentry *root);
struct vfsmount *host_mounted_root_mnt(struct host_mounted_root *m);
void host_unmount_root(struct host_mounted_root *m);
}

class MountedRoot {
public:
	explicit MountedRoot(struct dentry *root) : m_(host_mount_root(root)) {}
	~MountedRoot() { host_unmount_root(m_); }
	MountedRoot(const MountedRoot &) = delete;
	MountedRoot &operator=(const MountedRoot &) = delete;

	struct vfsmount *mnt() { return host_mounted_root_mnt(m_); }

private:
	struct host_mounted_root *m_;
};
