/*
 * The firmware loader: hands drivers the contents of named firmware files.
 *
 * A request looks in the built-in table, then in the cache of images being
 * loaded or kept (concurrent requests for one name share one buffer), then
 * reads the file from the search directories; an asynchronous request
 * without uevent may fall back to a user-space agent writing the image
 * through /sys/class/firmware/<name>/{loading,data}. Before a system sleep
 * every image a device loaded is kept, so requests around the resume are
 * served from memory; the kept copies go ten seconds after the resume.
 */
#define MODULE_PARAM_PREFIX "firmware_class."
#include <varno/suspend.h>
#include <varno/lockdep.h>
#include <varno/firmware.h>
#include <varno/async.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kernel_read_file.h>
#include <varno/kref.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/numa.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/umh.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include <generated/version.h>
#include "firmware_internal.h"

/* ---- options, state and search path ---- */

enum : unsigned int {
	FW_OPT_UEVENT = 1U << 0,
	FW_OPT_NOWAIT = 1U << 1,
	// Allows the fallback to a user-space agent when no search directory yields the file. Only
	// request_firmware_nowait() sets it, for callers that ask for no uevent.
	FW_OPT_USERHELPER = 1U << 2,
	FW_OPT_NO_WARN = 1U << 3,
	// Keeps a request out of the sleep cache: its name is not recorded on the device and its image
	// gets no extra reference.
	FW_OPT_NOCACHE = 1U << 4,
};

enum : unsigned long {
	// These are bit numbers for set_bit() and test_bit(), not masks: a buffer with only
	// FW_STATUS_DONE set has status 1 << 1 = 2.
	FW_STATUS_LOADING = 0,
	FW_STATUS_DONE = 1,
	FW_STATUS_ABORT = 2,
};

enum fw_cache_state {
	FW_LOADER_NO_CACHE = 0,
	FW_LOADER_START_CACHE = 1,
};

// State of the one cache, fw_cache. lock guards head, the list of live buffers, together with
// their last release; name_lock guards fw_names, the names whose images are held over a sleep.
// Once set up, state changes under fw_lock, except in fw_suspend().
struct firmware_cache {
	spinlock_t lock;
	struct list_head head;
	int state;
	spinlock_t name_lock;
	struct list_head fw_names;
	struct delayed_work work;
	struct notifier_block pm_notify;
};

// One image, shared by the requests for its name and counted by ref. Its bytes lie in memory
// allocated while reading the file, in a buffer the caller supplied, or in single pages that an
// agent filled and that are later mapped into one range.
struct firmware_buf {
	struct kref ref;
	struct list_head list;
	struct completion completion;
	struct firmware_cache *fwc;
	unsigned long status;
	void *data;
	size_t size;
	// Size of a buffer supplied by the caller, otherwise 0. It bounds what may be written there,
	// and a nonzero value tells __fw_free_buf() that data is not its to free.
	size_t allocated_size;
	bool is_paged_buf;
	bool need_uevent;
	struct page **pages;
	int nr_pages;
	// Slots in the pages array. The first nr_pages of them hold pages, so nr_pages never exceeds
	// this.
	int page_array_size;
	// Linked into pending_fw_head while a user-space load runs. Outside the list it points to
	// itself, which is why list_del_init() may be called on it more than once.
	struct list_head pending_list;
	const char *fw_id;
};

struct fw_cache_entry {
	struct list_head list;
	const char *name;
};

// A device resource saying that the device loaded the image called name. magic holds the address
// of fw_cache and marks the record as this loader's.
struct fw_name_devm {
	unsigned long magic;
	const char *name;
};

// The device an agent sees while a fallback load runs. buf becomes null under fw_lock when the
// load is aborted, so the attribute handlers must test it under that lock before touching the
// image.
struct firmware_priv {
	bool nowait;
	struct device dev;
	struct firmware_buf *buf;
	struct firmware *fw;
};

// Carries an asynchronous request to the workqueue. It owns a copy of the name and holds
// references to the module and the device until the work function has finished.
struct firmware_work {
	struct work_struct work;
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	unsigned int opt_flags;
};

// Guards changes of buffer status, the pending list and firmware_priv.buf. It is taken before the
// spinlocks in fw_cache and never while one of them is held, since a mutex may sleep.
static DEFINE_MUTEX(fw_lock);
static struct firmware_cache fw_cache;
static LIST_HEAD(pending_fw_head);
static ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);

int loading_timeout = 60;

static char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

// Searched in this order, and the first file that can be read wins. The module parameter comes
// first and so overrides the fixed directories; while it is empty it is skipped.
static const char *const fw_path[] = {
	fw_path_para,
	"/lib/firmware/updates/" VARNO_RELEASE,
	"/lib/firmware/updates",
	"/lib/firmware/" VARNO_RELEASE,
	"/lib/firmware",
};

/* Images linked into the kernel; none are, the table only ends. */
static const struct builtin_fw builtin_fw_table[] = {
	{ nullptr, nullptr, 0 },
};

// The entry with a null name ends the search, so a table holding only that entry gives false at
// once. On a hit fw points straight at the table's data and its priv stays null.
static bool fw_get_builtin_firmware(struct firmware *fw, const char *name, void *buf,
				    size_t size)
{
	for (const struct builtin_fw *b = builtin_fw_table; b->name; b++) {
		if (strcmp(name, b->name))
			continue;
		fw->size = b->size;
		fw->data = static_cast<const u8 *>(b->data);
		if (buf && fw->size <= size)
			memcpy(buf, b->data, fw->size);
		pr_debug("using built-in %s\n", name);
		return true;
	}
	return false;
}

// Compares data pointers, because a struct firmware does not carry the name it was requested by.
static bool fw_is_builtin_firmware(const struct firmware *fw)
{
	for (const struct builtin_fw *b = builtin_fw_table; b->name; b++)
		if (fw->data == b->data)
			return true;
	return false;
}

static bool fw_is_builtin_name(const char *name)
{
	for (const struct builtin_fw *b = builtin_fw_table; b->name; b++)
		if (!strcmp(name, b->name))
			return true;
	return false;
}

// Converts seconds to jiffies: 60 seconds at HZ 250 give 15000. Zero or a negative value means no
// limit. The cast to long keeps the product from overflowing an int where long is wider.
static inline long firmware_loading_timeout(void)
{
	return loading_timeout > 0 ? (long)loading_timeout * HZ : MAX_SCHEDULE_TIMEOUT;
}

/* ---- buffer status (changed under fw_lock) ---- */

