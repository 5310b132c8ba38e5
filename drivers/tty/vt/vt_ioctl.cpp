/*
 * The requests of the virtual-terminal tty driver and console switching
 * under process control.
 *
 * A program that owns a console in process mode is asked by a signal to
 * let go of the display (relsig) and told by another when it gets it back
 * (acqsig); the switch waits for its answer (VT_RELDISP) for as long as it
 * takes. A program that died is noticed only when its signal cannot be
 * delivered: its console then goes back to automatic mode.
 *
 * Console numbers are 0-based inside and 1-based in every request and
 * event record. Switching state lives in the consoles and changes under
 * the console lock; the event waiters sit on a list of their own.
 */
#include <varno/capability.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/i8253.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/pid.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/selection.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/kd.h>
#include <uapi/varno/vt.h>
#include <asm/tls.h>

#include "vt_internal.h"

extern "C" {
/* Set by VT_LOCKSWITCH: every switch request is dropped until VT_UNLOCKSWITCH. */
bool vt_dont_switch;
}

namespace {

/* Power management asked not to switch consoles around suspend. */
int disable_vt_switch;

/* The display ports a program may ask for (KDADDIO, KDENABIO). */
constexpr unsigned long GPFIRST = 0x3b4;
// This bound is inclusive, which is why GPNUM adds 1: 0x3df - 0x3b4 is 43, and the range holds 44
// ports.
constexpr unsigned long GPLAST = 0x3df;
constexpr unsigned long GPNUM = GPLAST - GPFIRST + 1;


/* A task waiting for console events; it lives on the waiter's stack. */
struct vt_event_wait {
	// Linked on vt_events from __vt_event_queue to __vt_event_dequeue. The record must be unlinked
	// before the waiter's function returns, because its stack frame goes with it.
	struct list_head list;
	// On entry, event.event is the mask of events wanted. vt_event_post overwrites it with the one
	// event that occurred and fills in the console numbers.
	struct vt_event event;
	// Set to 1 by vt_event_post after the record is filled in. It is the only sign that an event
	// came, as opposed to a signal ending the sleep.
	int done;
};

LIST_HEAD(vt_events);
// Guards the list and the records linked on it. The console lock is not needed to queue, fill in
// or unlink a waiter.
DEFINE_SPINLOCK(vt_event_lock);
DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

// Clears done before linking, because a post may fill in the record as soon as the lock is
// dropped. The caller sets event.event beforehand.
void __vt_event_queue(struct vt_event_wait *vw)
{
	INIT_LIST_HEAD(&vw->list);
	vw->done = 0;
	SpinLockIrqSave guard(vt_event_lock);
	list_add(&vw->list, &vt_events);
}

void __vt_event_wait(struct vt_event_wait *vw)
{
	/* An interruption leaves done at 0; the caller reports it. */
	(void)wait_event_interruptible(vt_event_waitqueue, READ_ONCE(vw->done));
}

// Taking the lock also waits out a post that is still writing to this record. After the return
// nobody else refers to it, and its fields can be read without the lock.
void __vt_event_dequeue(struct vt_event_wait *vw)
{
	SpinLockIrqSave guard(vt_event_lock);
	list_del(&vw->list);
}

// Queues the caller's mask, sleeps until a matching event is posted, and copies the filled-in
// record back over the one passed in. The console lock is not taken, so a waiter does not hold up
// the switch it is waiting for.
int vt_event_wait_ioctl(struct vt_event __user *event)
{
	struct vt_event_wait vw;
	if (copy_from_user(&vw.event, event, sizeof(struct vt_event)))
		return -EFAULT;
	if (vw.event.event & ~VT_MAX_EVENT)
		return -EINVAL;
	__vt_event_queue(&vw);
	__vt_event_wait(&vw);
	__vt_event_dequeue(&vw);
	// The decision rests on done and not on how the sleep ended, so an event that arrives together
	// with a signal is still delivered.
	if (!vw.done)
		return -EINTR;
	if (copy_to_user(event, &vw.event, sizeof(struct vt_event)))
		return -EFAULT;
	return 0;
}

/* Under the console lock: a tty has the console open. */
bool vt_in_use(unsigned int i)
{
	const struct vc_data *vc = vc_cons[i].d;
	return vc && vc->port.tty && vc->port.tty->count > 0;
}

// An open tty, being on the display or holding the selection each keep a console from being
// deallocated. Callers hold the console lock from this test through vc_deallocate, so the answer
// cannot go stale in between.
bool vt_busy(unsigned int i)
{
	if (vt_in_use(i))
		return true;
	if (static_cast<int>(i) == fg_console)
		return true;
	/* With no selection made, the selection's console is none: no free slot holds it. */
	return vc_cons[i].d && vc_is_sel(vc_cons[i].d);
}

// Takes a 0-based number. Console 0 yields -EBUSY when busy and otherwise 0, although it is kept.
// The port reference is dropped after the console lock is released, so the final teardown does not
// run under it.
int vt_disallocate(unsigned int vc_num)
{
	struct vc_data *vc = nullptr;
	int ret = 0;

	console_lock();
	if (vt_busy(vc_num))
		ret = -EBUSY;
	else if (vc_num)	/* console 0 stays */
		vc = vc_deallocate(vc_num);
	console_unlock();

	/* The port's last reference frees the console with it. */
	if (vc)
		tty_port_put(&vc->port);
	return ret;
}

void vt_disallocate_all(void)
{
	// Consoles are detached in one pass under the lock and collected here; their references are
	// dropped in a second pass without it. Busy consoles are skipped without an error, and slot 0
	// stays null because both loops start at 1.
	struct vc_data *vc[MAX_NR_CONSOLES] = {};

	console_lock();
	for (unsigned int i = 1; i < MAX_NR_CONSOLES; i++)
		if (!vt_busy(i))
			vc[i] = vc_deallocate(i);
	console_unlock();

	for (unsigned int i = 1; i < MAX_NR_CONSOLES; i++)
		if (vc[i])
			tty_port_put(&vc[i]->port);
}

// Makes the calling process the owner of the console, whichever mode is given, VT_AUTO included.
// The console lock must be held, because change_console reads the mode and signals vt_pid. The
// console keeps a reference on the new pid and gives up the one on the old.
void set_process_mode(struct vc_data *vc, const struct vt_mode &mode)
{
	vc->vt_mode = mode;
	vc->vt_mode.frsig = 0;
	put_pid(vc->vt_pid);
	vc->vt_pid = get_pid(task_pid(current));
}

// Works on the foreground console, not on the one the request was made through. Reading needs no
// permission; setting does. The op belongs to the caller and serves only as working space,
// translated from the shorter user record.
int do_fontx_ioctl(unsigned int cmd, struct consolefontdesc __user *user_cfd, int perm,
		   struct console_font_op *op)
{
	struct consolefontdesc cfdarg;
	if (copy_from_user(&cfdarg, user_cfd, sizeof(cfdarg)))
		return -EFAULT;

