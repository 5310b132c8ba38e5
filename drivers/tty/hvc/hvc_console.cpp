/*
 * The hypervisor console front end: channels of a hypervisor back end as
 * tty lines "hvc" (major 229) and as the kernel console "hvc".
 *
 * Output written to a line is staged in the channel's buffer and pushed to
 * the back end at once and again from every poll round until it is gone.
 * Input is polled by the "khvcd" thread, whose interval backs off from
 * 10 ms towards 2 s while a channel stays busy without input, drops to 10 ms
 * when input arrives and to 0 after a partial write; a back end with an
 * interrupt polls from it instead (hvc_irq.cpp).
 *
 * A channel can hold a console slot (0-15) before its tty device exists
 * (hvc_instantiate); the kernel console prints straight to the slot's back
 * end without any lock.
 */
#include <varno/hvc_console.h>
#include <varno/sysrq.h>
#include <varno/atomic.h>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_flip.h>
#include <varno/init.h>
#include "hvc_internal.h"

/* The escape that makes the next console byte a SysRq key (Ctrl-O). */
static constexpr char HVC_SYSRQ_ESCAPE = '\x0f';

/* Console slots: -1 (as a vterm number) marks a free slot. */
static constexpr uint32_t HVC_SLOT_FREE = static_cast<uint32_t>(-1);
static constinit uint32_t vtermnos[MAX_NR_HVC_CONSOLES] = {
	HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE,
	HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE,
	HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE,
	HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE, HVC_SLOT_FREE,
};
static constinit const struct hv_ops *cons_ops[MAX_NR_HVC_CONSOLES];

/* The highest index handed out so far; every index up to it is taken. */
static constinit int last_hvc = -1;

static constinit LIST_HEAD(hvc_structs);
static constinit DEFINE_SPINLOCK(hvc_structs_lock);

static constinit struct tty_driver *hvc_driver;
static constinit struct task_struct *hvc_task;
/* Set by whoever wants a poll round now; the thread clears it before each round. */
static constinit int hvc_kicked;
/* The poll interval in ms; written by pollers and the thread under hvc_structs_lock. */
static constinit uint32_t timeout = HVC_MIN_TIMEOUT;
static constinit int sysrq_pressed;
/* -1 until the first hvc_alloc starts the driver and the thread. */
static constinit atomic_t hvc_needs_init = ATOMIC_INIT(-1);

static struct tty_driver *hvc_console_device(struct console *c, int *index);
static int hvc_console_setup(struct console *co, char *options);