static bool fw_state_is(struct firmware_buf *buf, unsigned long bit)
{
	return test_bit(bit, &buf->status);
}

static void fw_state_done_locked(struct firmware_buf *buf)
{
	lockdep_assert_held(&fw_lock);
	// The bit is set before the wake-up, so a woken waiter finds it. complete_all() leaves the
	// completion open, and a request that starts waiting later returns at once.
	set_bit(FW_STATUS_DONE, &buf->status);
	complete_all(&buf->completion);
}

/* Ends an outstanding load unless it is done: waiters wake and see the abort. */
static void fw_load_abort_locked(struct firmware_buf *buf)
{
	lockdep_assert_held(&fw_lock);
	// A finished image may already be in use by several requests, so a late cancel or timeout must
	// leave it as it is.
	if (fw_state_is(buf, FW_STATUS_DONE))
		return;
	list_del_init(&buf->pending_list);
	set_bit(FW_STATUS_ABORT, &buf->status);
	complete_all(&buf->completion);
}

/* Waits until the buffer is done; -ENOENT once it is aborted. */
static int fw_state_wait(struct firmware_buf *buf)
{
	int ret = 0;

	/* Explicit calls: dropped for each wait and retaken. */
	mutex_lock(&fw_lock);
	while (!fw_state_is(buf, FW_STATUS_DONE)) {
		if (fw_state_is(buf, FW_STATUS_ABORT)) {
			ret = -ENOENT;
			break;
		}
		// The lock has to be free during the wait: whoever finishes or aborts the load needs it to
		// set the status.
		mutex_unlock(&fw_lock);
		ret = wait_for_completion_interruptible(&buf->completion);
		mutex_lock(&fw_lock);
		// A signal ends the wait with its error, unless the image became ready in the meantime;
		// then the loop sees FW_STATUS_DONE and the result is 0.
		if (ret && !fw_state_is(buf, FW_STATUS_DONE))
			break;
		ret = 0;
	}
	mutex_unlock(&fw_lock);
	return ret;
}

/* ---- the shared buffers ---- */

static struct firmware_buf *__allocate_fw_buf(const char *fw_name, struct firmware_cache *fwc,
					      void *dbuf, size_t size)
{
	// GFP_ATOMIC because fw_lookup_and_allocate_buf() calls this with the cache spinlock held,
	// where sleeping is forbidden. The same holds for the copy of the name.
	auto *buf = static_cast<struct firmware_buf *>(kzalloc(sizeof(struct firmware_buf), GFP_ATOMIC));

	if (!buf)
		return nullptr;
	buf->fw_id = kstrdup_const(fw_name, GFP_ATOMIC);
	if (!buf->fw_id) {
		kfree(buf);
		return nullptr;
	}
	kref_init(&buf->ref);
	buf->fwc = fwc;
	// Null and 0 unless the caller brought its own memory. A non-null data at this stage later
	// selects reading into that memory instead of allocating.
	buf->data = dbuf;
	buf->allocated_size = size;
	init_completion(&buf->completion);
	INIT_LIST_HEAD(&buf->pending_list);
	INIT_LIST_HEAD(&buf->list);
	pr_debug("%s: fw-%s buf=%p\n", "__allocate_fw_buf", fw_name, buf);
	return buf;
}

static struct firmware_buf *__fw_lookup_buf_locked(const char *fw_name)
{
	struct firmware_buf *tmp;

	lockdep_assert_held(&fw_cache.lock);
	list_for_each_entry(tmp, &fw_cache.head, list)
		if (!strcmp(tmp->fw_id, fw_name))
			return tmp;
	return nullptr;
}

/* 1: an existing buffer (referenced); 0: a new one; <0: out of memory. */
static int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_cache *fwc,
				      struct firmware_buf **buf, void *dbuf, size_t size)
{
	// Lookup and insertion happen under one hold of the lock. Otherwise two requests for the same
	// name could both miss and each add a buffer, and the image would be loaded twice.
	SpinLock guard(fwc->lock);
	struct firmware_buf *tmp = __fw_lookup_buf_locked(fw_name);
	if (tmp) {
		kref_get(&tmp->ref);
		guard.unlock();
		*buf = tmp;
		return 1;
	}
	tmp = __allocate_fw_buf(fw_name, fwc, dbuf, size);
	// The new buffer starts with one reference, which belongs to the request that created it.
	if (tmp)
		list_add(&tmp->list, &fwc->head);
	guard.unlock();
	*buf = tmp;
	return tmp ? 0 : -ENOMEM;
}

/* Called with fwc->lock held; drops it. */
static void __fw_free_buf(struct kref *ref)
{
	struct firmware_buf *buf = container_of(ref, struct firmware_buf, ref);
	struct firmware_cache *fwc = buf->fwc;

	lockdep_assert_held(&fwc->lock);
	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", "__fw_free_buf", buf->fw_id, buf,
		 buf->data, (unsigned int)buf->size);
	// Unlinked before the lock is dropped, or a lookup could find a buffer whose count has already
	// reached zero. The rest runs unlocked, as nobody can reach the buffer any more.
	list_del(&buf->list);
	spin_unlock(&fwc->lock);

	// For agent-written images the mapping goes first, then the pages, then the array. Otherwise
	// data came from the file reader and is freed, unless allocated_size shows that it is the
	// caller's memory.
	if (buf->is_paged_buf) {
		if (buf->data)
			vunmap(buf->data);
		for (int i = 0; i < buf->nr_pages; i++)
			__free_page(buf->pages[i]);
		vfree(buf->pages);
	} else if (!buf->allocated_size) {
		vfree(buf->data);
	}
	kfree_const(buf->fw_id);
	kfree(buf);
}

// Drops one reference. The lock is taken before the count can fall to zero, so no lookup gets in
// between the last put and the removal from the list.
static void fw_free_buf(struct firmware_buf *buf)
{
	struct firmware_cache *fwc = buf->fwc;

	/* Explicit: __fw_free_buf drops it. */
	spin_lock(&fwc->lock);
	if (!kref_put(&buf->ref, __fw_free_buf))
		spin_unlock(&fwc->lock);
}

// Copies the buffer's pointers and size into the caller's struct. priv carries the reference
// already taken for this request, which release_firmware() gives back.
static void fw_set_page_data(struct firmware_buf *buf, struct firmware *fw)
{
	fw->priv = buf;
	fw->pages = buf->pages;
	fw->size = buf->size;
	fw->data = static_cast<const u8 *>(buf->data);
	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", "fw_set_page_data", buf->fw_id, buf,
		 buf->data, (unsigned int)buf->size);
}