	op->flags = KD_FONT_FLAG_OLD;
	op->width = 8;
	op->height = cfdarg.charheight;
	op->charcount = cfdarg.charcount;
	op->data = reinterpret_cast<unsigned char __user *>(cfdarg.chardata);
	if (cmd == PIO_FONTX) {
		if (!perm)
			return -EPERM;
		op->op = KD_FONT_OP_SET;
		return con_font_op(vc_cons[fg_console].d, op);
	}
	op->op = KD_FONT_OP_GET;
	int i = con_font_op(vc_cons[fg_console].d, op);
	if (i)
		return i;
	// Only the size and the count go back in the record; chardata keeps the caller's pointer,
	// which con_font_op was given as the place for the glyphs.
	cfdarg.charheight = static_cast<unsigned short>(op->height);
	cfdarg.charcount = static_cast<unsigned short>(op->charcount);
	if (copy_to_user(user_cfd, &cfdarg, sizeof(cfdarg)))
		return -EFAULT;
	return 0;
}

// Unlike do_fontx_ioctl this acts on the console given, and the whole op is copied back, so the
// caller sees whatever con_font_op changed in it.
int do_kdfontop_ioctl(struct console_font_op __user *up, int perm, struct console_font_op *op,
		      struct vc_data *vc)
{
	if (copy_from_user(op, up, sizeof(*op)))
		return -EFAULT;
	if (!perm && op->op != KD_FONT_OP_GET)
		return -EPERM;
	int i = con_font_op(vc, op);
	if (i)
		return i;
	if (copy_to_user(up, op, sizeof(*op)))
		return -EFAULT;
	return 0;
}

int do_unimap_ioctl(unsigned int cmd, unsigned short entry_ct, struct unipair __user *entries,
		    unsigned short __user *user_ct, int perm, struct vc_data *vc)
{
	// The entire array is checked once, before either direction uses it. entry_ct is an unsigned
	// short, so the product cannot overflow. A null array skips the check.
	if (entries && !access_ok(VERIFY_WRITE, entries, entry_ct * sizeof(struct unipair)))
		return -EFAULT;
	if (cmd == PIO_UNIMAP) {
		if (!perm)
			return -EPERM;
		return con_set_unimap(vc, entry_ct, entries);
	}
	// Without permission a caller may read the map only while its console is on the display.
	if (!perm && fg_console != vc->vc_num)
		return -EPERM;
	return con_get_unimap(vc, entry_ct, user_ct, entries);
}

/* The records of the font and map requests as 32-bit programs lay them out. */
struct compat_console_font_op {
	u32 op, flags, width, height, charcount;
	u32 data;
};
// Five 32-bit fields and a 32-bit pointer make 24 bytes. With a 64-bit pointer the record would be
// padded to 32, so the native structure cannot be copied from a 32-bit caller.
static_assert(sizeof(compat_console_font_op) == 24);

struct compat_consolefontdesc {
	unsigned short charcount;
	unsigned short charheight;
	u32 chardata;
};
static_assert(sizeof(compat_consolefontdesc) == 8);

struct compat_unimapdesc {
	unsigned short entry_ct;
	u32 entries;
};
// Two bytes of count, two of padding and a 32-bit pointer.
static_assert(sizeof(compat_unimapdesc) == 8);

// Widens through an unsigned type, so the upper half becomes zero: 0xfffff000 turns into
// 0x00000000fffff000 and is not sign-extended.
template <typename T>
T __user *compat_uptr(u32 v)
{
	return reinterpret_cast<T __user *>(static_cast<unsigned long>(v));
}

// True when the tty is the caller's controlling terminal or the caller may configure ttys.
// vt_ioctl and vt_compat_ioctl work it out once and hand it down as perm; requests that need a
// stricter rule call capable() themselves.
int tty_perm(struct tty_struct *tty)
{
	return current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
}

} // namespace

