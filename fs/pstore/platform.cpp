/*
 * pstore back-end registration, the kernel-log dumper, record loading and
 * the zlib compression of dump parts.
 *
 * A dump collects the newest kernel-log text into big_oops_buf (sized so
 * that it is expected to compress into one back-end record), compresses it
 * into the back end's buffer and writes it as one part; parts go on,
 * each with older text, until kmsg_bytes have been stored. Without the
 * collection buffer (no memory, or the back end's lock could not be taken
 * in a path that cannot wait) parts are written raw.
 */
#define MODULE_PARAM_PREFIX "pstore."
#include "internal.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmsg_dump.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>
#include <varno/zlib.h>

#undef pr_fmt
#define pr_fmt(fmt) "pstore: " fmt

/* The poll period in milliseconds; negative: no polling. */
int pstore_update_ms = -1;
module_param_named(update_ms, pstore_update_ms, int, 0600);

/* When set before registration, only the back end of this name may register. */
char *backend;
module_param(backend, charp, 0444);

/* How many bytes of the kernel log one dump stores. */
unsigned long kmsg_bytes = 10240;

struct pstore_info *psinfo;

char *big_oops_buf;
size_t big_oops_buf_sz;

namespace {

/* Guards registration. */
constinit DEFINE_SPINLOCK(pstore_lock);

/* Dumps since boot. */
constinit int oopscount;

constinit int pstore_new_entry;

void pstore_dowork(struct work_struct *work)
{
	pstore_get_records(1);
}
constinit DECLARE_WORK(pstore_work, pstore_dowork);

void pstore_timefunc(unsigned long);
constinit DEFINE_TIMER(pstore_timer, pstore_timefunc, 0, 0);

/* ---- Compression: zlib, deflate level 6 with a 4 KiB window ---- */

constexpr int COMPR_LEVEL = 6;
constexpr int WINDOW_BITS = 12;
constexpr int MEM_LEVEL = 4;

struct zlib_stream stream;

struct pstore_zbackend {
	int (*compress)(const void *in, void *out, size_t inlen, size_t outlen);
	int (*decompress)(void *in, void *out, size_t inlen, size_t outlen);
	void (*allocate)(void);
	void (*free)(void);
	const char *name;
};

int compress_zlib(const void *in, void *out, size_t inlen, size_t outlen)
{
	int err, ret = -EIO;

	err = zlib_deflateInit2(&stream, COMPR_LEVEL, Z_DEFLATED, WINDOW_BITS, MEM_LEVEL,
				Z_DEFAULT_STRATEGY);
	if (err != Z_OK)
		goto error;
	stream.next_in = static_cast<const unsigned char *>(in);
	stream.avail_in = (unsigned int)inlen;
	stream.total_in = 0;
	stream.next_out = static_cast<unsigned char *>(out);
	stream.avail_out = (unsigned int)outlen;
	stream.total_out = 0;

	err = zlib_deflate(&stream, Z_FINISH);
	if (err != Z_STREAM_END) {
		zlib_deflateEnd(&stream);
		goto error;
	}
	err = zlib_deflateEnd(&stream);
	if (err != Z_OK)
		goto error;
	/* Only a smaller result is worth storing. */
	if (stream.total_out >= stream.total_in)
		goto error;
	ret = (int)stream.total_out;
error:
	return ret;
}

int decompress_zlib(void *in, void *out, size_t inlen, size_t outlen)
{
	int err;

	err = zlib_inflateInit2(&stream, WINDOW_BITS);
	if (err != Z_OK)
		return -EIO;
	stream.next_in = static_cast<const unsigned char *>(in);
	stream.avail_in = (unsigned int)inlen;
	stream.total_in = 0;
	stream.next_out = static_cast<unsigned char *>(out);
	stream.avail_out = (unsigned int)outlen;
	stream.total_out = 0;

	err = zlib_inflate(&stream, Z_FINISH);
	if (err != Z_STREAM_END) {
		zlib_inflateEnd(&stream);
		return -EIO;
	}
	err = zlib_inflateEnd(&stream);
	if (err != Z_OK)
		return -EIO;
	return (int)stream.total_out;
}

void allocate_zlib(void)
{
	size_t size;
	size_t cmpr;

	switch (psinfo->bufsize) {
	/* Compression ratios expected for these record sizes. */
	case 1000 ... 2000:
		cmpr = 56;
		break;
	case 2001 ... 3000:
		cmpr = 54;
		break;
	case 3001 ... 3999:
		cmpr = 52;
		break;
	case 4000 ... 10000:
		cmpr = 45;
		break;
	default:
		cmpr = 60;
		break;
	}

	/*
	 * Built aside and published under the back end's lock together: a
	 * loader that finds big_oops_buf under that lock finds the work area
	 * with it, never one without the other.
	 */
	size_t buf_sz = (psinfo->bufsize * 100) / cmpr;
	char *buf = static_cast<char *>(kmalloc(buf_sz, GFP_KERNEL));
	void *workspace = nullptr;
	if (buf) {
		size = (size_t)max(zlib_deflate_workspacesize(WINDOW_BITS, MEM_LEVEL),
				   zlib_inflate_workspacesize());
		workspace = kmalloc(size, GFP_KERNEL);
		if (!workspace) {
			pr_err("No memory for compression workspace; skipping compression\n");
			kfree(buf);
			buf = nullptr;
		}
	} else {
		pr_err("No memory for uncompressed data; skipping compression\n");
	}
	SpinLockIrqSave guard(psinfo->buf_lock);
	big_oops_buf_sz = buf_sz;
	big_oops_buf = buf;
	stream.workspace = workspace;
}

/* Taken away under the back end's lock, so no loader is still inflating with them. */
void free_zlib(void)
{
	unsigned long flags;

	spin_lock_irqsave(&psinfo->buf_lock, flags);
	void *workspace = stream.workspace;
	char *buf = big_oops_buf;
	stream.workspace = nullptr;
	big_oops_buf = nullptr;
	big_oops_buf_sz = 0;
	spin_unlock_irqrestore(&psinfo->buf_lock, flags);
	kfree(workspace);
	kfree(buf);
}

constinit const struct pstore_zbackend backend_zlib = {
	.compress = compress_zlib,
	.decompress = decompress_zlib,
	.allocate = allocate_zlib,
	.free = free_zlib,
	.name = "zlib",
};

constinit const struct pstore_zbackend *zbackend = &backend_zlib;

void allocate_buf_for_compression(void)
{
	if (zbackend)
		zbackend->allocate();
	else
		pr_err("allocate compression buffer error!\n");
}

void free_buf_for_compression(void)
{
	if (zbackend)
		zbackend->free();
	else
		pr_err("free compression buffer error!\n");
}

/* ---- Dumping the kernel log ---- */

const char *get_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_RESTART:
		return "Restart";
	case KMSG_DUMP_HALT:
		return "Halt";
	case KMSG_DUMP_POWEROFF:
		return "Poweroff";
	default:
		return "Unknown";
	}
}

bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
	/* In NMI the only choice is to try; panic and emergency paths must not wait either. */
	if (in_nmi())
		return true;
	switch (reason) {
	case KMSG_DUMP_PANIC:
	case KMSG_DUMP_EMERG:
		return true;
	default:
		return false;
	}
}

/*
 * Text that did not compress: the header and as much of the newest text as
 * fits into the back end's buffer.
 */
size_t copy_kmsg_to_buffer(size_t hsize, size_t len)
{
	size_t total_len = hsize + len;

	if (total_len <= psinfo->bufsize) {
		memcpy(psinfo->buf, big_oops_buf, total_len);
		return total_len;
	}
	size_t tail = psinfo->bufsize - hsize;

	memcpy(psinfo->buf, big_oops_buf, hsize);
	memcpy(psinfo->buf + hsize, big_oops_buf + hsize + len - tail, tail);
	return psinfo->bufsize;
}

void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	unsigned long total = 0;
	const char *why;
	u64 id;
	unsigned int part = 1;
	unsigned long flags = 0;
	bool is_locked;

	why = get_reason_str(reason);

	if (pstore_cannot_block_path(reason)) {
		is_locked = spin_trylock_irqsave(&psinfo->buf_lock, flags);
		if (!is_locked)
			pr_err("pstore dump routine blocked in %s path, may corrupt error record\n",
			       in_nmi() ? "NMI" : why);
	} else {
		spin_lock_irqsave(&psinfo->buf_lock, flags);
		is_locked = true;
	}
	oopscount++;
	while (total < kmsg_bytes) {
		char *dst;
		size_t dst_size, hsize, len, total_len;
		bool compressed = false;
		bool staged = big_oops_buf && is_locked;
		int ret;

		if (staged) {
			dst = big_oops_buf;
			dst_size = big_oops_buf_sz;
		} else {
			dst = psinfo->buf;
			dst_size = psinfo->bufsize;
		}
		hsize = (size_t)scnprintf(dst, dst_size, "%s#%d Part%u\n", why, oopscount, part);
		if (hsize >= dst_size)
			break;
		if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, dst_size - hsize, &len))
			break;

		if (staged) {
			int zipped_len = zbackend->compress(dst, psinfo->buf, hsize + len,
							    psinfo->bufsize);
			if (zipped_len > 0) {
				compressed = true;
				total_len = (size_t)zipped_len;
			} else {
				total_len = copy_kmsg_to_buffer(hsize, len);
			}
		} else {
			total_len = hsize + len;
		}

		ret = psinfo->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, compressed,
				    total_len, psinfo);
		if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
			pstore_new_entry = 1;
		total += total_len;
		part++;
	}
	if (is_locked)
		spin_unlock_irqrestore(&psinfo->buf_lock, flags);
}

