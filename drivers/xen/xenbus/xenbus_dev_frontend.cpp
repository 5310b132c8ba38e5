/*
 * /dev/xen/xenbus: user programs speak the store's wire protocol. A program
 * writes whole request messages (in as many writes as it likes) and reads
 * replies and watch events as one byte stream. Each open file keeps its own
 * transactions and watches, which end when the file is closed.
 *
 * What a program writes is outside input: a message longer than the buffer,
 * a watch request without its two strings, or a transaction id the file did
 * not start is refused before anything reaches the store.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/miscdevice.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus_dev_frontend: " fmt

// The limit covers header and payload together, so one request can carry at most 4096 - 16 = 4080
// payload bytes.
constexpr unsigned int XENBUS_MSGBUF_SIZE = 4096;

// Remembers one transaction started through an open file, so that later requests can be matched to
// it and release can abort it.
struct xenbus_transaction_holder {
	struct list_head list;
	struct xenbus_transaction handle;
};

// One piece of the outgoing byte stream. Bytes cons to len - 1 of msg are still unread, and the
// piece is freed when cons reaches len.
struct read_buffer {
	struct list_head list;
	unsigned int cons;
	unsigned int len;
	char msg[];
};

struct xenbus_file_priv;

// Ties a store watch to the open file that asked for it. It owns its copies of the path and the
// token, and watch_fired gets back to it from the embedded watch with container_of.
struct watch_adapter {
	struct list_head list;
	struct xenbus_watch watch;
	struct xenbus_file_priv *dev_data;
	char *token;
};

// State of one open file, under two locks. msgbuffer_mutex covers the request being assembled and
// the transaction and watch lists, and stays held until the request is answered. reply_mutex
// covers read_buffers and is taken inside it, so a reader or a watch event need not wait for a
// request in progress.
struct xenbus_file_priv {
	struct mutex msgbuffer_mutex;
	struct list_head transactions;
	struct list_head watches;
	unsigned int len;
	// The header overlays the first 16 bytes of the buffer, so msg can be read once len has
	// reached 16.
	union {
		struct xsd_sockmsg msg;
		char buffer[XENBUS_MSGBUF_SIZE];
	} u;
	struct mutex reply_mutex;
	struct list_head read_buffers;
	wait_queue_head_t read_waitq;
};

static_assert(sizeof(struct xsd_sockmsg) == 16);

/* Puts one piece on a private list; the caller appends the list whole or drops it. */
static int queue_reply(struct list_head *queue, const void *data, unsigned int len)
{
	// An empty piece must not be queued: a read that found nothing else would return 0, which a
	// program takes for end of file.
	if (len == 0)
		return 0;
	if (len > XENSTORE_PAYLOAD_MAX)
		return -EINVAL;
	struct read_buffer *rb =
		static_cast<struct read_buffer *>(kmalloc(sizeof(*rb) + len, GFP_KERNEL));
	if (!rb)
		return -ENOMEM;
	rb->cons = 0;
	rb->len = len;
	memcpy(rb->msg, data, len);
	list_add_tail(&rb->list, queue);
	return 0;
}

static void queue_cleanup(struct list_head *list)
{
	while (!list_empty(list)) {
		struct read_buffer *rb = list_first_entry(list, struct read_buffer, list);
		list_del(&rb->list);
		kfree(rb);
	}
}

/* Appends the pieces for the reader and wakes it; the caller holds reply_mutex. */
static void queue_flush(struct xenbus_file_priv *u, struct list_head *queue, int err)
{
	// Splicing under one hold of reply_mutex keeps a header and its payload adjacent in the
	// stream. list_splice_tail does not reinitialise the source list, so the caller must not use
	// it again.
	if (!err) {
		list_splice_tail(queue, &u->read_buffers);
		wake_up(&u->read_waitq);
	} else {
		queue_cleanup(queue);
	}
}