/* ---- names recorded on devices, for caching before sleep ---- */

static void fw_name_devm_release(struct device *dev, void *res)
{
	auto *fwn = static_cast<struct fw_name_devm *>(res);

	if (fwn->magic == (unsigned long)&fw_cache)
		pr_debug("%s: fw_name-%s devm-%p released\n", dev_name(dev), fwn->name, res);
	kfree_const(fwn->name);
}

static int fw_devm_match(struct device *dev, void *res, void *match_data)
{
	auto *fwn = static_cast<struct fw_name_devm *>(res);

	return fwn->magic == (unsigned long)&fw_cache &&
	       !strcmp(fwn->name, static_cast<const char *>(match_data));
}

static struct fw_name_devm *fw_find_devm_name(struct device *dev, const char *name)
{
	return static_cast<struct fw_name_devm *>(
		devres_find(dev, fw_name_devm_release, fw_devm_match, (void *)name));
}

/* Records that dev loaded name; 1 when it had already. */
static int fw_add_devm_name(struct device *dev, const char *name)
{
	// One record per device and name is enough, however often the driver loads the image. Without
	// this check the device's resource list would grow with each load.
	if (fw_find_devm_name(dev, name))
		return 1;
	auto *fwn = static_cast<struct fw_name_devm *>(
		devres_alloc_node(fw_name_devm_release, sizeof(struct fw_name_devm), GFP_KERNEL,
				  NUMA_NO_NODE));
	if (!fwn)
		return -ENOMEM;
	fwn->name = kstrdup_const(name, GFP_KERNEL);
	if (!fwn->name) {
		devres_free(fwn);
		return -ENOMEM;
	}
	// Set before devres_add() makes the record visible, because the searches accept only records
	// with this value.
	fwn->magic = (unsigned long)&fw_cache;
	devres_add(dev, fwn);
	return 0;
}

// Allocates atomically, since fw_cache_piggyback_on_request() calls it under name_lock. Either
// both the entry and its copy of the name exist, or null is returned and nothing is left over.
static struct fw_cache_entry *alloc_fw_cache_entry(const char *name)
{
	auto *fce = static_cast<struct fw_cache_entry *>(kzalloc(sizeof(struct fw_cache_entry), GFP_ATOMIC));

	if (!fce)
		return nullptr;
	fce->name = kstrdup_const(name, GFP_ATOMIC);
	if (!fce->name) {
		kfree(fce);
		return nullptr;
	}
	return fce;
}

static void free_fw_cache_entry(struct fw_cache_entry *fce)
{
	kfree_const(fce->name);
	kfree(fce);
}

static bool __fw_entry_found_locked(const char *name)
{
	struct fw_cache_entry *fce;

	lockdep_assert_held(&fw_cache.name_lock);
	list_for_each_entry(fce, &fw_cache.fw_names, list)
		if (!strcmp(fce->name, name))
			return true;
	return false;
}

// Keeps an image that is requested while the cache is collecting: a name entry plus one extra
// reference, which uncache_firmware() drops later. A name already listed gets no second reference,
// because only one is dropped per entry. If there is no memory for the entry, the image is simply
// not kept.
static void fw_cache_piggyback_on_request(const char *name, struct firmware_buf *buf)
{
	SpinLock guard(fw_cache.name_lock);
	if (!__fw_entry_found_locked(name)) {
		struct fw_cache_entry *fce = alloc_fw_cache_entry(name);
		if (fce) {
			list_add(&fce->list, &fw_cache.fw_names);
			kref_get(&buf->ref);
			pr_debug("%s: fw: %s\n", "fw_cache_piggyback_on_request", name);
		}
	}
}

/* ---- direct loading ---- */

static int fw_get_filesystem_firmware(struct device *device, struct firmware_buf *buf)
{
	loff_t size;
	int rc = -ENOENT;
	char *path;
	enum kernel_read_file_id id = READING_FIRMWARE;
	loff_t msize = INT_MAX;

	// With the caller's buffer the file may be at most allocated_size bytes long; otherwise the
	// reader allocates the memory and INT_MAX is the limit.
	if (buf->data) {
		id = READING_FIRMWARE_PREALLOC_BUFFER;
		msize = (loff_t)buf->allocated_size;
	}

	path = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!path)
		return -ENOMEM;

	for (const char *dir : fw_path) {
		if (!dir[0])
			continue;
		int len = snprintf(path, PATH_MAX, "%s/%s", dir, buf->fw_id);
		// snprintf() returns the length without the terminator, so a result equal to PATH_MAX
		// already means a truncated path. Opening it could hit a different file.
		if (len >= PATH_MAX) {
			rc = -ENAMETOOLONG;
			break;
		}
		buf->size = 0;
		void *data = buf->data;
		rc = kernel_read_file_from_path(path, &data, &size, msize, id);
		// A failure only moves the search on to the next directory. When all of them fail, the
		// error returned is therefore that of the last directory tried.
		if (rc) {
			pr_debug("loading %s failed with error %d\n", path, rc);
			continue;
		}
		pr_info("firmware: direct-loading firmware %s\n", buf->fw_id);
		buf->data = data;
		buf->size = (size_t)size;
		// data and size are filled in before the status says done, because waiting requests copy
		// both as soon as they see it.
		MutexGuard guard(fw_lock);
		fw_state_done_locked(buf);
		break;
	}
	kmem_cache_free(names_cachep, path);

	if (rc)
		pr_err("firmware: failed to load %s (%d)\n", buf->fw_id, rc);
	return rc;
}

/* ---- the user-space fallback ---- */

static struct firmware_priv *to_firmware_priv(struct device *dev)
{
	return container_of(dev, struct firmware_priv, dev);
}

// Runs when the last reference to the device is dropped. The device is embedded in firmware_priv,
// so the struct must not be freed anywhere else once the device is initialized.
static void fw_dev_release(struct device *dev)
{
	kfree(to_firmware_priv(dev));
}

static int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	int err = 0;

	MutexGuard guard(fw_lock);
	// After an abort buf is null, and the event goes out without these variables.
	if (fw_priv->buf) {
		if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id) ||
		    add_uevent_var(env, "TIMEOUT=%i", loading_timeout) ||
		    add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
			err = -ENOMEM;
	}
	return err;
}

static ssize_t timeout_show(struct class_ *cls, struct class_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", loading_timeout);
}

