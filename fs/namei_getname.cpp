/*
 * Path-name buffers: every name that enters the file-system core is copied
 * into a filename first. The copy lives in a 4096-byte names-cache buffer;
 * a short name shares it with the header (iname), a long one takes the
 * whole buffer and gets a small header of its own. putname tells the two
 * apart by whether name points at iname.
 */
#include "internal.h"
#include <varno/audit.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/export.h>

static_assert(__builtin_offsetof(struct filename, iname) == 28);
static_assert(EMBEDDED_NAME_MAX == 4068);
/*
 * A names-cache buffer is PATH_MAX bytes: the embedded name ends with it,
 * and a long name fills it. The copies below write within those bounds by
 * construction, so they skip the run-time object check.
 */
static_assert(__builtin_offsetof(struct filename, iname) + EMBEDDED_NAME_MAX == PATH_MAX);

namespace {

struct filename *names_alloc()
{
	return static_cast<struct filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
}

void names_free(void *p)
{
	kmem_cache_free(names_cachep, p);
}

template <typename T> T *err_ptr(long error)
{
	return static_cast<T *>(ERR_PTR(error));
}

} /* namespace */

extern "C" struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result;
	char *kname;
	long len;

	/*
	 * A name this call copied before comes back as it is; whether it may
	 * be empty is still this caller's to say.
	 */
	result = audit_reusename(filename);
	if (result) {
		if (unlikely(!result->name[0])) {
			if (empty)
				*empty = 1;
			if (!(flags & LK_EMPTY)) {
				putname(result);
				return err_ptr<struct filename>(-ENOENT);
			}
		}
		return result;
	}

	result = names_alloc();
	if (unlikely(!result))
		return err_ptr<struct filename>(-ENOMEM);

	/* Most names are short: copy straight behind the header. */
	kname = (char *)result->iname;
	result->name = kname;

	len = __strncpy_from_user(kname, filename, (long)EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		names_free(result);
		return err_ptr<struct filename>(len);
	}

	/*
	 * The copy filled the embedded space: the name may go on. The whole
	 * buffer becomes the name and the header moves out; the separate
	 * header keeps one byte of iname so that name never equals it.
	 */
	if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
		const size_t size = __builtin_offsetof(struct filename, iname[1]);

		kname = (char *)result;
		result = static_cast<struct filename *>(kzalloc(size, GFP_KERNEL));
		if (unlikely(!result)) {
			names_free(kname);
			return err_ptr<struct filename>(-ENOMEM);
		}
		result->name = kname;
		len = __strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0)) {
			names_free(kname);
			kfree(result);
			return err_ptr<struct filename>(len);
		}
		if (unlikely(len == PATH_MAX)) {
			names_free(kname);
			kfree(result);
			return err_ptr<struct filename>(-ENAMETOOLONG);
		}
	}

	result->refcnt = 1;
	/* An empty name: tell the caller, and refuse it unless it may be empty. */
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & LK_EMPTY)) {
			putname(result);
			return err_ptr<struct filename>(-ENOENT);
		}
	}

	result->uptr = filename;
	result->aname = nullptr;
	audit_getname(result);
	return result;
}
EXPORT_SYMBOL(getname_flags);

extern "C" struct filename *getname(const char __user *filename)
{
	return getname_flags(filename, 0, nullptr);
}
EXPORT_SYMBOL(getname);

extern "C" struct filename *getname_kernel(const char *filename)
{
	struct filename *result;
	size_t len = strlen(filename) + 1;

	result = names_alloc();
	if (unlikely(!result))
		return err_ptr<struct filename>(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = (char *)result->iname;
	} else if (len <= PATH_MAX) {
		struct filename *tmp;

		tmp = static_cast<struct filename *>(kmalloc(sizeof(*tmp), GFP_KERNEL));
		if (unlikely(!tmp)) {
			names_free(result);
			return err_ptr<struct filename>(-ENOMEM);
		}
		tmp->name = (char *)result;
		result = tmp;
	} else {
		names_free(result);
		return err_ptr<struct filename>(-ENAMETOOLONG);
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	result->refcnt = 1;
	audit_getname(result);
	return result;
}
EXPORT_SYMBOL(getname_kernel);

extern "C" void putname(struct filename *name)
{
	BUG_ON(name->refcnt <= 0);

	if (--name->refcnt > 0)
		return;

	if (name->name != name->iname) {
		names_free((void *)name->name);
		kfree(name);
	} else {
		names_free(name);
	}
}
EXPORT_SYMBOL(putname);
