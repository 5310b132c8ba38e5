/*
 * Flip buffers: each port's chain of received characters.
 *
 * Drivers (the producer, serialised per port by the driver) append to the
 * tail buffer from any context and publish with tty_flip_buffer_push; the
 * port's work item flush_to_ldisc (the consumer, under buf->lock) hands
 * committed runs to the line discipline in order. The two sides meet only
 * through a buffer's commit and next fields, written with release and read
 * with acquire ordering. What the discipline refuses stays in the chain; the
 * chain may hold at most mem_limit bytes of buffers (checked before each new
 * allocation).
 */
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/llist.h>
#include <varno/mutex.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

void tty_buffer_reset(struct tty_buffer *p, int size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

/*
 * A new buffer of at least size characters. A minimum-size buffer comes
 * from the parked ones when it can (without the limit check); otherwise the
 * limit is checked against what is already allocated.
 */
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;

	size = (size + TTY_BUFFER_PAGE - 1) & ~size_t(TTY_BUFFER_PAGE - 1);
	if (size < size_t(TTY_BUFFER_PAGE))
		size = TTY_BUFFER_PAGE;

	if (size == size_t(TTY_BUFFER_PAGE)) {
		struct llist_node *free = llist_del_first(&buf->free);
		if (free) {
			p = llist_entry(free, struct tty_buffer, free);
			goto found;
		}
	}

	if (atomic_read(&buf->mem_used) > buf->mem_limit)
		return nullptr;
	p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * size,
						     GFP_ATOMIC | __GFP_NOWARN));
	if (!p)
		return nullptr;

found:
	tty_buffer_reset(p, int(size));
	atomic_add(int(size), &buf->mem_used);
	return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > TTY_BUFFER_PAGE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

int receive_buf(struct tty_ldisc *ld, struct tty_buffer *head, int count)
{
	unsigned char *p = char_buf_ptr(head, head->read);
	const char *f = nullptr;

	if (~head->flags & TTYB_NORMAL)
		f = flag_buf_ptr(head, head->read);
	return tty_ldisc_receive_buf(ld, p, f, count);
}

/* The work item: feed committed input to the discipline of the port's tty. */
void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return;
	struct tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return;

	mutex_lock(&buf->lock);
	for (;;) {
		/* An exclusive user is waiting: let it in. */
		if (atomic_read(&buf->priority))
			break;

		struct tty_buffer *head = buf->head;
		/* next first: once it is set, the commit of head is final. */
		struct tty_buffer *next = AtomicRef(head->next).load(MemoryOrder::Acquire);
		int count = AtomicRef(head->commit).load(MemoryOrder::Acquire) - head->read;
		if (!count) {
			if (!next)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}

		count = receive_buf(disc, head, count);
		if (!count)
			break;
		head->read += count;
	}
	mutex_unlock(&buf->lock);
	tty_ldisc_deref(disc);
}

} // namespace

/*
 * Room for size more characters, of the all-normal kind when flags has
 * TTYB_NORMAL. Returns the room got: size, the partial room left in the
 * tail when no new buffer can be had, or 0 when the tail is of the wrong
 * kind and no new buffer can be had.
 */
extern "C" int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail;
	int left;
	bool change = false;

	if (b->flags & TTYB_NORMAL) {
		left = 2 * b->size - b->used;
		change = !(flags & TTYB_NORMAL);
	} else {
		left = b->size - b->used;
	}

	if (!change && size_t(left) >= size)
		return int(size);

	struct tty_buffer *n = tty_buffer_alloc(port, size);
	if (n) {
		n->flags = flags;
		buf->tail = n;
		/* The old tail is complete before the consumer can see its successor. */
		AtomicRef(b->commit).store(b->used, MemoryOrder::Release);
		AtomicRef(b->next).store(n, MemoryOrder::Release);
		return int(size);
	}
	return change ? 0 : left;
}

extern "C" int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, 0);
}
EXPORT_SYMBOL(tty_buffer_request_room);

extern "C" int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars,
						  char flag, size_t size)
{
	size_t copied = 0;
	int kind = flag == TTY_NORMAL ? TTYB_NORMAL : 0;

	while (copied < size) {
		size_t goal = size - copied;
		if (goal > size_t(TTY_BUFFER_MAX_CHUNK))
			goal = TTY_BUFFER_MAX_CHUNK;
		int space = __tty_buffer_request_room(port, goal, kind);
		if (space == 0)
			break;
		struct tty_buffer *tb = port->buf.tail;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), flag, space);
		tb->used += space;
		copied += space;
		chars += space;
	}
	return int(copied);
}
EXPORT_SYMBOL(tty_insert_flip_string_fixed_flag);