constinit struct kmsg_dumper pstore_dumper = {
	.list = LIST_HEAD_INIT(pstore_dumper.list),
	.dump = pstore_dump,
};

void pstore_timefunc(unsigned long)
{
	if (pstore_new_entry) {
		pstore_new_entry = 0;
		schedule_work(&pstore_work);
	}
	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
}

/* ---- Writes through the back end's own buffer ---- */

int pstore_write_compat(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
			unsigned int part, int count, bool compressed, size_t size,
			struct pstore_info *psi)
{
	return psi->write_buf(type, reason, id, part, psinfo->buf, compressed, size, psi);
}

int pstore_write_buf_user_compat(enum pstore_type_id type, enum kmsg_dump_reason reason,
				 u64 *id, unsigned int part, const char __user *buf,
				 bool compressed, size_t size, struct pstore_info *psi)
{
	unsigned long flags = 0;
	size_t i, bufsize = size;
	long ret = 0;

	if (unlikely(!access_ok(VERIFY_READ, buf, size)))
		return -EFAULT;
	if (bufsize > psinfo->bufsize)
		bufsize = psinfo->bufsize;
	spin_lock_irqsave(&psinfo->buf_lock, flags);
	for (i = 0; i < size;) {
		size_t c = min(size - i, bufsize);

		ret = (long)__copy_from_user(psinfo->buf, buf + i, c);
		if (unlikely(ret != 0)) {
			ret = -EFAULT;
			break;
		}
		ret = psi->write_buf(type, reason, id, part, psinfo->buf, compressed, c, psi);
		if (unlikely(ret < 0))
			break;
		i += c;
	}
	spin_unlock_irqrestore(&psinfo->buf_lock, flags);
	return unlikely(ret < 0) ? (int)ret : (int)size;
}

} // namespace

int pstore_compress(const void *in, void *out, size_t inlen, size_t outlen)
{
	return zbackend->compress(in, out, inlen, outlen);
}

int pstore_decompress(void *in, void *out, size_t inlen, size_t outlen)
{
	return zbackend->decompress(in, out, inlen, outlen);
}

void pstore_set_kmsg_bytes(int bytes)
{
	kmsg_bytes = (unsigned long)bytes;
}