extern "C" {

// Takes 0-based consoles and records them 1-based: a switch from 0 to 2 is reported as oldev 1,
// newev 3. A waiter stays listed until it unlinks itself, so a second event of the same kind
// posted before it runs replaces the first, and it sees the latest.
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_console)
{
	bool wake = false;
	{
		SpinLockIrqSave guard(vt_event_lock);
		struct vt_event_wait *ve;
		list_for_each_entry(ve, &vt_events, list) {
			if (!(ve->event.event & event))
				continue;
			ve->event.event = event;
			ve->event.oldev = old + 1;
			ve->event.newev = new_console + 1;
			ve->done = 1;
			wake = true;
		}
	}
	if (wake)
		wake_up_interruptible(&vt_event_waitqueue);
}

// Sleeps until console n, counted from 1, is on the display. Returns 0 or, after a signal, -EINTR.
// The console lock must not be held by the caller, since the awaited switch runs under it.
int vt_waitactive(int n)
{
	struct vt_event_wait vw;
	do {
		vw.event.event = VT_EVENT_SWITCH;
		__vt_event_queue(&vw);
		// The record is queued before this test. In the opposite order, a switch completing
		// between the test and the queueing would go unseen and the task could sleep on with its
		// console already active.
		if (n == fg_console + 1) {
			__vt_event_dequeue(&vw);
			break;
		}
		// Any switch ends this sleep. Waiting for console 3, a switch to 2 returns with newev 2,
		// and the loop queues a fresh record and tests again.
		__vt_event_wait(&vw);
		__vt_event_dequeue(&vw);
		if (!vw.done)
			return -EINTR;
	} while (vw.event.newev != static_cast<unsigned int>(n));
	return 0;
}

// Puts a console back to text and automatic mode, with no owner and no pending switch. The pid
// reference is released here. The display is not blanked or unblanked; callers that need that do
// it themselves. Runs under the console lock.
void reset_vc(struct vc_data *vc)
{
	vc->vc_mode = KD_TEXT;
	vt_reset_unicode(vc->vc_num);
	vc->vt_mode.mode = VT_AUTO;
	vc->vt_mode.waitv = 0;
	vc->vt_mode.relsig = 0;
	vc->vt_mode.acqsig = 0;
	vc->vt_mode.frsig = 0;
	put_pid(vc->vt_pid);
	vc->vt_pid = nullptr;
	vc->vt_newvt = -1;
	if (!in_interrupt())
		reset_palette(vc);
}

void vc_SAK(struct work_struct *work)
{
	struct vc *vc_con = container_of(work, struct vc, SAK_work);

	console_lock();
	// The work item is embedded in the table slot, not in the console, so it can run after the
	// console was deallocated. The pointer is therefore read here, under the lock, and may be
	// null.
	struct vc_data *vc = vc_con->d;
	if (vc) {
		struct tty_struct *tty = vc->port.tty;
		if (tty)
			__do_SAK(tty);
		reset_vc(vc);
	}
	console_unlock();
}

/* Shows the mode change of a switch: blank for graphics, unblank for text. */
static void switch_display_mode(struct vc_data *vc, unsigned char old_vc_mode)
{
	if (old_vc_mode == vc->vc_mode)
		return;
	if (vc->vc_mode == KD_TEXT)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
}

// Carries out a switch that has been decided on, either at once from change_console or later from
// vt_reldisp_ioctl when the owner agrees. The console lock must be held.
void complete_change_console(struct vc_data *vc)
{
	last_console = fg_console;
	// The old number and mode are taken first, while fg_console still names the console being
	// left.
	unsigned char old_vc_mode = vc_cons[fg_console].d->vc_mode;
	redraw_screen(vc, 1);
	switch_display_mode(vc, old_vc_mode);

	/* The new console's owner learns it has the display; a vanished owner loses the console. */
	if (vc->vt_mode.mode == VT_PROCESS && kill_pid(vc->vt_pid, vc->vt_mode.acqsig, 1) != 0) {
		reset_vc(vc);
		switch_display_mode(vc, old_vc_mode);
	}
	// Posted at the end, so tasks in vt_waitactive wake when the switch has been made.
	vt_event_post(VT_EVENT_SWITCH, last_console, vc->vc_num);
}