static constinit struct console hvc_console = {
	.name = "hvc",
	.write = hvc_console_print,
	.read = nullptr,
	.device = hvc_console_device,
	.unblank = nullptr,
	.setup = hvc_console_setup,
	.match = nullptr,
	.flags = CONSOLE_REPLAY,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

static bool hvc_slot_in_use(int index)
{
	return index >= 0 && index < MAX_NR_HVC_CONSOLES && vtermnos[index] != HVC_SLOT_FREE &&
	       cons_ops[index] != nullptr;
}

/*
 * Console output: newlines become CR LF, staged N_OUTBUF bytes at a time.
 * A busy back end (-EAGAIN) is retried until it takes the bytes; any other
 * failure drops what is staged, so a dead channel cannot stop the log.
 */
void hvc_console_print(struct console *co, const char *b, unsigned count)
{
	char c[N_OUTBUF];
	unsigned i = 0, n = 0;
	bool donecr = false;
	const int index = co->index;

	if (!hvc_slot_in_use(index))
		return;
	const struct hv_ops *ops = cons_ops[index];
	const uint32_t vtermno = vtermnos[index];

	while (count > 0 || i > 0) {
		if (count > 0 && i < sizeof(c)) {
			if (b[n] == '\n' && !donecr) {
				c[i++] = '\r';
				donecr = true;
			} else {
				c[i++] = b[n++];
				donecr = false;
				--count;
			}
		} else {
			int r = ops->put_chars(vtermno, c, static_cast<int>(i));
			if (r > 0) {
				i -= static_cast<unsigned>(r);
				if (i > 0)
					memmove(c, c + r, i);
			} else if (r != -EAGAIN) {
				i = 0;
			}
		}
	}
}

static struct tty_driver *hvc_console_device(struct console *c, int *index)
{
	if (!hvc_slot_in_use(c->index))
		return nullptr;
	*index = c->index;
	return hvc_driver;
}

static int hvc_console_setup(struct console *co, char *)
{
	if (!hvc_slot_in_use(co->index))
		return -ENODEV;
	return 0;
}

/* Registers the console once the slot it was told to use exists. */
static void hvc_check_console(int index)
{
	if (hvc_console.flags & CONSOLE_ENABLED)
		return;
	if (index == hvc_console.index)
		register_console(&hvc_console);
}

int hvc_console_init(void)
{
	register_console(&hvc_console);
	return 0;
}
console_initcall(hvc_console_init);

/* Takes a reference on the channel of a tty line, if one exists. */
static struct hvc_struct *hvc_get_by_index(int index)
{
	struct hvc_struct *hp;
	SpinLockIrqSave structs(hvc_structs_lock);

	list_for_each_entry(hp, &hvc_structs, next) {
		SpinLock guard(hp->lock);
		if (hp->index == index) {
			bool got = atomic_inc_not_zero(&hp->port.kref.refcount);
			guard.unlock();
			return got ? hp : nullptr;
		}
	}
	return nullptr;
}

static void hvc_put(struct hvc_struct *hp)
{
	tty_port_put(&hp->port);
}

int hvc_instantiate(uint32_t vtermno, int index, const struct hv_ops *ops)
{
	if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
		return -1;
	if (vtermnos[index] != HVC_SLOT_FREE)
		return -1;

	/* A channel already made for this index keeps it. */
	struct hvc_struct *hp = hvc_get_by_index(index);
	if (hp) {
		hvc_put(hp);
		return -1;
	}

	vtermnos[index] = vtermno;
	cons_ops[index] = ops;

	/* Every index up to this one is now reserved. */
	if (last_hvc < index)
		last_hvc = index;

	hvc_check_console(index);
	return 0;
}

void hvc_kick(void)
{
	WRITE_ONCE(hvc_kicked, 1);
	/* Before the first channel there is no thread to wake. */
	if (hvc_task)
		wake_up_process(hvc_task);
}

static void hvc_unthrottle(struct tty_struct *)
{
	hvc_kick();
}

static int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_get_by_index(tty->index);
	if (!hp)
		return -ENODEV;

	tty->driver_data = hp;
	int rc = tty_port_install(&hp->port, driver, tty);
	if (rc)
		hvc_put(hp);
	return rc;
}

static int hvc_open(struct tty_struct *tty, struct file *)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
	int rc = 0;
	unsigned long flags;

	spin_lock_irqsave(&hp->port.lock, flags);
	/* Only the first open sets the channel up. */
	if (hp->port.count++ > 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		hvc_kick();
		return 0;
	}
	spin_unlock_irqrestore(&hp->port.lock, flags);

	tty_port_tty_set(&hp->port, tty);

	if (hp->ops->notifier_add)
		rc = hp->ops->notifier_add(hp, hp->data);

	if (rc) {
		/* The line stays closed: no opens counted. */
		spin_lock_irqsave(&hp->port.lock, flags);
		hp->port.count = 0;
		spin_unlock_irqrestore(&hp->port.lock, flags);
		tty_port_tty_set(&hp->port, nullptr);
		tty->driver_data = nullptr;
		tty_port_put(&hp->port);
		pr_err("hvc_open: request_irq failed with rc %d.\n", rc);
	} else if ((tty->termios.c_cflag & CBAUD) && hp->ops->dtr_rts) {
		hp->ops->dtr_rts(hp, 1);
	}

	/* Output may have been staged before this open. */
	hvc_kick();
	return rc;
}

