/*
 * The xenstore wire protocol over the ring: requests one at a time, replies
 * and watch events sorted by the "xenbus" reader thread, watch callbacks run
 * one at a time by the "xenwatch" thread.
 *
 * The store runs in another domain and is not trusted: a reply is taken only
 * while a request is waiting for it, a payload over 4096 bytes is drained
 * and refused (the stream stays framed, and the waiting request fails rather
 * than hanging), a watch event needs both its path and its token, and a
 * token is only ever compared with the addresses of registered watches.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/atomic.h>
#include <varno/lock_guard.h>
#include <varno/kernel.h>
#include <asm/paravirt_types.h>
#include <stdarg.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

struct xs_stored_msg {
	struct list_head list;
	struct xsd_sockmsg hdr;
	union {
		char *body;
		struct {
			struct xenbus_watch *handle;
			const char **vec;
			unsigned int vec_size;
		} watch;
	} u;
};

struct xs_handle {
	struct list_head reply_list;
	spinlock_t reply_lock;
	wait_queue_head_t reply_waitq;
	struct mutex request_mutex;
	struct mutex response_mutex;
	struct mutex transaction_mutex;
	atomic_t transaction_count;
	wait_queue_head_t transaction_wq;
	struct rw_semaphore watch_mutex;
	/* A request is on the wire and its reply not yet taken. */
	int reply_expected;
};

static struct xs_handle xs_state;

static LIST_HEAD(watches);
static DEFINE_SPINLOCK(watches_lock);
static LIST_HEAD(watch_events);
static DEFINE_SPINLOCK(watch_events_lock);
static DECLARE_WAIT_QUEUE_HEAD(watch_events_waitq);
static DEFINE_MUTEX(xenwatch_mutex);
extern "C" {
pid_t xenwatch_pid;
}

struct xsd_error {
	int errnum;
	const char *errstring;
};

static constexpr struct xsd_error xsd_errors[] = {
	{ EINVAL, "EINVAL" }, { EACCES, "EACCES" }, { EEXIST, "EEXIST" },
	{ EISDIR, "EISDIR" }, { ENOENT, "ENOENT" }, { ENOMEM, "ENOMEM" },
	{ ENOSPC, "ENOSPC" }, { EIO, "EIO" }, { ENOTEMPTY, "ENOTEMPTY" },
	{ ENOSYS, "ENOSYS" }, { EROFS, "EROFS" }, { EBUSY, "EBUSY" },
	{ EAGAIN, "EAGAIN" }, { EISCONN, "EISCONN" },
};
static_assert(sizeof(xsd_errors) / sizeof(xsd_errors[0]) == 14);

static int get_error(const char *errorstring)
{
	for (const struct xsd_error &e : xsd_errors)
		if (strcmp(e.errstring, errorstring) == 0)
			return -e.errnum;
	pr_warn("xen store gave: unknown error %s\n", errorstring);
	return -EINVAL;
}

extern "C" void xs_init_state(void)
{
	INIT_LIST_HEAD(&xs_state.reply_list);
	spin_lock_init(&xs_state.reply_lock);
	init_waitqueue_head(&xs_state.reply_waitq);
	mutex_init(&xs_state.request_mutex);
	mutex_init(&xs_state.response_mutex);
	mutex_init(&xs_state.transaction_mutex);
	atomic_set(&xs_state.transaction_count, 0);
	init_waitqueue_head(&xs_state.transaction_wq);
	init_rwsem(&xs_state.watch_mutex);
	xs_state.reply_expected = 0;
}

static bool xenbus_ok(void)
{
	switch (xen_store_domain_type) {
	case XS_LOCAL:
		switch (system_state) {
		case SYSTEM_POWER_OFF:
		case SYSTEM_RESTART:
		case SYSTEM_HALT:
			return false;
		default:
			return true;
		}
	case XS_PV:
	case XS_HVM:
		return true;
	default:
		return false;
	}
}

static bool reply_queued(void)
{
	SpinLock g(xs_state.reply_lock);
	return !list_empty(&xs_state.reply_list);
}