static ssize_t xenbus_file_read(struct file *filp, char __user *ubuf, size_t len, loff_t *ppos)
{
	struct xenbus_file_priv *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	if (len == 0)
		return 0;

	mutex_lock(&u->reply_mutex);
	// The lock is dropped before sleeping because whoever queues a reply needs it. Another reader
	// may empty the list between the wakeup and the relock, so the test is repeated under the
	// lock.
	while (list_empty(&u->read_buffers)) {
		mutex_unlock(&u->reply_mutex);
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		int ret = wait_event_interruptible(u->read_waitq, !list_empty(&u->read_buffers));
		if (ret)
			return ret;
		mutex_lock(&u->reply_mutex);
	}

	size_t done = 0;
	// Message boundaries are ignored here. With a 16-byte header and a 3-byte payload queued, a
	// read of 10 takes 10 header bytes, and a following read of 10 takes the other 6 and then the
	// 3.
	while (done < len && !list_empty(&u->read_buffers)) {
		struct read_buffer *rb = list_first_entry(&u->read_buffers, struct read_buffer, list);
		unsigned int sz = rb->len - rb->cons;
		if (sz > len - done)
			sz = (unsigned int)(len - done);
		// copy_to_user returns the number of bytes it could not copy. cons moves only past those
		// delivered, so after a fault the next read resumes at the first undelivered byte.
		unsigned long left = copy_to_user(ubuf + done, rb->msg + rb->cons, sz);
		done += sz - left;
		rb->cons += sz - (unsigned int)left;
		if (left) {
			mutex_unlock(&u->reply_mutex);
			return done ? (ssize_t)done : -EFAULT;
		}
		if (rb->cons == rb->len) {
			list_del(&rb->list);
			kfree(rb);
		}
	}
	mutex_unlock(&u->reply_mutex);
	return (ssize_t)done;
}

static void free_watch_adapter(struct watch_adapter *watch)
{
	kfree(const_cast<char *>(watch->watch.node));
	kfree(watch->token);
	kfree(watch);
}

static struct watch_adapter *alloc_watch_adapter(const char *path, const char *token)
{
	struct watch_adapter *watch =
		static_cast<struct watch_adapter *>(kzalloc(sizeof(*watch), GFP_KERNEL));
	if (!watch)
		return nullptr;
	watch->watch.node = kstrdup(path, GFP_KERNEL);
	watch->token = kstrdup(token, GFP_KERNEL);
	// Zeroed allocation leaves a failed string null, which kfree accepts, so one cleanup serves
	// either failure.
	if (!watch->watch.node || !watch->token) {
		free_watch_adapter(watch);
		return nullptr;
	}
	return watch;
}

/* Runs in the "xenwatch" thread: the event goes to the program with the program's token. */
static void watch_fired(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	struct watch_adapter *adap = container_of(watch, struct watch_adapter, watch);
	const char *path = vec[XS_WATCH_PATH];
	const char *token = adap->token;
	unsigned int path_len = (unsigned int)strlen(path) + 1;
	unsigned int tok_len = (unsigned int)strlen(token) + 1;
	unsigned int body_len = 0;
	// Entries after the path and token are sent as one block from vec[2] to the last terminator,
	// which relies on those strings lying back to back in memory.
	if (len > 2) {
		const char *last = vec[len - 1];
		body_len = (unsigned int)(last + strlen(last) + 1 - vec[2]);
	}

	struct xsd_sockmsg hdr = {};
	hdr.type = XS_WATCH_EVENT;
	// Terminators count towards the length: path "a/b" and token "t" give 4 + 2 = 6, so the reader
	// receives 16 + 6 = 22 bytes.
	hdr.len = path_len + tok_len + body_len;

	LIST_HEAD(staging);
	mutex_lock(&adap->dev_data->reply_mutex);
	int ret = queue_reply(&staging, &hdr, sizeof(hdr));
	if (!ret)
		ret = queue_reply(&staging, path, path_len);
	if (!ret)
		ret = queue_reply(&staging, token, tok_len);
	if (!ret && body_len)
		ret = queue_reply(&staging, vec[2], body_len);
	queue_flush(adap->dev_data, &staging, ret);
	mutex_unlock(&adap->dev_data->reply_mutex);
}

// Builds an answer locally for requests whose payload is not forwarded by this file's transaction
// path. The reply with its terminator must fit the 16-byte body; "OK" takes 3, making a 19-byte
// piece.
static int xenbus_command_reply(struct xenbus_file_priv *u, unsigned int msg_type, const char *reply)
{
	struct {
		struct xsd_sockmsg hdr;
		char body[16];
	} msg = {};
	msg.hdr.type = msg_type;
	msg.hdr.len = (uint32_t)strlen(reply) + 1;
	memcpy(msg.body, reply, msg.hdr.len);

	LIST_HEAD(staging);
	mutex_lock(&u->reply_mutex);
	int rc = queue_reply(&staging, &msg, (unsigned int)sizeof(msg.hdr) + msg.hdr.len);
	queue_flush(u, &staging, rc);
	mutex_unlock(&u->reply_mutex);
	return rc;
}

static struct xenbus_transaction_holder *find_transaction(struct xenbus_file_priv *u, u32 id)
{
	struct xenbus_transaction_holder *trans;
	list_for_each_entry(trans, &u->transactions, list)
		if (trans->handle.id == id)
			return trans;
	return nullptr;
}