// An automatic console in text mode switches at once. One in process mode only gets its signal,
// and the rest happens in vt_reldisp_ioctl. If the signal cannot be delivered, reset_vc returns
// the console to text mode, so the graphics test below lets the switch through. A null, current or
// locked target is dropped silently.
void change_console(struct vc_data *new_vc)
{
	if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch)
		return;

	struct vc_data *vc = vc_cons[fg_console].d;
	if (vc->vt_mode.mode == VT_PROCESS) {
		/* Ask the owner; the switch goes on when it answers with VT_RELDISP. */
		vc->vt_newvt = new_vc->vc_num;
		// The target is recorded before the signal goes out, so the owner's answer finds a pending
		// switch. A further request before that answer replaces the target and signals again.
		if (kill_pid(vc->vt_pid, vc->vt_mode.relsig, 1) == 0)
			return;
		/* The owner is gone: the console is ours again. */
		reset_vc(vc);
	}
	/* A program that took the display in graphics mode, in automatic mode, keeps it. */
	if (vc->vc_mode == KD_GRAPHICS)
		return;
	complete_change_console(new_vc);
}

// Returns the 0-based console that was active before, so the caller can go back to it, or a
// negative error. When switching is disabled it returns 0 without doing anything.
int vt_move_to_console(unsigned int vt, int alloc)
{
	console_lock();
	if (disable_vt_switch) {
		console_unlock();
		return 0;
	}
	int prev = fg_console;
	if (alloc && vc_allocate(vt)) {
		console_unlock();
		return -ENOSPC;
	}
	if (set_console(static_cast<int>(vt))) {
		console_unlock();
		return -EIO;
	}
	// The lock has to go before the wait: the switch needs it, and holding it here would block the
	// very event awaited.
	console_unlock();
	if (vt_waitactive(static_cast<int>(vt) + 1)) {
		pr_debug("Suspend: Can't switch VCs.");
		return -EINTR;
	}
	return prev;
}

void pm_set_vt_switch(int do_switch)
{
	console_lock();
	disable_vt_switch = !do_switch;
	console_unlock();
}

} // extern "C"

namespace {

/* KIOCSOUND, KDMKTONE: the speaker. */
int vt_sound_ioctl(unsigned int cmd, unsigned long arg, int perm)
{
	if (!perm)
		return -EPERM;
	// The argument is a timer divisor, while kd_mksound takes a frequency. With the usual
	// PIT_TICK_RATE of 1193182, a divisor of 1193 gives 1000 Hz. Zero is passed on undivided.
	if (cmd == KIOCSOUND) {
		/* A tone of PIT_TICK_RATE / arg hertz until told otherwise. */
		if (arg)
			arg = PIT_TICK_RATE / arg;
		kd_mksound(static_cast<unsigned int>(arg), 0);
		return 0;
	}
	// KDMKTONE packs the length in milliseconds into the upper 16 bits and the divisor into the
	// lower 16: 0x00fa04a9 is 250 ms with divisor 1193. A zero length also forces the count to
	// zero, because a tone with zero ticks would otherwise have no end.
	unsigned int ticks = static_cast<unsigned int>(msecs_to_jiffies(static_cast<unsigned int>((arg >> 16) & 0xffff)));
	unsigned int count = ticks ? static_cast<unsigned int>(arg & 0xffff) : 0;
	if (count)
		count = static_cast<unsigned int>(PIT_TICK_RATE / count);
	kd_mksound(count, ticks);
	return 0;
}

/* KDSETMODE: text or graphics. */
int vt_setmode_ioctl(struct vc_data *vc, unsigned long arg, int perm)
{
	if (!perm)
		return -EPERM;
	switch (arg) {
	case KD_GRAPHICS:
		break;
	// The two older text modes are folded into KD_TEXT, so vc_mode holds a single value for text
	// and the comparisons elsewhere stay simple.
	case KD_TEXT0:
	case KD_TEXT1:
		arg = KD_TEXT;
		break;
	case KD_TEXT:
		break;
	default:
		return -EINVAL;
	}
	console_lock();
	// The display is touched only on a real change and only for the foreground console. For a
	// background console the new mode is just stored, and complete_change_console acts on it when
	// that console is switched to.
	if (vc->vc_mode != static_cast<unsigned char>(arg)) {
		vc->vc_mode = static_cast<unsigned char>(arg);
		if (static_cast<int>(vc->vc_num) == fg_console) {
			if (arg == KD_TEXT)
				do_unblank_screen(1);
			else
				do_blank_screen(1);
		}
	}
	console_unlock();
	return 0;
}

/* The keyboard's modes, tables, lights, signal and repeat rate. */
int vt_keyboard_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg, int perm)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	void __user *up = reinterpret_cast<void __user *>(arg);
	const int console = static_cast<int>(vc->vc_num);
	int ret;

	switch (cmd) {
	case KDSKBMODE:
		if (!perm)
			return -EPERM;
		ret = vt_do_kdskbmode(console, static_cast<unsigned int>(arg));
		// Input queued under the old mode would be misread under the new one, so it is discarded
		// once the change has succeeded.
		if (ret == 0)
			tty_ldisc_flush(tty);
		return ret;

	case KDGKBMODE:
		return put_user(vt_do_kdgkbmode(console), static_cast<int __user *>(up));

	case KDSKBMETA:
		return vt_do_kdskbmeta(console, static_cast<unsigned int>(arg));

	case KDGKBMETA:
		return put_user(vt_do_kdgkbmeta(console), static_cast<int __user *>(up));

	case KDGETKEYCODE:
	case KDSETKEYCODE:
		// Keycode requests are judged by the capability alone; owning the terminal is not enough
		// here.
		return vt_do_kbkeycode_ioctl(static_cast<int>(cmd), static_cast<struct kbkeycode __user *>(up),
					     capable(CAP_SYS_TTY_CONFIG));

	case KDGKBENT:
	case KDSKBENT:
		return vt_do_kdsk_ioctl(static_cast<int>(cmd), static_cast<struct kbentry __user *>(up), perm, console);

	case KDGKBSENT:
	case KDSKBSENT:
		return vt_do_kdgkb_ioctl(static_cast<int>(cmd), static_cast<struct kbsentry __user *>(up), perm);

	case KDGKBDIACR:
	case KDGKBDIACRUC:
	case KDSKBDIACR:
	case KDSKBDIACRUC:
		return vt_do_diacrit(cmd, up, perm);

	case KDGKBLED:
	case KDSKBLED:
	case KDGETLED:
	case KDSETLED:
		return vt_do_kdskled(console, static_cast<int>(cmd), arg, perm);

	case KDSIGACCEPT:
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		// Signal 0 passes valid_signal, so the lower bound is tested separately.
		if (arg < 1 || !valid_signal(arg) || arg == SIGKILL)
			return -EINVAL;
		{
			// One process at a time is registered; a new caller replaces the previous one. The pid
			// and the signal change together under the lock, and the pid reference is held until
			// the next replacement.
			SpinLockIrq guard(vt_spawn_con.lock);
			put_pid(vt_spawn_con.pid);
			vt_spawn_con.pid = get_pid(task_pid(current));
			vt_spawn_con.sig = static_cast<int>(arg);
		}
		return 0;

	default: { /* KDKBDREP */
		struct kbd_repeat kbrep;
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		if (copy_from_user(&kbrep, up, sizeof(kbrep)))
			return -EFAULT;
		ret = kbd_rate(&kbrep);
		if (ret)
			return ret;
		// Copied back after kbd_rate, which works on this same record, so the caller receives the
		// values as that call left them.
		if (copy_to_user(up, &kbrep, sizeof(kbrep)))
			return -EFAULT;
		return 0;
	}
	}
}