static ssize_t timeout_store(struct class_ *cls, struct class_attribute *attr, const char *buf,
			     size_t count)
{
	// Text that is no number reads as 0, and a negative number is raised to 0. Both switch the
	// time limit off: writing "-5" stores 0, which firmware_loading_timeout() turns into
	// MAX_SCHEDULE_TIMEOUT.
	loading_timeout = (int)simple_strtol(buf, nullptr, 10);
	if (loading_timeout < 0)
		loading_timeout = 0;
	return (ssize_t)count;
}

static struct class_attribute firmware_class_attrs[] = {
	{ { "timeout", 0644 }, timeout_show, timeout_store },
	{},
};

static struct class_ firmware_class = {
	.name = "firmware",
	.class_attrs = firmware_class_attrs,
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(struct device *dev, struct device_attribute *attr,
				     char *buf)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	int loading = 0;

	mutex_lock(&fw_lock);
	// Reads 1 between the agent's "1" and its "0", and 0 before, after and once the load was
	// aborted.
	if (fw_priv->buf)
		loading = fw_state_is(fw_priv->buf, FW_STATUS_LOADING);
	mutex_unlock(&fw_lock);
	return sprintf(buf, "%d\n", loading);
}

// Returns the buffer to the state before the first write. The counters must be cleared along with
// the pages, or fw_realloc_buffer() would take the freed slots for filled ones.
static void fw_free_pages_locked(struct firmware_buf *buf)
{
	lockdep_assert_held(&fw_lock);
	for (int i = 0; i < buf->nr_pages; i++)
		__free_page(buf->pages[i]);
	vfree(buf->pages);
	buf->pages = nullptr;
	buf->page_array_size = 0;
	buf->nr_pages = 0;
}

/* Maps the loaded pages read-only into one contiguous range: the image's data. */
static int fw_map_pages_buf(struct firmware_buf *buf)
{
	// Memory supplied by the caller is contiguous already and needs no mapping.
	if (!buf->is_paged_buf)
		return 0;
	if (buf->data)
		vunmap(buf->data);
	buf->data = vmap(buf->pages, (unsigned int)buf->nr_pages, 0, PAGE_KERNEL_RO);
	return buf->data ? 0 : -ENOMEM;
}

// The agent writes 1 to start or restart the image, 0 when it is complete and -1 to cancel. A 0
// without a 1 before it, and any number other than these, is logged and then falls through to the
// cancel. Once buf is null, further writes are accepted and ignored.
static ssize_t firmware_loading_store(struct device *dev, struct device_attribute *attr,
				      const char *buf, size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	struct firmware_buf *fw_buf;
	ssize_t written = (ssize_t)count;
	int loading = (int)simple_strtol(buf, nullptr, 10);

	MutexGuard guard(fw_lock);
	fw_buf = fw_priv->buf;
	if (!fw_buf)
		return written;

	switch (loading) {
	case 1:
		// A finished image is left untouched, since other requests may be reading it.
		if (!fw_state_is(fw_buf, FW_STATUS_DONE)) {
			fw_free_pages_locked(fw_buf);
			if (fw_buf->is_paged_buf && fw_buf->data) {
				vunmap(fw_buf->data);
				fw_buf->data = nullptr;
			}
			/* What was written before is gone, its length with it. */
			fw_buf->size = 0;
			set_bit(FW_STATUS_LOADING, &fw_buf->status);
		}
		break;
	case 0:
		if (fw_state_is(fw_buf, FW_STATUS_LOADING)) {
			int rc;

			// The whole step runs under fw_lock, and waiters read the status under the same lock,
			// so none of them acts on FW_STATUS_DONE before the pages are mapped.
			set_bit(FW_STATUS_DONE, &fw_buf->status);
			clear_bit(FW_STATUS_LOADING, &fw_buf->status);

			rc = fw_map_pages_buf(fw_buf);
			if (rc)
				dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
			else
				rc = security_kernel_post_read_file(nullptr, (char *)fw_buf->data,
								    (loff_t)fw_buf->size,
								    READING_FIRMWARE);
			list_del_init(&fw_buf->pending_list);
			// A failed mapping or a refusal by the security hook is returned to the writing agent,
			// and FW_STATUS_ABORT makes _request_firmware_load() report -EAGAIN.
			if (rc) {
				set_bit(FW_STATUS_ABORT, &fw_buf->status);
				written = rc;
			}
			complete_all(&fw_buf->completion);
			break;
		}
		[[fallthrough]];
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
		[[fallthrough]];
	case -1:
		fw_load_abort_locked(fw_buf);
		fw_priv->buf = nullptr;
		break;
	}
	return written;
}

static struct device_attribute dev_attr_loading =
	__ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

/* Copies between buffer and pages, starting at offset. */
static void firmware_rw(struct firmware_buf *buf, char *buffer, loff_t offset, size_t count,
			bool read)
{
	// Splits the range at page borders. With 4096-byte pages, offset 5000 and count 4000 give page
	// 1, offset 904 and 3192 bytes, then page 2, offset 0 and the remaining 808. The pages for the
	// whole range must exist already.
	while (count) {
		int page_nr = (int)(offset >> PAGE_SHIFT);
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t page_cnt = min(PAGE_SIZE - page_ofs, count);
		char *page_data = static_cast<char *>(page_address(buf->pages[page_nr]));

		if (read)
			memcpy(buffer, page_data + page_ofs, page_cnt);
		else
			memcpy(page_data + page_ofs, buffer, page_cnt);
		buffer += page_cnt;
		offset += (loff_t)page_cnt;
		count -= page_cnt;
	}
}

static ssize_t firmware_data_read(struct file *filp, struct kobject *kobj,
				  struct bin_attribute *bin_attr, char *buffer, loff_t offset,
				  size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	struct firmware_buf *buf;

	MutexGuard guard(fw_lock);
	buf = fw_priv->buf;
	// The handlers serve an image only while it is being loaded; after that the agent gets
	// -ENODEV.
	if (!buf || fw_state_is(buf, FW_STATUS_DONE))
		return -ENODEV;
	if (offset > (loff_t)buf->size)
		return 0;
	// Cuts the read at the end of the image: with size 100, offset 90 and count 50, ten bytes are
	// returned. The check above keeps the subtraction from wrapping.
	if (count > buf->size - (size_t)offset)
		count = buf->size - (size_t)offset;
	if (buf->data && !buf->is_paged_buf)
		memcpy(buffer, static_cast<char *>(buf->data) + offset, count);
	else
		firmware_rw(buf, buffer, offset, count, true);
	return (ssize_t)count;
}

/*
 * fw_lock held: grows the page array and the pages to min_size bytes (at
 * most INT_MAX); aborts the load when out of memory.
 */
