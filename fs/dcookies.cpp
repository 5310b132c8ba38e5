/*
 * Directory-entry cookies.
 *
 * A cookie is the address of the path's dentry. The dentry and its mount
 * stay referenced while the cookie exists, so the value stays unique and
 * the name can still be produced after the file was closed. The service
 * exists only while a client is registered: the last unregistration drops
 * every cookie. Everything here runs under dcookie_mutex.
 */
#include <varno/dcookies.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/namei.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/uio.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>

// Hands out a number for a path and later turns that number back into the path's name. The first
// dcookie_register sets up the slab cache and the hash page, and get_dcookie then finds or adds an
// entry in that table. Both lookup system calls end in do_lookup_dcookie, which finds the entry
// and copies its name to user space. When the last user unregisters, the entries, the page and the
// cache go.
struct dcookie_struct {
	struct path path;
	struct list_head hash_list;
};

struct dcookie_user {
	struct list_head next;
};

namespace {

LIST_HEAD(dcookie_users);
DEFINE_MUTEX(dcookie_mutex);
struct kmem_cache *dcookie_cache;
struct list_head *dcookie_hashtable;
size_t hash_size;

// A registered user implies that the cache and the table exist, so callers test this before
// touching either.
bool is_live()
{
	return !list_empty(&dcookie_users);
}

unsigned long dcookie_value(struct dcookie_struct *dcs)
{
	return (unsigned long)dcs->path.dentry;
}

size_t dcookie_hash(unsigned long dcookie)
{
	// The mask works only because hash_size is a power of two. With 256 buckets, 0x12340 >> 6 is
	// 0x48d, and the mask leaves bucket 0x8d.
	return (dcookie >> 6) & (hash_size - 1);
}

// The number is hashed and compared but never dereferenced, so an arbitrary value from user space
// just yields null.
struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
	struct dcookie_struct *dcs;
	struct list_head *list = dcookie_hashtable + dcookie_hash(dcookie);

	list_for_each_entry(dcs, list, hash_list) {
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	}
	return nullptr;
}

struct dcookie_struct *alloc_dcookie(const struct path *path)
{
	struct dcookie_struct *dcs =
		static_cast<struct dcookie_struct *>(kmem_cache_alloc(dcookie_cache, GFP_KERNEL));
	if (!dcs)
		return nullptr;

	struct dentry *d = path->dentry;
	// Other code changes other bits of d_flags under d_lock; an unlocked read-modify-write could
	// lose one of them.
	spin_lock(&d->d_lock);
	d->d_flags |= D_HAS_COOKIE;
	spin_unlock(&d->d_lock);

	dcs->path = *path;
	path_get(path);
	list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
	return dcs;
}

void free_dcookie(struct dcookie_struct *dcs)
{
	struct dentry *d = dcs->path.dentry;

	// The flag is cleared while the reference still pins the dentry; path_put may drop the last
	// one.
	spin_lock(&d->d_lock);
	d->d_flags &= ~D_HAS_COOKIE;
	spin_unlock(&d->d_lock);
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

int dcookie_init()
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0,
					  nullptr);
	if (!dcookie_cache)
		return -ENOMEM;

	dcookie_hashtable = reinterpret_cast<struct list_head *>(__get_free_page(GFP_KERNEL));
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = nullptr;
		return -ENOMEM;
	}

	/* The largest power of two of buckets that fits the page. */
	hash_size = PAGE_SIZE / sizeof(struct list_head);
	// Each pass clears the lowest set bit: 170 would go to 168, 160 and then 128.
	while (hash_size & (hash_size - 1))
		hash_size &= hash_size - 1;

	for (size_t i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

void dcookie_exit()
{
	for (size_t i = 0; i < hash_size; i++) {
		struct dcookie_struct *dcs, *n;
		list_for_each_entry_safe(dcs, n, dcookie_hashtable + i, hash_list) {
			list_del(&dcs->hash_list);
			free_dcookie(dcs);
		}
	}
	free_page((unsigned long)dcookie_hashtable);
	dcookie_hashtable = nullptr;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = nullptr;
}

} // namespace

int get_dcookie(const struct path *path, unsigned long *cookie)
{
	int err = 0;
	struct dcookie_struct *dcs;

	mutex_lock(&dcookie_mutex);
	if (!is_live()) {
		err = -EINVAL;
		goto out;
	}

	// The flag is set exactly while the table holds an entry for this dentry, so the search
	// succeeds. A dentry reached through another mount gets the existing cookie, which keeps the
	// first caller's mount.
	if (READ_ONCE(path->dentry->d_flags) & D_HAS_COOKIE) {
		dcs = find_dcookie((unsigned long)path->dentry);
	} else {
		dcs = alloc_dcookie(path);
		if (!dcs) {
			err = -ENOMEM;
			goto out;
		}
	}
	*cookie = dcookie_value(dcs);
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}
EXPORT_SYMBOL(get_dcookie);

long do_lookup_dcookie(u64 cookie64, char __user *buf, size_t len)
{
	unsigned long cookie = (unsigned long)cookie64;
	long err = -EINVAL;
	char *kbuf;
	char *path;
	size_t pathlen;
	struct dcookie_struct *dcs;

	/* Names of files anywhere in the system: administrators only. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	mutex_lock(&dcookie_mutex);
	if (!is_live())
		goto out;
	dcs = find_dcookie(cookie);
	if (!dcs)
		goto out;

	err = -ENOMEM;
	kbuf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!kbuf)
		goto out;

	/* The name is built at the end of the page. */
	path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	// An unregistration could free dcs, so the mutex is held until the name is built. The copy
	// needs only the private page and may sleep on a fault.
	mutex_unlock(&dcookie_mutex);

	if (IS_ERR(path)) {
		err = PTR_ERR(path);
		goto out_free;
	}

	err = -ERANGE;
	// The length counts the terminating NUL: "/bin/ls" gives 8, so a len of 7 returns -ERANGE.
	pathlen = kbuf + PAGE_SIZE - path;
	if (pathlen <= len) {
		err = (long)pathlen;
		if (copy_to_user(buf, path, pathlen))
			err = -EFAULT;
	}
out_free:
	free_page((unsigned long)kbuf);
	return err;
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}

SYSCALL_DEFINE3(lookup_dcookie, u64, cookie64, char __user *, buf, size_t, len)
{
	return do_lookup_dcookie(cookie64, buf, len);
}

COMPAT_SYSCALL_DEFINE4(lookup_dcookie, u32, w0, u32, w1, char __user *, buf, compat_size_t, len)
{
	// w0 is the low half; the cast must precede the shift, or the high half would be lost.
	return do_lookup_dcookie(((u64)w1 << 32) | w0, buf, len);
}

struct dcookie_user *dcookie_register(void)
{
	struct dcookie_user *user;

	mutex_lock(&dcookie_mutex);
	user = static_cast<struct dcookie_user *>(kmalloc(sizeof(*user), GFP_KERNEL));
	if (!user)
		goto out;
	// Tested before the list_add, as only the first user may run the setup.
	if (!is_live() && dcookie_init()) {
		kfree(user);
		user = nullptr;
		goto out;
	}
	list_add(&user->next, &dcookie_users);
out:
	mutex_unlock(&dcookie_mutex);
	return user;
}
EXPORT_SYMBOL(dcookie_register);

void dcookie_unregister(struct dcookie_user *user)
{
	MutexGuard guard(dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
}
EXPORT_SYMBOL(dcookie_unregister);