/* The fonts. */
int vt_font_ioctl(struct vc_data *vc, unsigned int cmd, void __user *up, int perm)
{
	struct console_font_op op;

	switch (cmd) {
	case GIO_FONT:
		op.op = KD_FONT_OP_GET;
		op.flags = KD_FONT_FLAG_OLD;
		op.width = 8;
		op.height = 32;
		op.charcount = 256;
		op.data = static_cast<unsigned char __user *>(up);
		return con_font_op(vc_cons[fg_console].d, &op);

	case PIO_FONT:
		if (!perm)
			return -EPERM;
		op.op = KD_FONT_OP_SET;
		op.flags = KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC;
		op.width = 8;
		// The request carries glyph data only, with no height, so none is given.
		op.height = 0;
		op.charcount = 256;
		op.data = static_cast<unsigned char __user *>(up);
		return con_font_op(vc_cons[fg_console].d, &op);

	case GIO_FONTX:
	case PIO_FONTX:
		return do_fontx_ioctl(cmd, static_cast<struct consolefontdesc __user *>(up), perm, &op);

	case PIO_FONTRESET:
		if (!perm)
			return -EPERM;
		return -ENOSYS;	/* there is no font to go back to */

	default: /* KDFONTOP */
		return do_kdfontop_ioctl(static_cast<struct console_font_op __user *>(up), perm, &op, vc);
	}
}

/* The translation tables, the Unicode map and the colour map. */
int vt_map_ioctl(struct vc_data *vc, unsigned int cmd, void __user *up, int perm)
{
	// The first group either only reads or, for the Unicode map, goes to do_unimap_ioctl, which
	// applies its own permission rules. Everything that falls out of this switch modifies a table
	// and meets the common check below.
	switch (cmd) {
	case GIO_SCRNMAP:
		return con_get_trans_old(static_cast<unsigned char __user *>(up));
	case GIO_UNISCRNMAP:
		return con_get_trans_new(static_cast<unsigned short __user *>(up));
	case GIO_CMAP:
		return con_get_cmap(static_cast<unsigned char __user *>(up));
	case PIO_UNIMAP:
	case GIO_UNIMAP: {
		struct unimapdesc __user *ud = static_cast<struct unimapdesc __user *>(up);
		struct unimapdesc tmp;
		if (copy_from_user(&tmp, ud, sizeof(tmp)))
			return -EFAULT;
		// The address of the user's own entry_ct is passed along so that a read can store the
		// count there.
		return do_unimap_ioctl(cmd, tmp.entry_ct, tmp.entries, &ud->entry_ct, perm, vc);
	}
	}

	/* The rest change a table. */
	if (!perm)
		return -EPERM;
	switch (cmd) {
	case PIO_SCRNMAP:
		return con_set_trans_old(static_cast<unsigned char __user *>(up));
	case PIO_UNISCRNMAP:
		return con_set_trans_new(static_cast<unsigned short __user *>(up));
	case PIO_UNIMAPCLR:
		return con_clear_unimap(vc);
	default: /* PIO_CMAP */
		return con_set_cmap(static_cast<unsigned char __user *>(up));
	}
}