static int fw_realloc_buffer(struct firmware_priv *fw_priv, size_t min_size)
{
	struct firmware_buf *buf = fw_priv->buf;
	// Rounds up to whole pages: 10000 bytes need 3 pages of 4096.
	int pages_needed = (int)((min_size + PAGE_SIZE - 1) >> PAGE_SHIFT);

	lockdep_assert_held(&fw_lock);
	if (buf->page_array_size < pages_needed) {
		// At least doubles the array, so an image arriving in many small writes does not copy the
		// pointers each time. With 3 slots and a need for 4, the new array gets 6.
		int new_array_size = max(pages_needed, buf->page_array_size * 2);
		auto **new_pages = static_cast<struct page **>(
			vmalloc((unsigned long)new_array_size * sizeof(void *)));
		if (!new_pages) {
			fw_load_abort_locked(buf);
			fw_priv->buf = nullptr;
			return -ENOMEM;
		}
		if (buf->pages)
			memcpy(new_pages, buf->pages, (size_t)buf->page_array_size * sizeof(void *));
		memset(&new_pages[buf->page_array_size], 0,
		       sizeof(void *) * (size_t)(new_array_size - buf->page_array_size));
		vfree(buf->pages);
		buf->pages = new_pages;
		buf->page_array_size = new_array_size;
	}

	// nr_pages advances only after a page was obtained, so it counts exactly the pages to free
	// even when an allocation fails halfway.
	while (buf->nr_pages < pages_needed) {
		/* Zeroed: the gaps of a sparse write are read back through "data". */
		buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO);
		if (!buf->pages[buf->nr_pages]) {
			// Besides waking the waiting request, buf is cleared so that further writes from the
			// agent get -ENODEV.
			fw_load_abort_locked(buf);
			fw_priv->buf = nullptr;
			return -ENOMEM;
		}
		buf->nr_pages++;
	}
	return 0;
}

static ssize_t firmware_data_write(struct file *filp, struct kobject *kobj,
				   struct bin_attribute *bin_attr, char *buffer, loff_t offset,
				   size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	struct firmware_buf *buf;
	ssize_t retval;

	// The file mode is not enough: the writer also needs this capability.
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;

	MutexGuard guard(fw_lock);
	buf = fw_priv->buf;
	if (!buf || fw_state_is(buf, FW_STATUS_DONE))
		return -ENODEV;

	if (buf->data && !buf->is_paged_buf) {
		// The caller's buffer cannot grow, so a write reaching past its end is refused as a whole.
		if ((size_t)offset + count > buf->allocated_size)
			return -ENOMEM;
		memcpy(static_cast<char *>(buf->data) + offset, buffer, count);
	} else {
		/* Page numbers are ints: an image ends below 2 GiB, as a file read directly does. */
		if ((u64)offset + count > (u64)INT_MAX)
			return -EFBIG;
		retval = fw_realloc_buffer(fw_priv, (size_t)offset + count);
		if (retval)
			return retval;
		firmware_rw(buf, buffer, offset, count, false);
	}
	// The size only grows. With 5000 bytes present, rewriting the first 100 leaves it at 5000, so
	// parts may arrive out of order.
	buf->size = max_t(size_t, (size_t)offset + count, buf->size);
	return (ssize_t)count;
}

static struct bin_attribute firmware_attr_data = {
	.attr = { "data", 0644 },
	.size = 0,
	.private_ = nullptr,
	.read = firmware_data_read,
	.write = firmware_data_write,
	.mmap = nullptr,
};

static struct attribute *fw_dev_attrs[] = {
	&dev_attr_loading.attr,
	nullptr,
};

static struct bin_attribute *fw_dev_bin_attrs[] = {
	&firmware_attr_data,
	nullptr,
};

static const struct attribute_group fw_dev_attr_group = {
	.attrs = fw_dev_attrs,
	.bin_attrs = fw_dev_bin_attrs,
};

static const struct attribute_group *fw_dev_attr_groups[] = {
	&fw_dev_attr_group,
	nullptr,
};

static struct firmware_priv *fw_create_instance(struct firmware *firmware, const char *fw_name,
						struct device *device, unsigned int opt_flags)
{
	auto *fw_priv = static_cast<struct firmware_priv *>(kzalloc(sizeof(struct firmware_priv), GFP_KERNEL));

	if (!fw_priv)
		return static_cast<struct firmware_priv *>(ERR_PTR(-ENOMEM));
	fw_priv->nowait = !!(opt_flags & FW_OPT_NOWAIT);
	fw_priv->fw = firmware;
	struct device *f_dev = &fw_priv->dev;
	// From here on the struct belongs to the device's reference count and is released with
	// put_device(), which ends in fw_dev_release().
	device_initialize(f_dev);
	dev_set_name(f_dev, "%s", fw_name);
	f_dev->parent = device;
	f_dev->class_ = &firmware_class;
	f_dev->groups = fw_dev_attr_groups;
	return fw_priv;
}

static int _request_firmware_load(struct firmware_priv *fw_priv, unsigned int opt_flags,
				  long timeout)
{
	int retval;
	struct device *f_dev = &fw_priv->dev;
	struct firmware_buf *buf = fw_priv->buf;

	// No memory from the caller means that the agent's writes go to pages. The flag must be set
	// before the files appear, because their handlers choose the storage by it.
	if (!buf->data)
		buf->is_paged_buf = true;

	/*
	 * On the pending list before the device is visible: an agent may end
	 * the load the moment the files appear, and that unlinks the buffer.
	 */
	mutex_lock(&fw_lock);
	list_add(&buf->pending_list, &pending_fw_head);
	mutex_unlock(&fw_lock);

	// device_add() would announce the device on its own. The event is held back and sent below
	// only when the request asks for it.
	dev_set_uevent_suppress(f_dev, true);
	retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
		mutex_lock(&fw_lock);
		list_del_init(&buf->pending_list);
		mutex_unlock(&fw_lock);
		goto err_put_dev;
	}

	if (opt_flags & FW_OPT_UEVENT) {
		buf->need_uevent = true;
		dev_set_uevent_suppress(f_dev, false);
		pr_debug("firmware: requesting %s\n", buf->fw_id);
		kobject_uevent(&fw_priv->dev.kobj, KOBJ_ADD);
	} else {
		// Without an event no agent is told about the image, and one may come at any time. The
		// wait therefore has no limit; it ends through the agent, a signal or
		// kill_pending_fw_fallback_reqs().
		timeout = MAX_SCHEDULE_TIMEOUT;
	}

	retval = (int)wait_for_completion_interruptible_timeout(&buf->completion,
								(unsigned long)timeout);
	{
		MutexGuard guard(fw_lock);
		// Zero is a timeout and -ERESTARTSYS a signal. If the agent finished at the same moment,
		// the abort does nothing and the load still counts as a success.
		if (retval == -ERESTARTSYS || !retval) {
			fw_load_abort_locked(buf);
			fw_priv->buf = nullptr;
		}
		/* However it ended, the load is no longer pending. */
		list_del_init(&buf->pending_list);
	}

	// The result follows the buffer's status, not the outcome of the wait, so a timeout, a signal
	// and a cancel by the agent all end as -EAGAIN.
	if (fw_state_is(buf, FW_STATUS_ABORT))
		retval = -EAGAIN;
	else if (buf->is_paged_buf && !buf->data)
		retval = -ENOMEM;
	else
		retval = 0;

	device_del(f_dev);
