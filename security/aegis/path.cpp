/*
 * Aegis path names: the name of an object as the task's namespace sees it,
 * with the rules for internal mounts, chroot-relative names, disconnected
 * and deleted files.
 */
#include "include/aegis.h"
#include "include/file.h"
#include "../../fs/mount.h"
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

/* Puts str in front of *name, inside buf. */
int prepend(char **name, int buflen_left, const char *str, int namelen)
{
	if (buflen_left < namelen)
		return -ENAMETOOLONG;
	*name -= namelen;
	memcpy(*name, str, (size_t)namelen);
	return 0;
}

bool path_connected_to_ns(const struct path *path)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && real_mount(path->mnt)->mnt_ns == ns->mnt_ns;
}

/*
 * Builds the name at the end of buf. 0, -ENAMETOOLONG, -ENOENT (deleted)
 * or -EACCES (disconnected); *name is set whenever a name was built.
 */
int d_namespace_path(const struct path *path, char *buf, int buflen, char **name, int flags)
{
	char *res;
	int error = 0;
	bool connected = true;

	if (path->mnt->mnt_flags & MNT_INTERNAL) {
		/* not mounted anywhere: the name within its file system */
		res = dentry_path_raw(path->dentry, buf, buflen);
		if (IS_ERR(res)) {
			*name = nullptr;
			return (int)PTR_ERR(res);
		}
		*name = res;
		if (path->dentry->d_sb->s_magic == PROC_SUPER_MAGIC && strncmp(*name, "/sys/", 5) == 0)
			return prepend(name, (int)(*name - buf), "/proc", 5);
		return 0;
	}

	if (flags & PATH_CHROOT_REL) {
		struct path root;
		get_fs_root(current->fs, &root);
		res = __d_path(path, &root, buf, buflen);
		path_put(&root);
	} else {
		res = d_absolute_path(path, buf, buflen);
		if (!IS_ERR_OR_NULL(res) && !path_connected_to_ns(path))
			connected = false;
	}

	if (IS_ERR(res) && PTR_ERR(res) == -ENAMETOOLONG) {
		*name = nullptr;
		return -ENAMETOOLONG;
	}
	if (IS_ERR_OR_NULL(res)) {
		/* fall back to the name within the file system: disconnected */
		res = dentry_path_raw(path->dentry, buf, buflen);
		if (IS_ERR(res)) {
			*name = nullptr;
			return (int)PTR_ERR(res);
		}
		connected = false;
	}
	*name = res;

	if (d_unlinked(path->dentry) && d_is_positive(path->dentry) && !(flags & PATH_MEDIATE_DELETED))
		return -ENOENT;

	if (!connected) {
		if (!(flags & PATH_CONNECT_PATH) &&
		    !(((flags & (PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT)) == (PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT)) &&
		      path_connected_to_ns(path))) {
			if (**name == '/')
				++*name;
			error = -EACCES;
		} else if (**name != '/') {
			error = prepend(name, (int)(*name - buf), "/", 1);
		}
	}
	return error;
}

int get_name_to_buffer(const struct path *path, int flags, char *buffer, int size, char **name,
		       const char **info)
{
	int adjust = (flags & PATH_IS_DIR) ? 1 : 0;
	int error = d_namespace_path(path, buffer, size - adjust, name, flags);

	if (!error && (flags & PATH_IS_DIR) && (*name)[1] != '\0')
		strcpy(&buffer[size - 2], "/");
	if (info && error) {
		if (error == -ENOENT)
			*info = "Failed name lookup - deleted entry";
		else if (error == -EACCES)
			*info = "Failed name lookup - disconnected path";
		else if (error == -ENAMETOOLONG)
			*info = "Failed name lookup - name too long";
		else
			*info = "Failed name lookup";
	}
	return error;
}

} // namespace

extern "C" {

int aa_path_name(const struct path *path, int flags, char **buffer, const char **name, const char **info)
{
	char *buf, *str = nullptr;
	int size = 256;
	int error;

	*name = nullptr;
	*buffer = nullptr;
	for (;;) {
		buf = static_cast<char *>(kmalloc((size_t)size, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		error = get_name_to_buffer(path, flags, buf, size, &str, info);
		if (error != -ENAMETOOLONG)
			break;
		kfree(buf);
		size <<= 1;
		if ((unsigned int)size > aa_g_path_max)
			return -ENAMETOOLONG;
		*info = nullptr;
	}
	*buffer = buf;
	*name = str;
	return error;
}

} // extern "C"