/* VT_GETSTATE: the active console and a bit for each console in use. */
int vt_getstate_ioctl(struct vt_stat __user *vtstat)
{
	if (put_user(static_cast<unsigned short>(fg_console + 1), &vtstat->v_active))
		return -EFAULT;
	// Bit 0 is preset and console i has bit i + 1: with consoles 0 and 2 in use the result is 1 +
	// 2 + 8 = 11. The mask is 16 bits wide and becomes zero after console 14, which ends the loop;
	// later consoles cannot be reported.
	unsigned short state = 1;
	console_lock();
	unsigned short mask = 2;
	for (unsigned int i = 0; i < MAX_NR_CONSOLES && mask; i++, mask = static_cast<unsigned short>(mask << 1))
		if (vt_in_use(i))
			state |= mask;
	console_unlock();
	return put_user(state, &vtstat->v_state);
}

/* VT_RELDISP: the process-mode owner answers a switch request. */
int vt_reldisp_ioctl(struct vc_data *vc, unsigned long arg)
{
	int ret = 0;

	console_lock();
	if (vc->vt_mode.mode != VT_PROCESS) {
		console_unlock();
		return -EINVAL;
	}
	if (vc->vt_newvt >= 0) {
		if (arg == 0) {
			vc->vt_newvt = -1;	/* the switch is refused */
		} else {
			int newvt = vc->vt_newvt;
			vc->vt_newvt = -1;
			// The target may have been deallocated while the owner was making up its mind, so it
			// is allocated again if need be. On failure the error goes to the owner and the
			// pending switch is already cleared.
			ret = vc_allocate(static_cast<unsigned int>(newvt));
			if (!ret)
				complete_change_console(vc_cons[newvt].d);
		}
	} else if (arg != VT_ACKACQ) {
		ret = -EINVAL;
	}
	console_unlock();
	return ret;
}

/* Console switching, allocation and the switch modes. */
int vt_switch_ioctl(struct vc_data *vc, unsigned int cmd, unsigned long arg, int perm)
{
	void __user *up = reinterpret_cast<void __user *>(arg);
	int ret;

	switch (cmd) {
	case VT_OPENQRY: {
		// Stays -1 when every console is in use. The number found is 1-based and is not reserved:
		// another process may open that console before the caller does.
		int first = -1;
		console_lock();
		for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
			if (!vt_in_use(i)) {
				first = static_cast<int>(i) + 1;
				break;
			}
		}
		console_unlock();
		return put_user(first, static_cast<int __user *>(up));
	}

	case VT_GETMODE: {
		struct vt_mode tmp;
		// The mode is copied under the lock to get a consistent record, and handed to the user
		// after unlocking because that copy can fault and sleep.
		console_lock();
		tmp = vc->vt_mode;
		console_unlock();
		if (copy_to_user(up, &tmp, sizeof(tmp)))
			return -EFAULT;
		return 0;
	}

	case VT_SETMODE: {
		struct vt_mode tmp;
		if (!perm)
			return -EPERM;
		if (copy_from_user(&tmp, up, sizeof(tmp)))
			return -EFAULT;
		if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
			return -EINVAL;
		console_lock();
		set_process_mode(vc, tmp);
		vc->vt_newvt = -1;	/* a pending switch is forgotten */
		console_unlock();
		return 0;
	}

	case VT_GETSTATE:
		return vt_getstate_ioctl(static_cast<struct vt_stat __user *>(up));

	case VT_ACTIVATE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		// Zero was refused above, so the step to a 0-based number cannot wrap.
		arg--;
		console_lock();
		ret = vc_allocate(static_cast<unsigned int>(arg));
		console_unlock();
		if (ret)
			return ret;
		// Success means that the switch was requested, not that it is complete. VT_WAITACTIVE is
		// there for callers that need to wait for it.
		set_console(static_cast<int>(arg));
		return 0;

	case VT_SETACTIVATE: {
		struct vt_setactivate vsa;
		if (!perm)
			return -EPERM;
		if (copy_from_user(&vsa, up, sizeof(vsa)))
			return -EFAULT;
		if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
			return -ENXIO;
		vsa.console--;
		console_lock();
		ret = vc_allocate(vsa.console);
		// The mode is set under the same hold of the lock as the allocation, so the console cannot
		// disappear in between. It is the target console, not the one the request came through,
		// that the caller comes to own.
		if (!ret)
			set_process_mode(vc_cons[vsa.console].d, vsa.mode);
		console_unlock();
		if (ret)
			return ret;
		set_console(static_cast<int>(vsa.console));
		return 0;
	}

	case VT_WAITACTIVE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_waitactive(static_cast<int>(arg));

	case VT_RELDISP:
		if (!perm)
			return -EPERM;
		return vt_reldisp_ioctl(vc, arg);

	default: /* VT_DISALLOCATE */
		if (arg > MAX_NR_CONSOLES)
			return -ENXIO;
		// Zero asks for all consoles that are not busy; any other value is a 1-based number.
		if (arg == 0) {
			vt_disallocate_all();
			return 0;
		}
		return vt_disallocate(static_cast<unsigned int>(arg - 1));
	}
}