static void hvc_close(struct tty_struct *tty, struct file *filp)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return;
	if (!hp)
		return;

	spin_lock_irqsave(&hp->port.lock, flags);
	if (--hp->port.count == 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		tty_port_tty_set(&hp->port, nullptr);

		if ((tty->termios.c_cflag & HUPCL) && hp->ops->dtr_rts)
			hp->ops->dtr_rts(hp, 0);
		if (hp->ops->notifier_del)
			hp->ops->notifier_del(hp, hp->data);

		cancel_work_sync(&hp->tty_resize);

		/* The poll rounds push what is left; wait for them. */
		tty_wait_until_sent(tty, HVC_CLOSE_WAIT);
	} else {
		if (hp->port.count < 0)
			pr_err("hvc_close %X: oops, count is %d\n", hp->vtermno, hp->port.count);
		spin_unlock_irqrestore(&hp->port.lock, flags);
	}
}

static void hvc_cleanup(struct tty_struct *tty)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);

	if (hp)
		tty_port_put(&hp->port);
}

static void hvc_hangup(struct tty_struct *tty)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
	unsigned long flags;

	if (!hp)
		return;

	cancel_work_sync(&hp->tty_resize);

	SpinLockIrqSave guard(hp->port.lock);
	/* A close may have run just before the hangup work did. */
	if (hp->port.count <= 0)
		return;
	hp->port.count = 0;
	guard.unlock();
	tty_port_tty_set(&hp->port, nullptr);

	spin_lock_irqsave(&hp->lock, flags);
	hp->n_outbuf = 0;
	spin_unlock_irqrestore(&hp->lock, flags);

	if (hp->ops->notifier_hangup)
		hp->ops->notifier_hangup(hp, hp->data);
}

/*
 * Pushes pending output to the back end; the caller holds hp->lock.
 * Returns the bytes written: 0 when the back end is busy. An error other
 * than busy means no session is connected: the output is dropped.
 */
static int hvc_push(struct hvc_struct *hp)
{
	lockdep_assert_held(&hp->lock);
	int n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);
	if (n <= 0) {
		if (n == 0 || n == -EAGAIN) {
			hp->do_wakeup = 1;
			return 0;
		}
		hp->n_outbuf = 0;
	} else {
		hp->n_outbuf -= n;
	}
	if (hp->n_outbuf > 0)
		memmove(hp->outbuf, hp->outbuf + n, static_cast<size_t>(hp->n_outbuf));
	else
		hp->do_wakeup = 1;
	return n;
}

static int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
	int written = 0;
	unsigned long flags;

	if (!hp)
		return -EPIPE;
	/* A hangup or the last close has run: nothing owns the channel's output. */
	if (hp->port.count <= 0)
		return -EIO;

	spin_lock_irqsave(&hp->lock, flags);
	if (hp->n_outbuf > 0)
		hvc_push(hp);
	while (count > 0) {
		int rsize = hp->outbuf_size - hp->n_outbuf;
		if (rsize <= 0)
			break;
		if (rsize > count)
			rsize = count;
		memcpy(hp->outbuf + hp->n_outbuf, buf, static_cast<size_t>(rsize));
		count -= rsize;
		buf += rsize;
		hp->n_outbuf += rsize;
		written += rsize;
		hvc_push(hp);
	}
	const bool pending = hp->n_outbuf > 0;
	spin_unlock_irqrestore(&hp->lock, flags);

	if (pending)
		hvc_kick();
	return written;
}