err_put_dev:
	// Drops the reference from device_initialize(). fw_priv may be gone afterwards, while buf
	// lives on through the request's own reference.
	put_device(f_dev);
	return retval;
}

static int fw_load_from_user_helper(struct firmware *firmware, const char *name,
				    struct device *device, unsigned int opt_flags, long timeout)
{
	struct firmware_priv *fw_priv = fw_create_instance(firmware, name, device, opt_flags);

	if (IS_ERR(fw_priv))
		return (int)PTR_ERR(fw_priv);
	// The instance borrows the request's reference to the buffer and takes none of its own. That
	// suffices because the load below removes the device before it returns.
	fw_priv->buf = static_cast<struct firmware_buf *>(firmware->priv);
	return _request_firmware_load(fw_priv, opt_flags, timeout);
}

/* ---- requests ---- */

/* 0: a new buffer to load; 1: the image is there already; <0: failure. */
static int _request_firmware_prepare(struct firmware **firmware_p, const char *name,
				     struct device *device, void *dbuf, size_t size)
{
	struct firmware *firmware;
	struct firmware_buf *buf;
	int ret;

	*firmware_p = firmware = static_cast<struct firmware *>(kzalloc(sizeof(struct firmware), GFP_KERNEL));
	if (!firmware) {
		if (device)
			dev_err(device, "%s: kmalloc(struct firmware) failed\n",
				"_request_firmware_prepare");
		else
			pr_err("%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
		return -ENOMEM;
	}

	// A built-in image needs no shared buffer, so priv stays null and release_firmware() has only
	// the struct to free.
	if (fw_get_builtin_firmware(firmware, name, dbuf, size))
		return 1;

	ret = fw_lookup_and_allocate_buf(name, &fw_cache, &buf, dbuf, size);
	/* An image already being loaded or kept: wait for it, evaluate no options. */
	if (ret >= 0)
		firmware->priv = buf;
	if (ret > 0) {
		// The lookup already took a reference. If the wait fails, it stays in priv and is dropped
		// by release_firmware() on the caller's error path.
		ret = fw_state_wait(buf);
		if (!ret) {
			fw_set_page_data(buf, firmware);
			return 1;
		}
	}
	return ret;
}

static int assign_firmware_buf(struct firmware *fw, struct device *device,
			       unsigned int opt_flags)
{
	struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);

	MutexGuard guard(fw_lock);
	// An image without any bytes is treated like a missing one.
	if (!buf->size || fw_state_is(buf, FW_STATUS_ABORT))
		return -ENOENT;
	// The record lets dev_cache_fw_image() find the name before the next sleep. It needs a device
	// to hang on, so requests without one are not remembered.
	if (device && (opt_flags & FW_OPT_UEVENT) && !(opt_flags & FW_OPT_NOCACHE))
		fw_add_devm_name(device, buf->fw_id);
	// The state is read under fw_lock, the lock device_cache_fw_images() holds while it switches
	// collecting on.
	if (!(opt_flags & FW_OPT_NOCACHE) && buf->fwc->state == FW_LOADER_START_CACHE)
		fw_cache_piggyback_on_request(buf->fw_id, buf);
	fw_set_page_data(buf, fw);
	return 0;
}

/*
 * Whether a component of the name is "..": the name is joined to each
 * search directory, and such a name would reach files outside them.
 */
static bool fw_name_leaves_dirs(const char *name)
{
	const char *p = name;

	while (*p) {
		const char *end = p;

		while (*end && *end != '/')
			end++;
		// Only a whole component counts: "a/../b" is caught at its second component, while
		// "a..b/c" and ".../c" pass.
		if (end - p == 2 && p[0] == '.' && p[1] == '.')
			return true;
		// Steps over the slash, or stays on the terminator so that the outer loop ends.
		p = *end ? end + 1 : end;
	}
	return false;
}

static int _request_firmware(const struct firmware **firmware_p, const char *name,
			     struct device *device, void *buf, size_t size, unsigned int opt_flags)
{
	struct firmware *fw = nullptr;
	bool loads_here = false;
	long timeout;
	int ret;

	// There is nowhere to put a result here. Each later path does store one, and after a failure
	// it is null.
	if (!firmware_p)
		return -EINVAL;
	if (!name || name[0] == '\0' || fw_name_leaves_dirs(name)) {
		ret = -EINVAL;
		goto out;
	}

	ret = _request_firmware_prepare(&fw, name, device, buf, size);
	if (ret != 0) {
		/* Built in, or another request's buffer: nothing to load. */
		if (ret > 0)
			ret = 0;
		goto out;
	}
	loads_here = true;

	timeout = firmware_loading_timeout();
	// An asynchronous request may wait until user-space helpers are available; what remains of the
	// time limit then goes to the fallback. A synchronous request does not wait and fails at once
	// with a warning.
	if (opt_flags & FW_OPT_NOWAIT) {
		timeout = usermodehelper_read_lock_wait(timeout);
		if (!timeout) {
			pr_err("firmware: %s loading timed out\n", name);
			ret = -EBUSY;
			goto out;
		}
	} else {
		ret = usermodehelper_read_trylock();
		if (WARN_ON(ret)) {
			pr_err("firmware: %s will not be loaded\n", name);
			goto out;
		}
	}

	ret = fw_get_filesystem_firmware(device, static_cast<struct firmware_buf *>(fw->priv));
	if (ret) {
		if (!(opt_flags & FW_OPT_NO_WARN))
			pr_warn("Direct firmware load for %s failed with error %d\n", name, ret);
		if (opt_flags & FW_OPT_USERHELPER) {
			pr_warn("Falling back to user helper\n");
			ret = fw_load_from_user_helper(fw, name, device, opt_flags, timeout);
		}
	}
	if (!ret)
		ret = assign_firmware_buf(fw, device, opt_flags);