/* VT_RESIZE: every console to the given rows and columns. */
int vt_resize_ioctl(struct vt_sizes __user *vtsizes, int perm)
{
	unsigned short ll, cc;
	if (!perm)
		return -EPERM;
	if (get_user(ll, &vtsizes->v_rows) || get_user(cc, &vtsizes->v_cols))
		return -EFAULT;
	console_lock();
	for (auto &c : vc_cons) {
		if (!c.d)
			continue;
		// Set before the call, so that vc_resize finds the size marked as the user's choice. Note
		// that it takes columns first and rows second, the reverse of the order they were read in.
		c.d->vc_resize_user = 1;
		vc_resize(c.d, cc, ll);
	}
	console_unlock();
	return 0;
}

/* VT_RESIZEX: the size and the font height, checked against each other first. */
int vt_resizex_ioctl(struct vc_data *vc, struct vt_consize __user *up, int perm)
{
	struct vt_consize v;
	if (!perm)
		return -EPERM;
	if (copy_from_user(&v, up, sizeof(v)))
		return -EFAULT;
	// Without a total scan line count, that of the caller's console stands in, so the row check
	// below still has something to divide.
	if (!v.v_vlin)
		v.v_vlin = static_cast<unsigned short>(vc->vc_scan_lines);
	// With 400 scan lines and a font height of 16 there must be 25 rows: 25 is accepted, 0 is
	// filled in as 25, and 30 is refused. A zero font height skips the check.
	if (v.v_clin) {
		unsigned short rows = static_cast<unsigned short>(v.v_vlin / v.v_clin);
		if (v.v_rows != rows) {
			if (v.v_rows)
				return -EINVAL;	/* the numbers do not add up */
			v.v_rows = rows;
		}
	}
	// The same rule for the width: 720 pixels at 9 per character make 80 columns. Both values must
	// be given for the check to apply.
	if (v.v_vcol && v.v_ccol) {
		unsigned short cols = static_cast<unsigned short>(v.v_vcol / v.v_ccol);
		if (v.v_cols != cols) {
			if (v.v_cols)
				return -EINVAL;
			v.v_cols = cols;
		}
	}
	if (v.v_clin > 32)
		return -EINVAL;
	// The lock is taken anew for each console. The first refusal ends the loop, and consoles
	// handled before it keep their new size.
	for (auto &c : vc_cons) {
		console_lock();
		struct vc_data *vcp = c.d;
		if (vcp) {
			// vc_resize is called with the new scan lines and font height already in place, so the
			// old values are kept for putting back.
			unsigned int save_scan_lines = vcp->vc_scan_lines;
			unsigned int save_font_height = vcp->vc_font.height;
			if (v.v_vlin)
				vcp->vc_scan_lines = v.v_vlin;
			if (v.v_clin)
				vcp->vc_font.height = v.v_clin;
			vcp->vc_resize_user = 1;
			int ret = vc_resize(vcp, v.v_cols, v.v_rows);
			if (ret) {
				/* A refused size leaves the console as it was. */
				vcp->vc_scan_lines = save_scan_lines;
				vcp->vc_font.height = save_font_height;
				console_unlock();
				return ret;
			}
		}
		console_unlock();
	}
	return 0;
}

} // namespace