/* The resize work: applies the window size a back end recorded. */
static void hvc_set_winsz(struct work_struct *work)
{
	struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
	struct tty_struct *tty = tty_port_tty_get(&hp->port);
	struct winsize ws;
	unsigned long flags;

	if (!tty)
		return;

	spin_lock_irqsave(&hp->lock, flags);
	ws = hp->ws;
	spin_unlock_irqrestore(&hp->lock, flags);

	tty_do_resize(tty, &ws);
	tty_kref_put(tty);
}

void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
	hp->ws = ws;
	schedule_work(&hp->tty_resize);
}

static int hvc_write_room(struct tty_struct *tty)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);

	if (!hp)
		return 0;
	return hp->outbuf_size - hp->n_outbuf;
}

static int hvc_chars_in_buffer(struct tty_struct *tty)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);

	if (!hp)
		return 0;
	return hp->n_outbuf;
}

static int hvc_tiocmget(struct tty_struct *tty)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);

	if (!hp || !hp->ops->tiocmget)
		return -EINVAL;
	return hp->ops->tiocmget(hp);
}

static int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);

	if (!hp || !hp->ops->tiocmset)
		return -EINVAL;
	return hp->ops->tiocmset(hp, set, clear);
}

/* The key that follows the console escape goes to the system-request key. */
static void hvc_sysrq_key(char c)
{
	handle_sysrq(c);
}

int hvc_poll(struct hvc_struct *hp)
{
	struct tty_struct *tty;
	int i, n, count, poll_mask = 0;
	int read_total = 0;
	int written_total = 0;
	alignas(long) char buf[N_INBUF];
	unsigned long flags;

	spin_lock_irqsave(&hp->lock, flags);

	/* Push pending writes. */
	if (hp->n_outbuf > 0)
		written_total = hvc_push(hp);

	/* Still some left: back off less while the back end makes progress. */
	if (hp->n_outbuf > 0) {
		poll_mask |= HVC_POLL_WRITE;
		timeout = written_total ? 0 : HVC_MIN_TIMEOUT;
	}

	tty = tty_port_tty_get(&hp->port);
	if (!tty)
		goto bail;

	/* A throttled line takes no input now; unthrottle kicks the thread. */
	if (test_bit(TTY_THROTTLED, &tty->flags))
		goto out;

	/* Without an interrupt, input is found only by polling. */
	if (!hp->irq_requested)
		poll_mask |= HVC_POLL_READ;

	for (;;) {
		/* Read data if any. */
		count = tty_buffer_request_room(&hp->port, N_INBUF);

		/* The flip buffers are full: come back later. */
		if (count == 0) {
			poll_mask |= HVC_POLL_READ;
			break;
		}

		n = hp->ops->get_chars(hp->vtermno, buf, count);
		if (n <= 0) {
			/* Hang up the tty when the host disconnects. */
			if (n == -EPIPE) {
				spin_unlock_irqrestore(&hp->lock, flags);
				tty_hangup(tty);
				spin_lock_irqsave(&hp->lock, flags);
			} else if (n == -EAGAIN) {
				/* The back end needs more room than was offered. */
				poll_mask |= HVC_POLL_READ;
			}
			break;
		}
		for (i = 0; i < n; ++i) {
			if (hp->index == hvc_console.index) {
				/* Ctrl-O arms the SysRq key; a second one is data. */
				if (buf[i] == HVC_SYSRQ_ESCAPE) {
					sysrq_pressed = !sysrq_pressed;
					if (sysrq_pressed)
						continue;
				} else if (sysrq_pressed) {
					hvc_sysrq_key(buf[i]);
					sysrq_pressed = 0;
					continue;
				}
			}
			tty_insert_flip_char(&hp->port, static_cast<unsigned char>(buf[i]), TTY_NORMAL);
		}
		read_total += n;
	}
out:
	/* Wake writers once output has drained or the back end was busy. */
	if (hp->do_wakeup) {
		hp->do_wakeup = 0;
		tty_wakeup(tty);
	}
bail:
	spin_unlock_irqrestore(&hp->lock, flags);

	if (read_total) {
		/* Activity: poll again soon. */
		timeout = HVC_MIN_TIMEOUT;
		tty_flip_buffer_push(&hp->port);
	}
	if (tty)
		tty_kref_put(tty);

	return poll_mask;
}