	// Reached only with the helper lock held; the failed attempts to take it jump past this line.
	usermodehelper_read_unlock();

out:
	if (ret < 0) {
		/*
		 * Requests for the same name that wait on the buffer this one
		 * was loading must not wait for ever: the load is over.
		 */
		if (loads_here) {
			// The abort has to come before release_firmware(), which may free the buffer. It
			// changes nothing if the image was already done.
			MutexGuard guard(fw_lock);
			fw_load_abort_locked(static_cast<struct firmware_buf *>(fw->priv));
		}
		release_firmware(fw);
		fw = nullptr;
	}
	*firmware_p = fw;
	return ret;
}

// Sleeps until the image is found or the request fails. It carries no FW_OPT_USERHELPER, so a
// missing file is an error and no agent is asked.
extern "C" int request_firmware(const struct firmware **firmware_p, const char *name,
				struct device *device)
{
	return _request_firmware(firmware_p, name, device, nullptr, 0, FW_OPT_UEVENT);
}
EXPORT_SYMBOL(request_firmware);

extern "C" int request_firmware_direct(const struct firmware **firmware_p, const char *name,
				       struct device *device)
{
	return _request_firmware(firmware_p, name, device, nullptr, 0,
				 FW_OPT_UEVENT | FW_OPT_NO_WARN);
}
EXPORT_SYMBOL(request_firmware_direct);

extern "C" int request_firmware_into_buf(const struct firmware **firmware_p, const char *name,
					 struct device *device, void *buf, size_t size)
{
	// The image lies in the caller's memory, whose lifetime the cache does not control, so it must
	// not be kept over a sleep.
	return _request_firmware(firmware_p, name, device, buf, size,
				 FW_OPT_UEVENT | FW_OPT_NOCACHE);
}
EXPORT_SYMBOL(request_firmware_into_buf);

// Frees the struct and gives up one share of the image. The data stays in memory as long as
// another request or the sleep cache holds a reference. Null is accepted.
extern "C" void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	if (!fw_is_builtin_firmware(fw)) {
		if (fw->priv)
			fw_free_buf(static_cast<struct firmware_buf *>(fw->priv));
		else
			vfree(fw->data);
	}
	kfree(fw);
}
EXPORT_SYMBOL(release_firmware);

static void request_firmware_work_func(struct work_struct *work)
{
	struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
	const struct firmware *fw;

	_request_firmware(&fw, fw_work->name, fw_work->device, nullptr, 0, fw_work->opt_flags);
	// The callback runs on failure too and then receives null. The references are dropped after
	// it, because its code belongs to the module and may still use the device.
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->device);
	module_put(fw_work->module);
	kfree_const(fw_work->name);
	kfree(fw_work);
}

// A return of 0 only means that the request is queued; the outcome reaches cont later, from a
// workqueue. When an error is returned, cont is not called. The image passed to cont is the
// callback's to release.
extern "C" int request_firmware_nowait(struct module *module, bool uevent, const char *name,
				       struct device *device, gfp_t gfp, void *context,
				       void (*cont)(const struct firmware *fw, void *context))
{
	auto *fw_work = static_cast<struct firmware_work *>(kzalloc(sizeof(struct firmware_work), gfp));

	if (!fw_work)
		return -ENOMEM;
	fw_work->module = module;
	// The caller's string may be gone by the time the work runs.
	fw_work->name = kstrdup_const(name, gfp);
	if (!fw_work->name) {
		kfree(fw_work);
		return -ENOMEM;
	}
	fw_work->device = device;
	fw_work->context = context;
	fw_work->cont = cont;
	// With uevent the request fails when no file is found; without it, the request falls back to a
	// user-space agent.
	fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);

	if (!try_module_get(module)) {
		kfree_const(fw_work->name);
		kfree(fw_work);
		return -EFAULT;
	}
	get_device(fw_work->device);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);

/* ---- caching around system sleep ---- */

static int cache_firmware(const char *fw_name)
{
	const struct firmware *fw;
	int ret;

	pr_debug("%s: %s\n", "cache_firmware", fw_name);
	ret = request_firmware(&fw, fw_name, nullptr);
	// Frees only the struct and deliberately not through release_firmware(): the buffer's
	// reference stays behind and keeps the image in memory until uncache_firmware() drops it.
	if (!ret)
		kfree(fw);
	pr_debug("%s: %s ret=%d\n", "cache_firmware", fw_name, ret);
	return ret;
}

static void uncache_firmware(const char *fw_name)
{
	pr_debug("%s: %s\n", "uncache_firmware", fw_name);
	// Built-in images have no buffer, so caching took no reference that would have to be dropped.
	if (fw_is_builtin_name(fw_name))
		return;
	/* Explicit calls: __fw_free_buf drops the lock on the last reference. */
	spin_lock(&fw_cache.lock);
	struct firmware_buf *buf = __fw_lookup_buf_locked(fw_name);
	if (!buf) {
		spin_unlock(&fw_cache.lock);
		return;
	}
	if (!kref_put(&buf->ref, __fw_free_buf))
		spin_unlock(&fw_cache.lock);
}

static void __async_dev_cache_fw_image(void *fw_entry, async_cookie_t cookie)
{
	auto *fce = static_cast<struct fw_cache_entry *>(fw_entry);

	// After a failed load no reference is held, so the name must leave the list. Otherwise
	// uncache_firmware() could later drop a reference that belongs to someone else.
	if (cache_firmware(fce->name)) {
		spin_lock(&fw_cache.name_lock);
		list_del(&fce->list);
		spin_unlock(&fw_cache.name_lock);
		free_fw_cache_entry(fce);
	}
}

static void dev_create_fw_entry(struct device *dev, void *res, void *data)
{
	auto *fwn = static_cast<struct fw_name_devm *>(res);
	auto *todo = static_cast<struct list_head *>(data);
	struct fw_cache_entry *fce = alloc_fw_cache_entry(fwn->name);

	// Without memory the name is skipped, and its image is just not loaded ahead of the sleep.
	if (fce)
		list_add(&fce->list, todo);
}

/* The loader's own name records among the device's resources. */
static int devm_name_match(struct device *dev, void *res, void *match_data)
{
	return static_cast<struct fw_name_devm *>(res)->magic == (unsigned long)&fw_cache;
}