/* Takes the reply of the request on the wire; the caller holds request_mutex. */
static void *read_reply(enum xsd_sockmsg_type *type, unsigned int *len)
{
	while (!reply_queued()) {
		if (!xenbus_ok()) {
			xs_state.reply_expected = 0;
			return ERR_PTR(-EIO);
		}
		(void)wait_event_timeout(xs_state.reply_waitq, reply_queued(), 125);
	}

	struct xs_stored_msg *msg;
	{
		SpinLock g(xs_state.reply_lock);
		msg = list_first_entry(&xs_state.reply_list, struct xs_stored_msg, list);
		list_del(&msg->list);
		xs_state.reply_expected = 0;
	}

	*type = (enum xsd_sockmsg_type)msg->hdr.type;
	if (len)
		*len = msg->hdr.len;
	char *body = msg->u.body;
	kfree(msg);
	return body;
}

static void transaction_start(void)
{
	mutex_lock(&xs_state.transaction_mutex);
	atomic_inc(&xs_state.transaction_count);
	mutex_unlock(&xs_state.transaction_mutex);
}

static void transaction_end(void)
{
	if (atomic_dec_and_test(&xs_state.transaction_count))
		wake_up(&xs_state.transaction_wq);
}

struct kvec {
	const void *iov_base;
	size_t iov_len;
};

static void *xs_talkv(struct xenbus_transaction t, enum xsd_sockmsg_type type,
		      const struct kvec *iovec, unsigned int num_vecs, unsigned int *len)
{
	struct xsd_sockmsg msg = { .type = type, .req_id = 0, .tx_id = t.id, .len = 0 };
	for (unsigned int i = 0; i < num_vecs; i++)
		msg.len += (u32)iovec[i].iov_len;

	mutex_lock(&xs_state.request_mutex);
	{
		SpinLock g(xs_state.reply_lock);
		xs_state.reply_expected = 1;
	}
	int err = xb_write(&msg, sizeof(msg));
	for (unsigned int i = 0; err == 0 && i < num_vecs; i++)
		err = xb_write_rest(iovec[i].iov_base, (unsigned int)iovec[i].iov_len);
	if (err) {
		xs_state.reply_expected = 0;
		mutex_unlock(&xs_state.request_mutex);
		return ERR_PTR(err);
	}

	enum xsd_sockmsg_type rtype;
	void *ret = read_reply(&rtype, len);
	mutex_unlock(&xs_state.request_mutex);
	if (IS_ERR(ret))
		return ret;

	if (rtype == XS_ERROR) {
		err = get_error(static_cast<const char *>(ret));
		kfree(ret);
		return ERR_PTR(err);
	}
	if (rtype != type) {
		pr_warn_ratelimited("unexpected type [%d], expected [%d]\n", (int)rtype, (int)type);
		kfree(ret);
		return ERR_PTR(-EINVAL);
	}
	return ret;
}

static void *xs_single(struct xenbus_transaction t, enum xsd_sockmsg_type type,
		       const char *string, unsigned int *len)
{
	struct kvec iovec = { string, strlen(string) + 1 };
	return xs_talkv(t, type, &iovec, 1, len);
}

static int xs_error(void *reply)
{
	if (IS_ERR(reply))
		return (int)PTR_ERR(reply);
	kfree(reply);
	return 0;
}

static unsigned int count_strings(const char *strings, unsigned int len)
{
	unsigned int num = 0;
	for (unsigned int i = 0; i < len; i++)
		if (strings[i] == '\0')
			num++;
	return num;
}

/* "dir/node", or dir alone when node is empty. */
static char *join(const char *dir, const char *name)
{
	return name[0] == '\0' ? kstrdup(dir, GFP_NOIO | __GFP_HIGH)
			       : kasprintf(GFP_NOIO | __GFP_HIGH, "%s/%s", dir, name);
}

/*
 * One allocation: the pointer array, then a copy of the strings. A last
 * string the store left unterminated is not counted.
 */