extern "C" int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
					     const char *flags, size_t size)
{
	size_t copied = 0;

	while (copied < size) {
		size_t goal = size - copied;
		if (goal > size_t(TTY_BUFFER_MAX_CHUNK))
			goal = TTY_BUFFER_MAX_CHUNK;
		int space = tty_buffer_request_room(port, goal);
		if (space == 0)
			break;
		struct tty_buffer *tb = port->buf.tail;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		memcpy(flag_buf_ptr(tb, tb->used), flags, space);
		tb->used += space;
		copied += space;
		chars += space;
		flags += space;
	}
	return int(copied);
}
EXPORT_SYMBOL(tty_insert_flip_string_flags);

extern "C" int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	int kind = flag == TTY_NORMAL ? TTYB_NORMAL : 0;

	if (!__tty_buffer_request_room(port, 1, kind))
		return 0;
	struct tty_buffer *tb = port->buf.tail;
	if (~tb->flags & TTYB_NORMAL)
		*flag_buf_ptr(tb, tb->used) = flag;
	*char_buf_ptr(tb, tb->used++) = ch;
	return 1;
}
EXPORT_SYMBOL(__tty_insert_flip_char);

/* Reserves room for up to size normal characters the caller writes at *chars. */
extern "C" int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
	if (space) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}
EXPORT_SYMBOL(tty_prepare_flip_string);

/* Publishes what was inserted and queues the work that feeds the discipline. */
extern "C" void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_buffer *tail = port->buf.tail;
	AtomicRef(tail->commit).store(tail->used, MemoryOrder::Release);
	queue_work(system_unbound_wq, &port->buf.work);
}
EXPORT_SYMBOL(tty_flip_buffer_push);

extern "C" void tty_schedule_flip(struct tty_port *port)
{
	tty_flip_buffer_push(port);
}
EXPORT_SYMBOL(tty_schedule_flip);

extern "C" int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space > 0 ? space : 0;
}
EXPORT_SYMBOL(tty_buffer_space_avail);

extern "C" int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < TTY_BUFFER_MIN_LIMIT)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}
EXPORT_SYMBOL(tty_buffer_set_limit);

/*
 * Hands count characters to a discipline; returns how many it took. A
 * discipline without receive_buf2 takes at most receive_room.
 */
extern "C" int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);

	if (count > int(ld->tty->receive_room))
		count = int(ld->tty->receive_room);
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}
EXPORT_SYMBOL(tty_ldisc_receive_buf);

/* Stops the consumer at its next step and holds it off. */
extern "C" void tty_buffer_lock_exclusive(struct tty_port *port)
{
	atomic_inc(&port->buf.priority);
	mutex_lock(&port->buf.lock);
}
EXPORT_SYMBOL(tty_buffer_lock_exclusive);

extern "C" void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *head = buf->head;

	/*
	 * The consumer may have stopped for us with input left, either in the
	 * head or in buffers behind a fully read head: restart it for both.
	 */
	bool restart = AtomicRef(head->commit).load(MemoryOrder::Acquire) != head->read ||
		       AtomicRef(head->next).load(MemoryOrder::Acquire) != nullptr;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}
EXPORT_SYMBOL(tty_buffer_unlock_exclusive);

/*
 * Discards all committed input of the tty's port and, when given, what the
 * discipline holds. Characters inserted but not yet pushed survive.
 */
extern "C" void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	MutexGuard guard(buf->lock);
	while ((next = AtomicRef(buf->head->next).load(MemoryOrder::Acquire)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = AtomicRef(buf->head->commit).load(MemoryOrder::Acquire);
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
}

extern "C" void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTY_BUFFER_DEFAULT_LIMIT;
}

/* Port destruction, after the work has been cancelled: free every buffer. */
extern "C" void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *node = llist_del_all(&buf->free);
	while (node) {
		struct llist_node *next = node->next;
		kfree(llist_entry(node, struct tty_buffer, free));
		node = next;
	}

	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	atomic_set(&buf->mem_used, 0);
}

extern "C" bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_unbound_wq, &port->buf.work);
}

extern "C" bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

extern "C" void tty_buffer_flush_work(struct tty_port *port)
{
	flush_work(&port->buf.work);
}

/* Lock-class annotations only serve lock validation, which this build does not do. */
extern "C" void tty_buffer_set_lock_subclass(struct tty_port *port)
{
}