static void dev_cache_fw_image(struct device *dev, void *data)
{
	LIST_HEAD(todo);
	struct fw_cache_entry *fce, *fce_next;

	// The names are first collected in a private list, so the walk over the device's resources
	// neither takes name_lock nor starts any loading.
	devres_for_each_res(dev, fw_name_devm_release, devm_name_match, nullptr, dev_create_fw_entry,
			    &todo);

	list_for_each_entry_safe(fce, fce_next, &todo, list) {
		list_del(&fce->list);
		bool known;
		{
			// Search and insertion share one hold of the lock. Two devices using the same image
			// thus produce one entry and one load, and the second entry is freed.
			SpinLock guard(fw_cache.name_lock);
			known = __fw_entry_found_locked(fce->name);
			if (!known)
				list_add(&fce->list, &fw_cache.fw_names);
		}
		if (known) {
			free_fw_cache_entry(fce);
			continue;
		}
		async_schedule_domain(__async_dev_cache_fw_image, fce, &fw_cache_domain);
	}
}

static void device_cache_fw_images(void)
{
	int old_timeout;

	pr_debug("%s\n", "device_cache_fw_images");
	// An uncaching still queued from the last resume would throw out the images that are about to
	// be collected, so it is cancelled, or waited for if it is running.
	cancel_delayed_work_sync(&fw_cache.work);

	/* Nothing outside the kept images should hold up the sleep for long. */
	old_timeout = loading_timeout;
	loading_timeout = 10;

	mutex_lock(&fw_lock);
	fw_cache.state = FW_LOADER_START_CACHE;
	dpm_for_each_dev(nullptr, dev_cache_fw_image);
	// Released before waiting for the loads: each one needs fw_lock to mark its buffer done, so
	// waiting with the lock held would never end.
	mutex_unlock(&fw_lock);

	async_synchronize_full_domain(&fw_cache_domain);
	// Restored only after the loads have finished, because they read the shortened limit while
	// they run.
	loading_timeout = old_timeout;
}

static void device_uncache_fw_images(void)
{
	pr_debug("%s\n", "device_uncache_fw_images");
	/* Explicit calls: dropped around each uncaching. */
	spin_lock(&fw_cache.name_lock);
	// The first entry is fetched anew in each round, because the list may change while the lock is
	// dropped. An entry is unlinked before that and belongs to this loop alone.
	while (!list_empty(&fw_cache.fw_names)) {
		struct fw_cache_entry *fce =
			list_first_entry(&fw_cache.fw_names, struct fw_cache_entry, list);
		list_del(&fce->list);
		spin_unlock(&fw_cache.name_lock);
		uncache_firmware(fce->name);
		free_fw_cache_entry(fce);
		spin_lock(&fw_cache.name_lock);
	}
	spin_unlock(&fw_cache.name_lock);
}

static void device_uncache_fw_images_work(struct work_struct *work)
{
	device_uncache_fw_images();
}

static void kill_pending_fw_fallback_reqs(bool only_kill_custom)
{
	struct firmware_buf *buf, *next;

	MutexGuard guard(fw_lock);
	// The variant that tolerates removal is needed, since an abort takes the buffer off this list.
	list_for_each_entry_safe(buf, next, &pending_fw_head, pending_list) {
		// With only_kill_custom set, loads announced by a uevent are spared.
		if (!only_kill_custom || !buf->need_uevent)
			fw_load_abort_locked(buf);
	}
}

extern "C" int fw_pm_notify(struct notifier_block *notify_block, unsigned long mode, void *unused)
{
	switch (mode) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
	case PM_RESTORE_PREPARE:
		// Loads without a uevent wait without a time limit and could hold up the sleep
		// indefinitely, so they are ended before the images are collected.
		kill_pending_fw_fallback_reqs(true);
		device_cache_fw_images();
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
	case PM_POST_RESTORE:
		mutex_lock(&fw_lock);
		// From here on new requests get no extra reference; the images already kept still serve
		// lookups until the delayed work drops them.
		fw_cache.state = FW_LOADER_NO_CACHE;
		mutex_unlock(&fw_lock);
		queue_delayed_work(system_power_efficient_wq, &fw_cache.work,
				   msecs_to_jiffies(10 * MSEC_PER_SEC));
		break;
	}
	return 0;
}

// Ends the collecting at the last stage of suspend, so requests during the resume use the kept
// images without adding to them. System core callbacks run with interrupts off on a single CPU,
// which is why fw_lock is not taken.
static int fw_suspend(void)
{
	fw_cache.state = FW_LOADER_NO_CACHE;
	return 0;
}

static struct syscore_ops fw_syscore_ops = {
	.suspend = fw_suspend,
};

static int fw_shutdown_notify(struct notifier_block *unused1, unsigned long unused2,
			      void *unused3)
{
	/* No shutdown waits for a user-space agent. */
	kill_pending_fw_fallback_reqs(false);
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block fw_shutdown_nb = {
	.notifier_call = fw_shutdown_notify,
};

static void __init fw_cache_init(void)
{
	spin_lock_init(&fw_cache.lock);
	INIT_LIST_HEAD(&fw_cache.head);
	fw_cache.state = FW_LOADER_NO_CACHE;
	spin_lock_init(&fw_cache.name_lock);
	INIT_LIST_HEAD(&fw_cache.fw_names);
	INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
	fw_cache.pm_notify.notifier_call = fw_pm_notify;
	// Registered only after the locks, the lists and the work item are ready, since the callback
	// uses all of them.
	register_pm_notifier(&fw_cache.pm_notify);
	register_syscore_ops(&fw_syscore_ops);
}

static int __init firmware_class_init(void)
{
	fw_cache_init();
	register_reboot_notifier(&fw_shutdown_nb);
	return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

/* ---- what the in-kernel tests look at ---- */

extern "C" const char *firmware_search_dir(unsigned int i)
{
	// Indices 0 to 4 are valid, and 0 is the module parameter, which may be an empty string. Null
	// tells the caller that it is past the end.
	return i < ARRAY_SIZE(fw_path) ? fw_path[i] : nullptr;
}

extern "C" char *firmware_path_param(void)
{
	return fw_path_para;
}

extern "C" int firmware_cached_names(void)
{
	int n = 0;
	struct fw_cache_entry *fce;

	SpinLock guard(fw_cache.name_lock);
	list_for_each_entry(fce, &fw_cache.fw_names, list)
		n++;
	return n;
}

extern "C" int firmware_pending_loads(void)
{
	int n = 0;
	struct firmware_buf *buf;

	MutexGuard guard(fw_lock);
	list_for_each_entry(buf, &pending_fw_head, pending_list)
		n++;
	return n;
}