int hvc_poll_round(uint32_t *interval)
{
	struct hvc_struct *hp;
	int poll_mask = 0;

	SpinLockIrqSave guard(hvc_structs_lock);
	list_for_each_entry(hp, &hvc_structs, next)
		poll_mask |= hvc_poll(hp);
	/* A busy round that was not cut short by a kick lengthens the interval. */
	if (poll_mask && !READ_ONCE(hvc_kicked))
		timeout = hvc_back_off(timeout);
	*interval = timeout;
	return poll_mask;
}

uint32_t hvc_back_off(uint32_t interval)
{
	if (interval < HVC_MAX_TIMEOUT)
		interval += (interval >> 6) + 1;
	return interval;
}

/*
 * The polling thread: one round over every channel, then sleep until
 * kicked, or for the current interval while some channel is busy. A kick
 * during a round makes another round at once.
 */
static int khvcd(void *)
{
	set_freezable();
	do {
		uint32_t interval;

		WRITE_ONCE(hvc_kicked, 0);
		try_to_freeze();
		smp_wmb();

		int poll_mask = hvc_poll_round(&interval);
		if (READ_ONCE(hvc_kicked))
			continue;

		set_current_state(TASK_INTERRUPTIBLE);
		if (!READ_ONCE(hvc_kicked)) {
			if (poll_mask == 0)
				schedule();
			else
				schedule_timeout(static_cast<long>(msecs_to_jiffies(interval)) + 1);
		}
		__set_current_state(TASK_RUNNING);
	} while (!kthread_should_stop());

	return 0;
}

static const struct tty_operations hvc_ops = {
	.lookup = nullptr,
	.install = hvc_install,
	.remove = nullptr,
	.open = hvc_open,
	.close = hvc_close,
	.shutdown = nullptr,
	.cleanup = hvc_cleanup,
	.write = hvc_write,
	.put_char = nullptr,
	.flush_chars = nullptr,
	.write_room = hvc_write_room,
	.chars_in_buffer = hvc_chars_in_buffer,
	.ioctl = nullptr,
	.compat_ioctl = nullptr,
	.set_termios = nullptr,
	.throttle = nullptr,
	.unthrottle = hvc_unthrottle,
	.stop = nullptr,
	.start = nullptr,
	.hangup = hvc_hangup,
	.break_ctl = nullptr,
	.flush_buffer = nullptr,
	.set_ldisc = nullptr,
	.wait_until_sent = nullptr,
	.send_xchar = nullptr,
	.tiocmget = hvc_tiocmget,
	.tiocmset = hvc_tiocmset,
	.resize = nullptr,
	.set_termiox = nullptr,
	.get_icount = nullptr,
	.proc_fops = nullptr,
};

/* Runs once, at the first hvc_alloc: the tty driver and the polling thread. */
static int hvc_init(void)
{
	struct tty_driver *drv;
	int err;

	drv = tty_alloc_driver(HVC_ALLOC_TTY_ADAPTERS,
			       TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
	if (IS_ERR_OR_NULL(drv))
		return drv ? PTR_ERR(drv) : -ENOMEM;

	drv->driver_name = "hvc";
	drv->name = "hvc";
	drv->major = HVC_MAJOR;
	drv->minor_start = HVC_MINOR;
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &hvc_ops);

	/* Running before the driver is registered: nothing can race the first kick. */
	hvc_task = kthread_run(khvcd, nullptr, "khvcd");
	if (IS_ERR(hvc_task)) {
		pr_err("Couldn't create kthread for console.\n");
		err = static_cast<int>(PTR_ERR(hvc_task));
		hvc_task = nullptr;
		goto put_tty;
	}

	err = tty_register_driver(drv);
	if (err) {
		pr_err("Couldn't register hvc console driver\n");
		goto stop_thread;
	}

	/* Everything above is visible before anyone sees the driver. */
	smp_mb();
	hvc_driver = drv;
	return 0;

stop_thread:
	kthread_stop(hvc_task);
	hvc_task = nullptr;
put_tty:
	tty_driver_kref_put(drv);
	return err;
}