// Forwards a request and queues the store's answer. The answer's header replaces the request's in
// u->u.msg, which is why the request type is passed separately.
static int xenbus_write_transaction(unsigned int msg_type, struct xenbus_file_priv *u)
{
	struct xenbus_transaction_holder *trans = nullptr;

	if (msg_type == XS_TRANSACTION_START) {
		// The holder is allocated before the store is asked, so running out of memory cannot leave
		// a started transaction that release knows nothing about.
		trans = static_cast<struct xenbus_transaction_holder *>(kzalloc(sizeof(*trans), GFP_KERNEL));
		if (!trans)
			return -ENOMEM;
	} else if (u->u.msg.tx_id != 0) {
		if (!find_transaction(u, u->u.msg.tx_id))
			return -ESRCH;
	}

	void *reply = xenbus_dev_request_and_reply(&u->u.msg);
	if (IS_ERR(reply)) {
		// trans is null for every request except a start, and kfree ignores null.
		kfree(trans);
		return (int)PTR_ERR(reply);
	}

	if (msg_type == XS_TRANSACTION_START) {
		// A refused start leaves nothing to track, but the error reply is still queued below for
		// the program to read.
		if (u->u.msg.type == XS_ERROR) {
			kfree(trans);
		} else {
			// The id arrives as text: a reply of "42" is stored as 42, the value later requests
			// must carry in tx_id.
			trans->handle.id = (u32)simple_strtoul(static_cast<char *>(reply), nullptr, 0);
			list_add(&trans->list, &u->transactions);
		}
	} else if (xs_transaction_ended((enum xsd_sockmsg_type)msg_type, &u->u.msg,
					static_cast<const char *>(reply))) {
		/* As the store layer counts it: any other reply leaves it to be aborted on release. */
		struct xenbus_transaction_holder *t = find_transaction(u, u->u.msg.tx_id);
		if (t) {
			list_del(&t->list);
			kfree(t);
		}
	}

	LIST_HEAD(staging);
	mutex_lock(&u->reply_mutex);
	int rc = queue_reply(&staging, &u->u.msg, sizeof(u->u.msg));
	if (!rc)
		rc = queue_reply(&staging, reply, u->u.msg.len);
	queue_flush(u, &staging, rc);
	mutex_unlock(&u->reply_mutex);
	kfree(reply);
	return rc;
}

static int xenbus_write_watch(unsigned int msg_type, struct xenbus_file_priv *u)
{
	/* Both strings must end inside the payload the header announced. */
	char *path = u->u.buffer + sizeof(u->u.msg);
	unsigned int plen = u->u.msg.len;
	// Both searches are bounded by plen. For "a" and "b" plen is 4, the token starts at offset 2
	// and 2 bytes remain to search. An empty payload, or one ending at the path's terminator,
	// finds no second string and is refused.
	char *path_end = static_cast<char *>(memchr(path, '\0', plen));
	if (!path_end)
		return -EILSEQ;
	char *token = path_end + 1;
	if (!memchr(token, '\0', plen - (unsigned int)(token - path)))
		return -EILSEQ;

	if (msg_type == XS_WATCH) {
		struct watch_adapter *watch = alloc_watch_adapter(path, token);
		if (!watch)
			return -ENOMEM;
		// The callback and dev_data are set before registration, since an event may arrive as soon
		// as the watch is registered and watch_fired follows dev_data.
		watch->watch.callback = watch_fired;
		watch->dev_data = u;
		int err = register_xenbus_watch(&watch->watch);
		if (err) {
			free_watch_adapter(watch);
			return err;
		}
		list_add(&watch->list, &u->watches);
	} else {
		struct watch_adapter *watch, *tmp;
		list_for_each_entry_safe(watch, tmp, &u->watches, list) {
			// Path and token must both match, and at most one watch is removed, the newest first
			// because list_add inserts at the head. Without a match the program still gets its
			// "OK".
			if (!strcmp(watch->token, token) && !strcmp(watch->watch.node, path)) {
				unregister_xenbus_watch(&watch->watch);
				list_del(&watch->list);
				free_watch_adapter(watch);
				break;
			}
		}
	}

	return xenbus_command_reply(u, msg_type, "OK");
}