static char **split(char *strings, unsigned int len, unsigned int *num)
{
	*num = count_strings(strings, len);
	char **ret = static_cast<char **>(
		kmalloc(*num * sizeof(char *) + len, GFP_NOIO | __GFP_HIGH));
	if (!ret) {
		kfree(strings);
		return static_cast<char **>(ERR_PTR(-ENOMEM));
	}
	char *copy = reinterpret_cast<char *>(ret + *num);
	memcpy(copy, strings, len);
	kfree(strings);

	char *p = copy;
	for (unsigned int i = 0; i < *num; i++) {
		ret[i] = p;
		p += strlen(p) + 1;
	}
	return ret;
}

extern "C" char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node,
				   unsigned int *num)
{
	char *path = join(dir, node);
	if (!path)
		return static_cast<char **>(ERR_PTR(-ENOMEM));
	unsigned int len = 0;
	void *strings = xs_single(t, XS_DIRECTORY, path, &len);
	kfree(path);
	if (IS_ERR(strings))
		return static_cast<char **>(strings);
	return split(static_cast<char *>(strings), len, num);
}
EXPORT_SYMBOL_GPL(xenbus_directory);

extern "C" int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node)
{
	unsigned int n;
	char **d = xenbus_directory(t, dir, node, &n);
	if (IS_ERR(d))
		return 0;
	kfree(d);
	return 1;
}
EXPORT_SYMBOL_GPL(xenbus_exists);

extern "C" void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node,
			     unsigned int *len)
{
	char *path = join(dir, node);
	if (!path)
		return ERR_PTR(-ENOMEM);
	void *ret = xs_single(t, XS_READ, path, len);
	kfree(path);
	return ret;
}
EXPORT_SYMBOL_GPL(xenbus_read);

extern "C" int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node,
			    const char *string)
{
	char *path = join(dir, node);
	if (!path)
		return -ENOMEM;
	struct kvec iovec[2] = {
		{ path, strlen(path) + 1 },
		{ string, strlen(string) },
	};
	int ret = xs_error(xs_talkv(t, XS_WRITE, iovec, 2, nullptr));
	kfree(path);
	return ret;
}
EXPORT_SYMBOL_GPL(xenbus_write);

static int path_op(struct xenbus_transaction t, enum xsd_sockmsg_type type, const char *dir,
		   const char *node)
{
	char *path = join(dir, node);
	if (!path)
		return -ENOMEM;
	int ret = xs_error(xs_single(t, type, path, nullptr));
	kfree(path);
	return ret;
}

extern "C" int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node)
{
	return path_op(t, XS_MKDIR, dir, node);
}
EXPORT_SYMBOL_GPL(xenbus_mkdir);

extern "C" int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node)
{
	return path_op(t, XS_RM, dir, node);
}
EXPORT_SYMBOL_GPL(xenbus_rm);

extern "C" int xenbus_transaction_start(struct xenbus_transaction *t)
{
	transaction_start();
	char *id_str = static_cast<char *>(xs_single(XBT_NIL, XS_TRANSACTION_START, "", nullptr));
	if (IS_ERR(id_str)) {
		transaction_end();
		return (int)PTR_ERR(id_str);
	}

	/*
	 * Id 0 is "no transaction": taking it from a confused store would run
	 * the caller's changes outside any transaction, so only a whole
	 * nonzero number is accepted.
	 */
	char *end;
	unsigned long id = simple_strtoul(id_str, &end, 0);
	bool ok = end != id_str && *end == '\0' && id != 0 && id <= 0xffffffffUL;
	kfree(id_str);
	if (!ok) {
		transaction_end();
		return -EINVAL;
	}
	t->id = (u32)id;
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_transaction_start);

extern "C" int xenbus_transaction_end(struct xenbus_transaction t, int abort)
{
	int err = xs_error(xs_single(t, XS_TRANSACTION_END, abort ? "F" : "T", nullptr));
	transaction_end();
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_transaction_end);