int pstore_register(struct pstore_info *psi)
{
	struct module *owner = psi->owner;

	if (backend && strcmp(backend, psi->name)) {
		pr_warn("ignoring unexpected backend '%s'\n", psi->name);
		return -EPERM;
	}

	SpinLock guard(pstore_lock);
	if (psinfo) {
		pr_warn("backend '%s' already loaded: ignoring '%s'\n", psinfo->name, psi->name);
		return -EBUSY;
	}
	if (!psi->write)
		psi->write = pstore_write_compat;
	if (!psi->write_buf_user)
		psi->write_buf_user = pstore_write_buf_user_compat;
	/* Ready before it is seen: a mount may load records through psinfo at once. */
	mutex_init(&psi->read_mutex);
	psinfo = psi;
	guard.unlock();

	if (owner && !try_module_get(owner)) {
		psinfo = nullptr;
		return -EINVAL;
	}

	pr_info("using %s compression\n", zbackend->name);
	allocate_buf_for_compression();

	if (pstore_is_mounted())
		pstore_get_records(0);

	if (psi->flags & PSTORE_FLAGS_DMESG)
		kmsg_dump_register(&pstore_dumper);

	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer,
			  jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));

	/* The name is the back end's; the boot option's string, if any, is kept. */
	backend = const_cast<char *>(psi->name);

	if (owner)
		module_put(owner);

	pr_info("Registered %s as persistent store backend\n", psi->name);
	return 0;
}
EXPORT_SYMBOL_GPL(pstore_register);

void pstore_unregister(struct pstore_info *psi)
{
	pstore_update_ms = -1;
	del_timer_sync(&pstore_timer);
	flush_work(&pstore_work);

	if (psi->flags & PSTORE_FLAGS_DMESG)
		kmsg_dump_unregister(&pstore_dumper);

	free_buf_for_compression();

	WRITE_ONCE(psinfo, nullptr);
	backend = nullptr;
	/*
	 * A loading pass that found the back end before it went (a mount's)
	 * ends before the back end may go; a later one sees it gone.
	 */
	mutex_lock(&psi->read_mutex);
	mutex_unlock(&psi->read_mutex);
}
EXPORT_SYMBOL_GPL(pstore_unregister);

/*
 * Loads the back end's records into files. A compressed kernel-log record
 * is shown decompressed when that works, else as it is with ".enc.z".
 */
void pstore_get_records(int quiet)
{
	struct pstore_info *psi = READ_ONCE(psinfo);
	char *buf = nullptr;
	ssize_t size;
	u64 id;
	int count;
	enum pstore_type_id type;
	struct timespec64 time;
	int failed = 0, rc;
	bool compressed;
	int unzipped_len;
	ssize_t ecc_notice_size = 0;

	if (!psi)
		return;

	mutex_lock(&psi->read_mutex);
	/* Unregistered while this pass waited for the mutex. */
	if (READ_ONCE(psinfo) != psi)
		goto out;
	if (psi->open && psi->open(psi))
		goto out;

	for (;;) {
		ecc_notice_size = 0;
		compressed = false;
		buf = nullptr;
		size = psi->read(&id, &type, &count, &time, &buf, &compressed, &ecc_notice_size, psi);
		if (size <= 0)
			break;
		if (ecc_notice_size < 0)
			ecc_notice_size = 0;
		unzipped_len = -1;
		if (compressed && type == PSTORE_TYPE_DMESG) {
			/*
			 * Into a buffer of its own, with room for the notice
			 * after the text; the shared stream only under the
			 * back end's lock, which a dump holds while it
			 * compresses.
			 */
			size_t room = big_oops_buf_sz;
			char *text = room ? static_cast<char *>(
						    kmalloc(room + (size_t)ecc_notice_size, GFP_KERNEL))
					  : nullptr;
			if (text) {
				SpinLockIrqSave guard(psi->buf_lock);
				if (big_oops_buf)
					unzipped_len = pstore_decompress(buf, text, (size_t)size, room);
			}
			if (unzipped_len > 0) {
				if (ecc_notice_size)
					memcpy(text + unzipped_len, buf + size, (size_t)ecc_notice_size);
				kfree(buf);
				buf = text;
				size = unzipped_len;
				compressed = false;
			} else {
				kfree(text);
				pr_err("decompression failed;returned %d\n", unzipped_len);
				compressed = true;
			}
		}
		rc = pstore_mkfile(type, psi->name, id, count, buf, compressed,
				   (size_t)(size + ecc_notice_size), time, psi);
		kfree(buf);
		buf = nullptr;
		/* Unmounted since the pass began: the back end keeps the rest for the next mount. */
		if (rc == -ENODEV)
			break;
		if (rc && (rc != -EEXIST || !quiet))
			failed++;
	}
	if (psi->close)
		psi->close(psi);
out:
	mutex_unlock(&psi->read_mutex);

	if (failed)
		pr_warn("failed to load %d record(s) from '%s'\n", failed, psi->name);
}