// Collects bytes until a whole message is present, then handles it within the same call. A write
// that leaves the message incomplete returns its full length; the write that completes it returns
// any error from handling it.
static ssize_t xenbus_file_write(struct file *filp, const char __user *ubuf, size_t len,
				     loff_t *ppos)
{
	struct xenbus_file_priv *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	if (len == 0)
		return 0;

	mutex_lock(&u->msgbuffer_mutex);
	ssize_t rc = (ssize_t)len;
	// u->len never exceeds the buffer size, so the subtraction cannot wrap. Dropping the partial
	// message makes the next write start at a new header.
	if (len > sizeof(u->u.buffer) - u->len) {
		u->len = 0;
		rc = -EINVAL;
		goto out;
	}
	// On a fault u->len is unchanged, so the bytes of earlier writes are kept and this part can be
	// written again.
	if (copy_from_user(u->u.buffer + u->len, ubuf, len) != 0) {
		rc = -EFAULT;
		goto out;
	}
	u->len += (unsigned int)len;
	if (u->len < sizeof(u->u.msg))
		goto out;
	// A payload over 4080 bytes could never be completed in the buffer, so it is refused as soon
	// as the header is in. This bound is also what keeps the string searches in xenbus_write_watch
	// inside the buffer.
	if (u->u.msg.len > sizeof(u->u.buffer) - sizeof(u->u.msg)) {
		u->len = 0;
		rc = -E2BIG;
		goto out;
	}
	if (u->len < sizeof(u->u.msg) + u->u.msg.len)
		goto out;

	{
		unsigned int msg_type = u->u.msg.type;
		int ret;
		if (msg_type == XS_WATCH || msg_type == XS_UNWATCH)
			ret = xenbus_write_watch(msg_type, u);
		else
			ret = xenbus_write_transaction(msg_type, u);
		if (ret != 0)
			rc = ret;
	}
	u->len = 0;
out:
	mutex_unlock(&u->msgbuffer_mutex);
	return rc;
}

static int xenbus_file_open(struct inode *inode, struct file *filp)
{
	// Without an event channel there is no store to talk to.
	if (xen_store_evtchn == 0)
		return -ENOENT;
	(void)nonseekable_open(inode, filp);

	struct xenbus_file_priv *u =
		static_cast<struct xenbus_file_priv *>(kzalloc(sizeof(*u), GFP_KERNEL));
	if (!u)
		return -ENOMEM;
	INIT_LIST_HEAD(&u->transactions);
	INIT_LIST_HEAD(&u->watches);
	INIT_LIST_HEAD(&u->read_buffers);
	init_waitqueue_head(&u->read_waitq);
	mutex_init(&u->reply_mutex);
	mutex_init(&u->msgbuffer_mutex);
	filp->private_data = u;
	return 0;
}

static int xenbus_file_release(struct inode *inode, struct file *filp)
{
	struct xenbus_file_priv *u = static_cast<struct xenbus_file_priv *>(filp->private_data);

	struct xenbus_transaction_holder *trans, *tmp;
	// The second argument asks for an abort, so changes the program never committed are discarded.
	list_for_each_entry_safe(trans, tmp, &u->transactions, list) {
		(void)xenbus_transaction_end(trans->handle, 1);
		list_del(&trans->list);
		kfree(trans);
	}

	struct watch_adapter *watch, *tmp_watch;
	list_for_each_entry_safe(watch, tmp_watch, &u->watches, list) {
		// Unregistering comes before freeing because watch_fired uses both the adapter and the
		// file state behind it.
		unregister_xenbus_watch(&watch->watch);
		list_del(&watch->list);
		free_watch_adapter(watch);
	}

	// Queued replies go only after the watches are gone, as a watch event could append more.
	queue_cleanup(&u->read_buffers);
	kfree(u);
	filp->private_data = nullptr;
	return 0;
}

static unsigned int xenbus_file_poll(struct file *file, poll_table *wait)
{
	struct xenbus_file_priv *u = static_cast<struct xenbus_file_priv *>(file->private_data);
	// This is the queue that queue_flush wakes. Only readability is reported; a write sleeps as
	// needed while its request is answered.
	poll_wait(file, &u->read_waitq, wait);
	if (!list_empty(&u->read_buffers))
		return POLLIN | POLLRDNORM;
	return 0;
}

extern "C" const struct file_operations xen_xenbus_fops = {
	.read = xenbus_file_read,
	.write = xenbus_file_write,
	.poll = xenbus_file_poll,
	.open = xenbus_file_open,
	.release = xenbus_file_release,
};

static struct miscdevice xenbus_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "xen/xenbus",
	.fops = &xen_xenbus_fops,
};

static int __init xenbus_init(void)
{
	// Any Xen domain gets this device, unlike the backend device, which is limited to the initial
	// domain.
	if (!xen_domain())
		return -ENODEV;
	int err = misc_register(&xenbus_dev);
	if (err)
		pr_err("Could not register xenbus frontend device\n");
	return err;
}
device_initcall(xenbus_init);