extern "C" {

// Checks the console, works out the permission once and passes the request to the handler of its
// group. Those handlers treat their last case as the default, so a request added to a group here
// needs its own case there too. Unknown requests return -ENOIOCTLCMD.
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	void __user *up = reinterpret_cast<void __user *>(arg);

	if (!vc_is_current(vc))
		return -ENOIOCTLCMD;
	const int perm = tty_perm(tty);

	switch (cmd) {
	case TIOCVARNO:
		return tiocvarno(tty, arg);

	case KIOCSOUND:
	case KDMKTONE:
		return vt_sound_ioctl(cmd, arg, perm);

	case KDGKBTYPE:
		return put_user(static_cast<unsigned char>(KB_101), static_cast<unsigned char __user *>(up));

	case KDADDIO:
	case KDDELIO:
		/* The port call checks the caller's right to raw I/O itself. */
		if (arg < GPFIRST || arg > GPLAST)
			return -EINVAL;
		// Covers just the one port named, switched on for KDADDIO and off for KDDELIO. Whatever
		// the reason for a failure, the caller sees -ENXIO.
		return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;

	case KDENABIO:
	case KDDISABIO:
		return sys_ioperm(GPFIRST, GPNUM, cmd == KDENABIO) ? -ENXIO : 0;

	case KDSETMODE:
		return vt_setmode_ioctl(vc, arg, perm);

	case KDGETMODE:
		return put_user(static_cast<int>(vc->vc_mode), static_cast<int __user *>(up));

	case KDMAPDISP:
	case KDUNMAPDISP:
		return -EINVAL;

	case KDSKBMODE:
	case KDGKBMODE:
	case KDSKBMETA:
	case KDGKBMETA:
	case KDGETKEYCODE:
	case KDSETKEYCODE:
	case KDGKBENT:
	case KDSKBENT:
	case KDGKBSENT:
	case KDSKBSENT:
	case KDGKBDIACR:
	case KDGKBDIACRUC:
	case KDSKBDIACR:
	case KDSKBDIACRUC:
	case KDGKBLED:
	case KDSKBLED:
	case KDGETLED:
	case KDSETLED:
	case KDSIGACCEPT:
	case KDKBDREP:
		return vt_keyboard_ioctl(tty, cmd, arg, perm);

	case GIO_FONT:
	case PIO_FONT:
	case GIO_FONTX:
	case PIO_FONTX:
	case PIO_FONTRESET:
	case KDFONTOP:
		return vt_font_ioctl(vc, cmd, up, perm);

	case GIO_SCRNMAP:
	case PIO_SCRNMAP:
	case GIO_UNISCRNMAP:
	case PIO_UNISCRNMAP:
	case PIO_UNIMAPCLR:
	case PIO_UNIMAP:
	case GIO_UNIMAP:
	case GIO_CMAP:
	case PIO_CMAP:
		return vt_map_ioctl(vc, cmd, up, perm);

	case VT_OPENQRY:
	case VT_GETMODE:
	case VT_SETMODE:
	case VT_GETSTATE:
	case VT_ACTIVATE:
	case VT_SETACTIVATE:
	case VT_WAITACTIVE:
	case VT_RELDISP:
	case VT_DISALLOCATE:
		return vt_switch_ioctl(vc, cmd, arg, perm);

	case VT_RESIZE:
		return vt_resize_ioctl(static_cast<struct vt_sizes __user *>(up), perm);

	case VT_RESIZEX:
		return vt_resizex_ioctl(vc, static_cast<struct vt_consize __user *>(up), perm);

	case VT_LOCKSWITCH:
		// Locking affects every console, so the capability is demanded even from a process on its
		// own controlling terminal.
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = true;
		return 0;

	case VT_UNLOCKSWITCH:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = false;
		return 0;

	case VT_GETHIFONTMASK:
		return put_user(vc->vc_hi_font_mask, static_cast<unsigned short __user *>(up));

	case VT_WAITEVENT:
		return vt_event_wait_ioctl(static_cast<struct vt_event __user *>(up));

	default:
		return -ENOIOCTLCMD;
	}
}

// Translates the requests whose records contain pointers or padding that differ for 32-bit
// programs, following the same permission rules as the native handlers.
long vt_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	void __user *up = reinterpret_cast<void __user *>(arg);
	struct console_font_op op;

	if (!vc_is_current(vc))
		return -ENOIOCTLCMD;
	const int perm = tty_perm(tty);

	switch (cmd) {
	case KDFONTOP: {
		struct compat_console_font_op cop;
		if (copy_from_user(&cop, up, sizeof(cop)))
			return -EFAULT;
		if (!perm && cop.op != KD_FONT_OP_GET)
			return -EPERM;
		op.op = cop.op;
		op.flags = cop.flags;
		op.width = cop.width;
		op.height = cop.height;
		op.charcount = cop.charcount;
		op.data = compat_uptr<unsigned char>(cop.data);
		int i = con_font_op(vc, &op);
		if (i)
			return i;
		// The data field is left out: it still holds the caller's 32-bit pointer.
		cop.op = op.op;
		cop.flags = op.flags;
		cop.width = op.width;
		cop.height = op.height;
		cop.charcount = op.charcount;
		if (copy_to_user(up, &cop, sizeof(cop)))
			return -EFAULT;
		return 0;
	}

	case PIO_FONTX:
	case GIO_FONTX: {
		struct compat_consolefontdesc cfd;
		if (copy_from_user(&cfd, up, sizeof(cfd)))
			return -EFAULT;
		op.flags = KD_FONT_FLAG_OLD;
		op.width = 8;
		op.height = cfd.charheight;
		op.charcount = cfd.charcount;
		op.data = compat_uptr<unsigned char>(cfd.chardata);
		if (cmd == PIO_FONTX) {
			if (!perm)
				return -EPERM;
			op.op = KD_FONT_OP_SET;
			// As in do_fontx_ioctl, the foreground console is the one affected.
			return con_font_op(vc_cons[fg_console].d, &op);
		}
		op.op = KD_FONT_OP_GET;
		int i = con_font_op(vc_cons[fg_console].d, &op);
		if (i)
			return i;
		cfd.charheight = static_cast<unsigned short>(op.height);
		cfd.charcount = static_cast<unsigned short>(op.charcount);
		if (copy_to_user(up, &cfd, sizeof(cfd)))
			return -EFAULT;
		return 0;
	}

	case PIO_UNIMAP:
	case GIO_UNIMAP: {
		struct compat_unimapdesc __user *ud = static_cast<struct compat_unimapdesc __user *>(up);
		struct compat_unimapdesc tmp;
		if (copy_from_user(&tmp, ud, sizeof(tmp)))
			return -EFAULT;
		// The count is stored through the compat record, so it lands in the field the 32-bit
		// program reads.
		return do_unimap_ioctl(cmd, tmp.entry_ct, compat_uptr<struct unipair>(tmp.entries),
				       &ud->entry_ct, perm, vc);
	}

	default:
		/* Every other request has the same layout for 32-bit callers. */
		return vt_ioctl(tty, cmd, arg);
	}
}

}