extern "C" int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node,
			    const char *fmt, ...)
{
	char *val = static_cast<char *>(xenbus_read(t, dir, node, nullptr));
	if (IS_ERR(val))
		return (int)PTR_ERR(val);

	va_list ap;
	va_start(ap, fmt);
	int ret = vsscanf(val, fmt, ap);
	va_end(ap);
	kfree(val);
	return ret == 0 ? -ERANGE : ret;
}
EXPORT_SYMBOL_GPL(xenbus_scanf);

extern "C" int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node,
			     const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *buf = kvasprintf(GFP_NOIO | __GFP_HIGH, fmt, ap);
	va_end(ap);
	if (!buf)
		return -ENOMEM;
	int ret = xenbus_write(t, dir, node, buf);
	kfree(buf);
	return ret;
}
EXPORT_SYMBOL_GPL(xenbus_printf);

extern "C" int xenbus_gather(struct xenbus_transaction t, const char *dir, ...)
{
	va_list ap;
	const char *name;
	int ret = 0;

	va_start(ap, dir);
	while (ret == 0 && (name = va_arg(ap, const char *)) != nullptr) {
		const char *fmt = va_arg(ap, const char *);
		void *result = va_arg(ap, void *);
		char *p = static_cast<char *>(xenbus_read(t, dir, name, nullptr));
		if (IS_ERR(p)) {
			ret = (int)PTR_ERR(p);
			break;
		}
		if (fmt) {
			/* The caller's format and result come as a pair, like scanf's. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
			int converted = sscanf(p, fmt, result);
#pragma GCC diagnostic pop
			if (converted == 0)
				ret = -EINVAL;
			kfree(p);
		} else {
			*static_cast<char **>(result) = p;
		}
	}
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(xenbus_gather);

static int xs_watch(const char *path, const char *token)
{
	struct kvec iov[2] = { { path, strlen(path) + 1 }, { token, strlen(token) + 1 } };
	return xs_error(xs_talkv(XBT_NIL, XS_WATCH, iov, 2, nullptr));
}

static int xs_unwatch(const char *path, const char *token)
{
	struct kvec iov[2] = { { path, strlen(path) + 1 }, { token, strlen(token) + 1 } };
	return xs_error(xs_talkv(XBT_NIL, XS_UNWATCH, iov, 2, nullptr));
}

/* Only registered watches are candidates: the token is never dereferenced. */
static struct xenbus_watch *find_watch_locked(const char *token)
{
	char *end;
	unsigned long addr = simple_strtoul(token, &end, 16);
	if (end == token || *end != '\0')
		return nullptr;
	struct xenbus_watch *i;
	list_for_each_entry(i, &watches, list)
		if ((unsigned long)i == addr)
			return i;
	return nullptr;
}

/* The watch whose callback the "xenwatch" thread runs now (under watch_events_lock). */
static struct xenbus_watch *running_watch;

static bool in_xenwatch(void)
{
	return xenwatch_pid != 0 && task_pid_nr(current) == xenwatch_pid;
}

/*
 * Drops the queued events of a watch that is off the list (no new ones can
 * come); true when one of its callbacks runs now.
 */
static bool drop_watch_events_locked(struct xenbus_watch *watch)
{
	struct xs_stored_msg *msg, *tmp;
	list_for_each_entry_safe(msg, tmp, &watch_events, list) {
		if (msg->u.watch.handle != watch)
			continue;
		list_del(&msg->list);
		kfree(msg->u.watch.vec);
		kfree(msg);
	}
	return running_watch == watch;
}

extern "C" int register_xenbus_watch(struct xenbus_watch *watch)
{
	char token[sizeof(watch) * 2 + 1];
	snprintf(token, sizeof(token), "%lX", (unsigned long)watch);

	down_read(&xs_state.watch_mutex);
	{
		SpinLock g(watches_lock);
		BUG_ON(find_watch_locked(token));
		list_add(&watch->list, &watches);
	}
	int err = xs_watch(watch->node, token);
	if (err) {
		SpinLock g(watches_lock);
		list_del(&watch->list);
	}
	up_read(&xs_state.watch_mutex);
	/*
	 * Events under the same token (a watch the store still holds from a
	 * record at this address before) may have been queued meanwhile, and
	 * the caller frees a watch it could not register: they are dropped, and
	 * a callback of the watch already running is waited for.
	 */
	if (err) {
		bool running;
		{
			SpinLock g(watch_events_lock);
			running = drop_watch_events_locked(watch);
		}
		if (running && !in_xenwatch()) {
			mutex_lock(&xenwatch_mutex);
			mutex_unlock(&xenwatch_mutex);
		}
	}
	return err;
}
EXPORT_SYMBOL_GPL(register_xenbus_watch);

extern "C" void unregister_xenbus_watch(struct xenbus_watch *watch)
{
	char token[sizeof(watch) * 2 + 1];
	snprintf(token, sizeof(token), "%lX", (unsigned long)watch);

	down_read(&xs_state.watch_mutex);
	{
		SpinLock g(watches_lock);
		BUG_ON(!find_watch_locked(token));
		list_del(&watch->list);
	}
	int err = xs_unwatch(watch->node, token);
	if (err)
		pr_warn("Failed to release watch %s: %i\n", watch->node, err);
	up_read(&xs_state.watch_mutex);

	/* A callback of this watch may be running: wait for it, unless it is us. */
	bool self = in_xenwatch();
	if (!self)
		mutex_lock(&xenwatch_mutex);
	{
		SpinLock g(watch_events_lock);
		(void)drop_watch_events_locked(watch);
	}
	if (!self)
		mutex_unlock(&xenwatch_mutex);
}
EXPORT_SYMBOL_GPL(unregister_xenbus_watch);

extern "C" void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg)
{
	enum xsd_sockmsg_type req_type = (enum xsd_sockmsg_type)msg->type;
	if (req_type == XS_TRANSACTION_START)
		transaction_start();

	mutex_lock(&xs_state.request_mutex);
	{
		SpinLock g(xs_state.reply_lock);
		xs_state.reply_expected = 1;
	}
	int err = xb_write(msg, sizeof(*msg) + msg->len);
	void *ret;
	if (err) {
		xs_state.reply_expected = 0;
		msg->type = XS_ERROR;
		ret = ERR_PTR(err);
	} else {
		enum xsd_sockmsg_type rtype;
		ret = read_reply(&rtype, &msg->len);
		if (!IS_ERR(ret))
			msg->type = rtype;
		else
			msg->type = XS_ERROR;
	}
	mutex_unlock(&xs_state.request_mutex);

	if (xs_transaction_ended(req_type, msg, IS_ERR(ret) ? nullptr : static_cast<const char *>(ret)) ||
	    (req_type == XS_TRANSACTION_START && msg->type == XS_ERROR))
		transaction_end();
	return ret;
}
EXPORT_SYMBOL_GPL(xenbus_dev_request_and_reply);

/*
 * Only a transaction's own end moves the count down: a reply of type
 * XS_TRANSACTION_END to another request (or to an end of no transaction)
 * would take it below the transactions open, and a suspend would wait for a
 * zero that never comes. A commit refused as a conflict ("EAGAIN") or a
 * transaction the store does not know ("ENOENT") is over as well: counted
 * open, it would hold off every suspend until its file is closed.
 */
extern "C" bool xs_transaction_ended(enum xsd_sockmsg_type req_type, const struct xsd_sockmsg *reply,
				     const char *body)
{
	if (req_type != XS_TRANSACTION_END || reply->tx_id == 0)
		return false;
	if (reply->type == XS_TRANSACTION_END)
		return true;
	return reply->type == XS_ERROR && body && (strcmp(body, "EAGAIN") == 0 || strcmp(body, "ENOENT") == 0);
}

extern "C" void xs_suspend(void)
{
	mutex_lock(&xs_state.transaction_mutex);
	wait_event(xs_state.transaction_wq, atomic_read(&xs_state.transaction_count) == 0);
	down_write(&xs_state.watch_mutex);
	mutex_lock(&xs_state.request_mutex);
	mutex_lock(&xs_state.response_mutex);
}

extern "C" void xs_resume(void)
{
	(void)xb_init_comms();
	mutex_unlock(&xs_state.response_mutex);
	mutex_unlock(&xs_state.request_mutex);
	mutex_unlock(&xs_state.transaction_mutex);

	/* No watch can come or go while watch_mutex is held for writing. */
	struct xenbus_watch *watch;
	list_for_each_entry(watch, &watches, list) {
		char token[sizeof(watch) * 2 + 1];
		snprintf(token, sizeof(token), "%lX", (unsigned long)watch);
		(void)xs_watch(watch->node, token);
	}
	up_write(&xs_state.watch_mutex);
}

extern "C" void xs_suspend_cancel(void)
{
	mutex_unlock(&xs_state.response_mutex);
	mutex_unlock(&xs_state.request_mutex);
	up_write(&xs_state.watch_mutex);
	mutex_unlock(&xs_state.transaction_mutex);
}

/* Reads and throws away a refused payload, so the next header is a header. */
static int drain(unsigned int len)
{
	char buf[64];
	while (len) {
		unsigned int n = len < sizeof(buf) ? len : (unsigned int)sizeof(buf);
		int err = xb_read(buf, n);
		if (err)
			return err;
		len -= n;
	}
	return 0;
}

static int queue_reply(struct xs_stored_msg *msg)
{
	SpinLock g(xs_state.reply_lock);
	/* A reply nobody asked for would be taken as the next request's answer. */
	if (!xs_state.reply_expected)
		return -EINVAL;
	list_add_tail(&msg->list, &xs_state.reply_list);
	wake_up(&xs_state.reply_waitq);
	return 0;
}

static int process_msg_locked(void)
{
	struct xs_stored_msg *msg =
		static_cast<struct xs_stored_msg *>(kmalloc(sizeof(*msg), GFP_NOIO | __GFP_HIGH));
	if (!msg)
		return -ENOMEM;

	int err = xb_read(&msg->hdr, sizeof(msg->hdr));
	if (err) {
		kfree(msg);
		return err;
	}

	if (msg->hdr.len > XENSTORE_PAYLOAD_MAX) {
		unsigned int len = msg->hdr.len;
		err = drain(len);
		if (err == 0 && msg->hdr.type != XS_WATCH_EVENT) {
			/* The request waiting for this reply fails instead of hanging. */
			msg->hdr.type = XS_ERROR;
			msg->hdr.len = sizeof("EINVAL") - 1;
			msg->u.body = kstrdup("EINVAL", GFP_NOIO | __GFP_HIGH);
			if (msg->u.body && queue_reply(msg) == 0)
				return -EINVAL;
			kfree(msg->u.body);
		}
		kfree(msg);
		return err ? err : -EINVAL;
	}

	char *body = static_cast<char *>(kmalloc(msg->hdr.len + 1, GFP_NOIO | __GFP_HIGH));
	if (!body) {
		kfree(msg);
		return -ENOMEM;
	}
	err = xb_read(body, msg->hdr.len);
	if (err) {
		kfree(body);
		kfree(msg);
		return err;
	}
	body[msg->hdr.len] = '\0';

	if (msg->hdr.type == XS_WATCH_EVENT) {
		unsigned int n;
		const char **vec = const_cast<const char **>(split(body, msg->hdr.len, &n));
		if (IS_ERR(vec)) {
			kfree(msg);
			return -ENOMEM;
		}
		msg->u.watch.vec = vec;
		msg->u.watch.vec_size = n;

		SpinLock g(watches_lock);
		msg->u.watch.handle = n > XS_WATCH_TOKEN ? find_watch_locked(vec[XS_WATCH_TOKEN]) : nullptr;
		if (msg->u.watch.handle) {
			SpinLock e(watch_events_lock);
			list_add_tail(&msg->list, &watch_events);
			wake_up(&watch_events_waitq);
		} else {
			kfree(vec);
			kfree(msg);
		}
		return 0;
	}

	msg->u.body = body;
	if (queue_reply(msg) != 0) {
		pr_warn_ratelimited("unexpected reply [%d] dropped\n", (int)msg->hdr.type);
		kfree(body);
		kfree(msg);
	}
	return 0;
}

extern "C" int xs_process_msg(void)
{
	mutex_lock(&xs_state.response_mutex);
	/* A suspend or resume in between may have taken the data away. */
	if (!xb_data_to_read()) {
		mutex_unlock(&xs_state.response_mutex);
		return 0;
	}
	int err = process_msg_locked();
	mutex_unlock(&xs_state.response_mutex);
	return err;
}

extern "C" bool xenwatch_run_one(void)
{
	MutexGuard m(xenwatch_mutex);
	struct xs_stored_msg *msg = nullptr;
	{
		SpinLock g(watch_events_lock);
		if (!list_empty(&watch_events)) {
			msg = list_first_entry(&watch_events, struct xs_stored_msg, list);
			list_del(&msg->list);
			running_watch = msg->u.watch.handle;
		}
	}
	if (!msg)
		return false;
	msg->u.watch.handle->callback(msg->u.watch.handle, msg->u.watch.vec, msg->u.watch.vec_size);
	{
		SpinLock g(watch_events_lock);
		running_watch = nullptr;
	}
	kfree(msg->u.watch.vec);
	kfree(msg);
	return true;
}

static bool watch_events_queued(void)
{
	SpinLock g(watch_events_lock);
	return !list_empty(&watch_events);
}

static int xenwatch_thread(void *)
{
	for (;;) {
		(void)wait_event_interruptible(watch_events_waitq,
					       watch_events_queued() || kthread_should_stop());
		if (kthread_should_stop())
			break;
		(void)xenwatch_run_one();
	}
	return 0;
}

static int xenbus_thread(void *)
{
	for (;;) {
		(void)wait_event_interruptible(xb_waitq, xb_data_to_read() || kthread_should_stop());
		if (kthread_should_stop())
			break;
		int err = xs_process_msg();
		if (err)
			pr_warn("error %d while reading message\n", err);
	}
	return 0;
}

/*
 * Xen before 4 has a store that drops the connection on requests it does not
 * know: the major version is in the version leaf after Xen's CPUID base
 * (leaf 1 stands in for it when no Xen leaves were found).
 */
static bool xen_strict_xenbus_quirk(void)
{
	u32 eax = xen_cpuid_base() + 1, ebx, ecx = 0, edx;
	pv_cpu_ops.cpuid(&eax, &ebx, &ecx, &edx);
	return (eax >> 16) < 4;
}

/*
 * An HVM guest started again in the same domain (kexec, a crash kernel)
 * finds the watches of the kernel before it still set in the store: their
 * events would come under tokens nobody here owns. A store that says it can
 * is asked to forget them.
 */
extern "C" void xs_reset_watches(void)
{
	if (!xen_hvm_domain() || xen_initial_domain())
		return;
	if (xen_strict_xenbus_quirk())
		return;

	int supported = 0;
	int err = xenbus_scanf(XBT_NIL, "control", "platform-feature-xs_reset_watches", "%d",
			       &supported);
	if (err != 1 || !supported)
		return;

	err = xs_error(xs_single(XBT_NIL, XS_RESET_WATCHES, "", nullptr));
	if (err && err != -EEXIST)
		pr_warn("xs_reset_watches failed: %d\n", err);
}

extern "C" int xs_init(void)
{
	xs_init_state();

	int err = xb_init_comms();
	if (err)
		return err;

	struct task_struct *task = kthread_run(xenwatch_thread, nullptr, "xenwatch");
	if (IS_ERR(task))
		return (int)PTR_ERR(task);
	xenwatch_pid = task_pid_nr(task);

	task = kthread_run(xenbus_thread, nullptr, "xenbus");
	if (IS_ERR(task))
		return (int)PTR_ERR(task);

	xs_reset_watches();
	return 0;
}