static void hvc_port_destruct(struct tty_port *port)
{
	struct hvc_struct *hp = container_of(port, struct hvc_struct, port);
	unsigned long flags;

	spin_lock_irqsave(&hvc_structs_lock, flags);
	spin_lock(&hp->lock);
	list_del(&hp->next);
	spin_unlock(&hp->lock);
	spin_unlock_irqrestore(&hvc_structs_lock, flags);

	kfree(hp);
}

static const struct tty_port_operations hvc_port_ops = {
	.carrier_raised = nullptr,
	.dtr_rts = nullptr,
	.shutdown = nullptr,
	.activate = nullptr,
	.destruct = hvc_port_destruct,
};

struct hvc_struct *hvc_alloc(uint32_t vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
	struct hvc_struct *hp;
	int i;

	/* The first channel brings the driver and the thread up. */
	if (atomic_inc_not_zero(&hvc_needs_init)) {
		int err = hvc_init();
		if (err)
			return static_cast<struct hvc_struct *>(ERR_PTR(err));
	}

	if (outbuf_size < 0)
		return static_cast<struct hvc_struct *>(ERR_PTR(-EINVAL));
	hp = static_cast<struct hvc_struct *>(
		kzalloc(ALIGN(sizeof(*hp), sizeof(long)) + static_cast<size_t>(outbuf_size), GFP_KERNEL));
	if (!hp)
		return static_cast<struct hvc_struct *>(ERR_PTR(-ENOMEM));

	hp->vtermno = vtermno;
	hp->data = data;
	hp->ops = ops;
	hp->outbuf_size = outbuf_size;
	hp->outbuf = reinterpret_cast<char *>(hp) + ALIGN(sizeof(*hp), sizeof(long));

	tty_port_init(&hp->port);
	hp->port.ops = &hvc_port_ops;

	INIT_WORK(&hp->tty_resize, hvc_set_winsz);
	spin_lock_init(&hp->lock);

	{
		SpinLockIrqSave structs(hvc_structs_lock);

		/*
		 * A slot reserved by hvc_instantiate for this channel gives its
		 * index; otherwise take the next after every index handed out.
		 */
		for (i = 0; i < MAX_NR_HVC_CONSOLES; i++)
			if (vtermnos[i] == hp->vtermno && cons_ops[i] == ops)
				break;
		if (i >= MAX_NR_HVC_CONSOLES)
			i = ++last_hvc;

		hp->index = i;
		if (i < MAX_NR_HVC_CONSOLES) {
			cons_ops[i] = ops;
			vtermnos[i] = vtermno;
		}

		list_add_tail(&hp->next, &hvc_structs);
	}

	/* The console may be waiting for this slot. */
	hvc_check_console(i);

	return hp;
}

int hvc_remove(struct hvc_struct *hp)
{
	unsigned long flags;
	struct tty_struct *tty = tty_port_tty_get(&hp->port);

	console_lock();
	spin_lock_irqsave(&hp->lock, flags);
	if (hp->index < MAX_NR_HVC_CONSOLES) {
		vtermnos[hp->index] = HVC_SLOT_FREE;
		cons_ops[hp->index] = nullptr;
	}
	spin_unlock_irqrestore(&hp->lock, flags);
	console_unlock();

	/* The last port reference (an open line's) frees the channel. */
	tty_port_put(&hp->port);

	/* The line ends with the channel: hvc_hangup unbinds it. */
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	return 0;
}
