/*
 * The mouse device: relative mice, absolute pointers and touchpads read as
 * PS/2 mouse byte streams, for programs that speak that protocol. Each
 * matching input device gets /dev/input/mouseN; all of them also feed the
 * mixer /dev/input/mice, whose second door is the misc device "psaux".
 *
 * Every open file (client) has its own queue of motion packets and its own
 * PS/2 emulation state: a client that writes the IntelliMouse or Explorer
 * sample-rate sequences gets the wheel (and the side buttons) in a fourth
 * byte, as a real mouse would after the same commands.
 */
#include <varno/input.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/miscdevice.h>
#include <varno/moduleparam.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// Single mice have minors 32 to 62 and the mixer has 63: 31 minors from 32 end just below it.
constexpr int MOUSEDEV_MINOR_BASE = 32;
constexpr unsigned int MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;

constexpr unsigned int PACKET_QUEUE_LEN = 16;
constexpr int FRACTION_DENOM = 128;

// The screen size that absolute positions are scaled to, and the time in milliseconds below which
// a touch is a tap.
constinit unsigned int xres = 1024;
constinit unsigned int yres = 768;
constinit unsigned int tap_time = 200;

} // namespace

module_param(xres, uint, 0644);
module_param(yres, uint, 0644);
module_param(tap_time, uint, 0644);

namespace {

// What a device reported since its last SYN_REPORT. Motion and abs_event are cleared after each
// report; x, y and buttons carry over. In the mixer's copy only buttons is ever written, so its
// motion stays zero, which the tap code relies on.
struct mousedev_hw_data {
	int dx, dy, dz;
	int x, y;
	int abs_event;
	unsigned long buttons;
};

// One node: a single input device's, or the mixer, which registers no input handle. An open file
// can keep it in memory after the device has gone.
struct mousedev {
	int open;
	struct input_handle handle;
	wait_queue_head_t wait;
	struct list_head client_list; /* RCU readers */
	spinlock_t client_lock;	      /* changes of client_list */
	struct mutex mutex;	      /* open, exist */
	struct device dev;
	struct cdev cdev;
	bool exist;

	struct list_head mixdev_node;
	bool opened_by_mixdev;

	struct mousedev_hw_data packet;
	unsigned int pkt_count;
	// The last four touchpad positions, reached through fx and fy. frac_dx and frac_dy keep motion
	// too small for a whole unit; touch is the jiffies value at finger down, 0 while the finger is
	// up.
	int old_x[4], old_y[4];
	int frac_dx, frac_dy;
	unsigned long touch;

	int (*open_device)(struct mousedev *mousedev);
	void (*close_device)(struct mousedev *mousedev);
};

enum mousedev_emul {
	MOUSEDEV_EMUL_PS2,
	MOUSEDEV_EMUL_IMPS,
	MOUSEDEV_EMUL_EXPS,
};

struct mousedev_motion {
	int dx, dy, dz;
	unsigned long buttons;
};

// One per open file. packets is a ring: events gather in the packet at head, reads take from the
// one at tail. With head == tail there is still one packet in use, and ready tells whether it has
// anything to deliver.
struct mousedev_client {
	struct fasync_struct *fasync;
	struct mousedev *mousedev;
	struct list_head node;

	struct mousedev_motion packets[PACKET_QUEUE_LEN];
	unsigned int head, tail;
	spinlock_t packet_lock;
	int pos_x, pos_y;

	s8 ps2[6];
	// bufsiz is the length of what ps2 holds and buffer the number of bytes still unread, so the
	// next byte is at bufsiz - buffer.
	u8 ready, buffer, bufsiz;
	u8 imexseq, impsseq;
	enum mousedev_emul mode;
	unsigned long last_buttons;
};

/* Sample-rate sequences that switch a client to a wheel protocol. */
constexpr u8 mousedev_imps_seq[] = { 0xf3, 200, 0xf3, 100, 0xf3, 80 };
constexpr u8 mousedev_imex_seq[] = { 0xf3, 200, 0xf3, 200, 0xf3, 80 };

/* PS/2 commands and replies. */
constexpr u8 PS2_ACK = 0xfa;
constexpr u8 PS2_CMD_READ_DATA = 0xeb;
constexpr u8 PS2_CMD_GET_ID = 0xf2;
constexpr u8 PS2_CMD_STATUS = 0xe9;
constexpr u8 PS2_CMD_RESET = 0xff;

constinit struct mousedev *mousedev_mix;
constinit LIST_HEAD(mousedev_mix_list);

// The X position i packets ago. The unsigned difference may wrap: with pkt_count 0 and i 1 the
// index is 0xffffffff & 3 = 3, still inside the array.
int &fx(struct mousedev *m, unsigned int i)
{
	return m->old_x[(m->pkt_count - i) & 3];
}

int &fy(struct mousedev *m, unsigned int i)
{
	return m->old_y[(m->pkt_count - i) & 3];
}

/*
 * Axis ranges and values come from the device's driver (or a user's uinput
 * device) and may span the whole int range: the arithmetic is done in s64
 * so that neither max - min nor the scaling below can overflow.
 */
s64 axis_size(const struct input_dev *dev, unsigned int axis)
{
	return dev->absinfo ? (s64)dev->absinfo[axis].maximum - dev->absinfo[axis].minimum : 0;
}

/* Touchpad motion in 1/FRACTION_DENOM units, both axes at the X scale. */
int touchpad_delta(const struct input_dev *dev, int value, int old)
{
	// With an X range of 4096, a move of 10 gives 10 * 256 * 128 / 4096 = 80, or 80/128 of a unit.
	// Without a range the pad is taken as 512 wide, which also avoids a division by zero.
	s64 size = axis_size(dev, ABS_X);
	if (size == 0)
		size = 256 * 2;
	s64 t = ((s64)value - old) * 256 * FRACTION_DENOM / size;
	// Half the int range leaves the caller room to negate the result and add its remainder without
	// overflow.
	return (int)clamp(t, (s64)INT_MIN / 2, (s64)INT_MAX / 2);
}

/* An absolute value's place on a screen side of res, from 0 to res. */
int abs_to_screen(const struct input_dev *dev, unsigned int axis, int value, unsigned int res)
{
	int min = dev->absinfo ? dev->absinfo[axis].minimum : 0;
	int max = dev->absinfo ? dev->absinfo[axis].maximum : 0;
	s64 size = (s64)max - min;
	if (size == 0)
		size = res ? (s64)res : 1;
	value = clamp(value, min, max);
	// With a range of 0 to 65535 and res 1024, a value of 32768 gives 32768 * 1024 / 65535 = 512.
	return (int)(((s64)value - min) * res / size);
}

// Turns finger positions into relative motion by comparing each value with the one two packets
// earlier. Until two packets of this touch have passed, the position is only stored.
void mousedev_touchpad_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code,
			     int value)
{
	int tmp;

	switch (code) {
	case ABS_X:
		fx(mousedev, 0) = value;
		if (mousedev->touch && mousedev->pkt_count >= 2) {
			tmp = touchpad_delta(dev, value, fx(mousedev, 2));
			tmp += mousedev->frac_dx;
			mousedev->packet.dx = tmp / FRACTION_DENOM;
			// The remainder is carried so that slow motion adds up: 80 gives dx 0 and keeps 80, a
			// further 80 makes 160, so dx 1 with 32 kept.
			mousedev->frac_dx = tmp - mousedev->packet.dx * FRACTION_DENOM;
		}
		break;

	case ABS_Y:
		fy(mousedev, 0) = value;
		if (mousedev->touch && mousedev->pkt_count >= 2) {
			/* Both axes move at the X axis's scale. */
			tmp = -touchpad_delta(dev, value, fy(mousedev, 2));
			tmp += mousedev->frac_dy;
			mousedev->packet.dy = tmp / FRACTION_DENOM;
			mousedev->frac_dy = tmp - mousedev->packet.dy * FRACTION_DENOM;
		}
		break;
	}
}

void mousedev_abs_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code,
			int value)
{
	switch (code) {
	case ABS_X:
		mousedev->packet.x = abs_to_screen(dev, ABS_X, value, xres);
		mousedev->packet.abs_event = 1;
		break;

	case ABS_Y:
		// Upward is positive in PS/2 motion but ABS_Y grows downwards, hence the subtraction.
		mousedev->packet.y = (int)yres - abs_to_screen(dev, ABS_Y, value, yres);
		mousedev->packet.abs_event = 1;
		break;
	}
}

/*
 * Motion sums saturate: relative values come from any device's driver (a
 * uinput device's are the user's own), and a reader that does not read
 * keeps adding to its newest packet; a wrapped sum would turn the motion
 * round.
 */
int motion_add(int a, s64 b)
{
	return (int)clamp((s64)a + b, (s64)INT_MIN + 1, (s64)INT_MAX);
}

void mousedev_rel_event(struct mousedev *mousedev, unsigned int code, int value)
{
	switch (code) {
	case REL_X:
		mousedev->packet.dx = motion_add(mousedev->packet.dx, value);
		break;
	case REL_Y:
		// Widened before the minus, because -INT_MIN does not fit in an int.
		mousedev->packet.dy = motion_add(mousedev->packet.dy, -(s64)value);
		break;
	case REL_WHEEL:
		mousedev->packet.dz = motion_add(mousedev->packet.dz, -(s64)value);
		break;
	}
}

// Folds the button codes onto five bits and ignores other codes. Each change is mirrored into the
// mixer's packet, so mousedev_mix must exist before a device can send events.
void mousedev_key_event(struct mousedev *mousedev, unsigned int code, int value)
{
	int index;

	switch (code) {
	case BTN_TOUCH:
	case BTN_0:
	case BTN_LEFT:
		index = 0;
		break;
	case BTN_STYLUS:
	case BTN_1:
	case BTN_RIGHT:
		index = 1;
		break;
	case BTN_2:
	case BTN_FORWARD:
	case BTN_STYLUS2:
	case BTN_MIDDLE:
		index = 2;
		break;
	case BTN_3:
	case BTN_BACK:
	case BTN_SIDE:
		index = 3;
		break;
	case BTN_4:
	case BTN_EXTRA:
		index = 4;
		break;
	default:
		return;
	}

	if (value) {
		set_bit(index, &mousedev->packet.buttons);
		set_bit(index, &mousedev_mix->packet.buttons);
	} else {
		clear_bit(index, &mousedev->packet.buttons);
		clear_bit(index, &mousedev_mix->packet.buttons);
	}
}

// Adds the motion in packet to the queue of each client of mousedev. Buttons come from
// mousedev->packet instead: for the mixer, the motion is one mouse's while the buttons are those
// gathered from all mice.
void mousedev_notify_readers(struct mousedev *mousedev, const struct mousedev_hw_data *packet)
{
	bool wake_readers = false;

	rcu_read_lock();
	struct mousedev_client *client;
	list_for_each_entry_rcu(client, &mousedev->client_list, node) {
		{
			SpinLock guard(client->packet_lock);

			struct mousedev_motion *p = &client->packets[client->head];
			// If a press and its release shared a packet, a slow reader would miss the click. The
			// queue is full when the slot after head is tail; the change then goes into the newest
			// packet.
			if (client->ready && p->buttons != mousedev->packet.buttons) {
				/* A button change starts a new packet, unless the queue is full. */
				unsigned int new_head = (client->head + 1) % PACKET_QUEUE_LEN;
				if (new_head != client->tail) {
					client->head = new_head;
					p = &client->packets[new_head];
					memset(p, 0, sizeof(*p));
				}
			}

			// An absolute position is turned into the distance from where this client's pointer
			// stood: from pos_x 512 to x 600 adds 88.
			if (packet->abs_event) {
				p->dx = motion_add(p->dx, (s64)packet->x - client->pos_x);
				p->dy = motion_add(p->dy, (s64)packet->y - client->pos_y);
				client->pos_x = packet->x;
				client->pos_y = packet->y;
			}

			// Relative motion moves the tracked position as well, kept on the screen, so that a
			// later absolute event is measured from the right place.
			client->pos_x = clamp(motion_add(client->pos_x, packet->dx), 0, (int)xres);
			client->pos_y = clamp(motion_add(client->pos_y, packet->dy), 0, (int)yres);

			p->dx = motion_add(p->dx, packet->dx);
			p->dy = motion_add(p->dy, packet->dy);
			p->dz = motion_add(p->dz, packet->dz);
			p->buttons = mousedev->packet.buttons;

			// Without motion, and with the buttons last delivered, there is nothing new to read
			// and ready is left as it was.
			if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
				client->ready = 1;
		}

		if (client->ready) {
			kill_fasync(&client->fasync, SIGIO, FASYNC_POLL_IN);
			wake_readers = true;
		}
	}
	rcu_read_unlock();

	if (wake_readers)
		wake_up_interruptible(&mousedev->wait);
}

void mousedev_touchpad_touch(struct mousedev *mousedev, int value)
{
	if (!value) {
		if (mousedev->touch &&
		    time_before(jiffies, mousedev->touch + msecs_to_jiffies(tap_time))) {
			/*
			 * A short touch is a tap: a left click without motion to the
			 * readers of this node and of the mixer. The release itself
			 * goes out with the next packet.
			 */
			set_bit(0, &mousedev->packet.buttons);
			set_bit(0, &mousedev_mix->packet.buttons);
			// The mixer's packet is passed for its zero motion, so the click carries none of the
			// touch's own motion still waiting in mousedev->packet.
			mousedev_notify_readers(mousedev, &mousedev_mix->packet);
			mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
			clear_bit(0, &mousedev->packet.buttons);
			clear_bit(0, &mousedev_mix->packet.buttons);
		}
		// Dropping the history keeps the next touch, wherever it lands, from being measured
		// against this one's positions.
		mousedev->touch = mousedev->pkt_count = 0;
		mousedev->frac_dx = 0;
		mousedev->frac_dy = 0;
	} else if (!mousedev->touch) {
		mousedev->touch = jiffies;
	}
}

// Gathers events in mousedev->packet and hands them on at SYN_REPORT, to this node's readers and
// then the mixer's. The motion is cleared only after both calls, since both use the same packet.
void mousedev_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->private_);
	struct input_dev *dev = handle->dev;

	switch (type) {
	case EV_ABS:
		/* Joysticks are not mice. */
		if (test_bit(BTN_TRIGGER, dev->keybit))
			return;
		if (test_bit(BTN_TOOL_FINGER, dev->keybit))
			mousedev_touchpad_event(dev, mousedev, code, value);
		else
			mousedev_abs_event(dev, mousedev, code, value);
		break;

	case EV_REL:
		mousedev_rel_event(mousedev, code, value);
		break;

	case EV_KEY:
		if (value != 2) {
			// On a touchpad a touch is only timed, as it may be a tap; on other devices BTN_TOUCH
			// acts as the left button.
			if (code == BTN_TOUCH && test_bit(BTN_TOOL_FINGER, dev->keybit))
				mousedev_touchpad_touch(mousedev, value);
			else
				mousedev_key_event(mousedev, code, value);
		}
		break;

	case EV_SYN:
		if (code == SYN_REPORT) {
			if (mousedev->touch) {
				mousedev->pkt_count++;
				/* An axis the core suppressed as unchanged keeps its value. */
				fx(mousedev, 0) = fx(mousedev, 1);
				fy(mousedev, 0) = fy(mousedev, 1);
			}

			mousedev_notify_readers(mousedev, &mousedev->packet);
			mousedev_notify_readers(mousedev_mix, &mousedev->packet);

			mousedev->packet.dx = mousedev->packet.dy = mousedev->packet.dz = 0;
			mousedev->packet.abs_event = 0;
		}
		break;
	}
}

int mousedev_limit_delta(int delta, int limit)
{
	return clamp(delta, -limit, limit);
}

/* Builds the next PS/2 packet of the client's queue into ps2_data; packet_lock held. */
void mousedev_packet_locked(struct mousedev_client *client, s8 *ps2_data)
{
	lockdep_assert_held(&client->packet_lock);
	struct mousedev_motion *p = &client->packets[client->tail];

	// Motion beyond one packet's reach stays queued: a dx of 300 is sent as 127, 127 and 46 in
	// three packets.
	int dx = mousedev_limit_delta(p->dx, 127);
	int dy = mousedev_limit_delta(p->dy, 127);
	// Bits 4 and 5 are the signs of dx and dy. With dx -3, dy 5 and the left button held, the byte
	// is 0x08 | 0x10 | 0x01 = 0x19.
	ps2_data[0] = (s8)(0x08 | ((dx < 0) << 4) | ((dy < 0) << 5) | (p->buttons & 0x07));
	ps2_data[1] = (s8)dx;
	ps2_data[2] = (s8)dy;
	p->dx -= dx;
	p->dy -= dy;

	switch (client->mode) {
	case MOUSEDEV_EMUL_EXPS: {
		// The wheel shares its byte with two buttons and gets four bits, hence the limit of 7: dz
		// -1 with button bit 3 held gives 0x0f | 0x10 = 0x1f.
		int dz = mousedev_limit_delta(p->dz, 7);
		p->dz -= dz;
		ps2_data[3] = (s8)((dz & 0x0f) | ((p->buttons & 0x18) << 1));
		client->bufsiz = 4;
		break;
	}
	case MOUSEDEV_EMUL_IMPS: {
		/* Side and extra buttons fold onto middle and right. */
		ps2_data[0] |= (s8)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		int dz = mousedev_limit_delta(p->dz, 127);
		p->dz -= dz;
		ps2_data[3] = (s8)dz;
		client->bufsiz = 4;
		break;
	}
	case MOUSEDEV_EMUL_PS2:
	default:
		ps2_data[0] |= (s8)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
		// Three bytes have no place for the wheel. Left in, dz would keep the packet from ever
		// counting as drained below.
		p->dz = 0;
		client->bufsiz = 3;
		break;
	}

	// When the newest packet is drained it stays in place to gather further motion, and only ready
	// is cleared; an older one is left behind by moving tail. last_buttons lets
	// mousedev_notify_readers recognise the next button change.
	if (!p->dx && !p->dy && !p->dz) {
		if (client->tail == client->head) {
			client->ready = 0;
			client->last_buttons = p->buttons;
		} else {
			client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
		}
	}
}

// Stores the reply to one written byte in ps2, replacing anything still unread there. Bytes
// without a case of their own, such as the sample rates, get just the acknowledge.
void mousedev_generate_response_locked(struct mousedev_client *client, int command)
{
	lockdep_assert_held(&client->packet_lock);
	client->ps2[0] = (s8)PS2_ACK;

	switch (command) {
	case PS2_CMD_READ_DATA:
		mousedev_packet_locked(client, &client->ps2[1]);
		// mousedev_packet_locked set bufsiz for the packet alone; one more counts the acknowledge
		// in front, at most 5 of the 6 bytes.
		client->bufsiz++;
		break;
	case PS2_CMD_GET_ID:
		switch (client->mode) {
		case MOUSEDEV_EMUL_PS2:
			client->ps2[1] = 0;
			break;
		case MOUSEDEV_EMUL_IMPS:
			client->ps2[1] = 3;
			break;
		case MOUSEDEV_EMUL_EXPS:
			client->ps2[1] = 4;
			break;
		}
		client->bufsiz = 2;
		break;
	case PS2_CMD_STATUS:
		client->ps2[1] = 0x60;
		client->ps2[2] = 3;
		client->ps2[3] = (s8)200;
		client->bufsiz = 4;
		break;
	case PS2_CMD_RESET:
		client->impsseq = client->imexseq = 0;
		client->mode = MOUSEDEV_EMUL_PS2;
		client->ps2[1] = (s8)0xaa;
		client->ps2[2] = 0x00;
		client->bufsiz = 3;
		break;
	default:
		client->bufsiz = 1;
		break;
	}
	client->buffer = client->bufsiz;
}

void mousedev_hangup(struct mousedev *mousedev)
{
	{
		SpinLock guard(mousedev->client_lock);
		struct mousedev_client *client;
		list_for_each_entry(client, &mousedev->client_list, node)
			kill_fasync(&client->fasync, SIGIO, FASYNC_POLL_HUP);
	}
	wake_up_interruptible(&mousedev->wait);
}

void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	SpinLock guard(mousedev->client_lock);
	list_add_tail_rcu(&client->node, &mousedev->client_list);
}

void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	{
		SpinLock guard(mousedev->client_lock);
		list_del_rcu(&client->node);
	}
	// Waits until no event can still be walking over this client, so callers may free it at once.
	// It sleeps, so it has to stay outside client_lock.
	synchronize_rcu();
}

// Counts the users and opens the input device for the first one only; the mixer counts as one
// user. A failed open takes its count back.
int mousedev_open_device(struct mousedev *mousedev)
{
	int retval = mutex_lock_interruptible(&mousedev->mutex);
	if (retval)
		return retval;

	if (!mousedev->exist) {
		retval = -ENODEV;
	} else if (!mousedev->open++) {
		retval = input_open_device(&mousedev->handle);
		if (retval)
			mousedev->open--;
	}

	mutex_unlock(&mousedev->mutex);
	return retval;
}

void mousedev_close_device(struct mousedev *mousedev)
{
	MutexGuard guard(mousedev->mutex);
	// Once exist is false, mousedev_cleanup deals with the handle, so a file closed later must not
	// close it again.
	if (mousedev->exist && !--mousedev->open)
		input_close_device(&mousedev->handle);
}

/* The mixer holds every mouse open while it is open itself. */
int mixdev_open_devices(struct mousedev *mixdev)
{
	// The mixer's mutex is taken before a mouse's, here and in the other mixdev functions. It also
	// guards mousedev_mix_list and opened_by_mixdev.
	int error = mutex_lock_interruptible(&mixdev->mutex);
	if (error)
		return error;

	if (!mixdev->open++) {
		struct mousedev *mousedev;
		list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
			if (!mousedev->opened_by_mixdev) {
				// A mouse that fails to open is passed over, so it does not keep the others from
				// the mixer's readers.
				if (mousedev_open_device(mousedev))
					continue;
				mousedev->opened_by_mixdev = true;
			}
		}
	}

	mutex_unlock(&mixdev->mutex);
	return 0;
}

void mixdev_close_devices(struct mousedev *mixdev)
{
	MutexGuard guard(mixdev->mutex);

	if (!--mixdev->open) {
		struct mousedev *mousedev;
		list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
			if (mousedev->opened_by_mixdev) {
				mousedev->opened_by_mixdev = false;
				mousedev_close_device(mousedev);
			}
		}
	}
}

int mousedev_release(struct inode *inode, struct file *file)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	// Read out first, because it is still needed after client is freed.
	struct mousedev *mousedev = client->mousedev;

	mousedev_detach_client(mousedev, client);
	kfree(client);
	mousedev->close_device(mousedev);
	return 0;
}

int mousedev_open(struct inode *inode, struct file *file)
{
	struct mousedev *mousedev;

	// The inode of psaux belongs to the misc device, not to a cdev inside a mousedev, so
	// container_of cannot be used for it.
	if (MAJOR(inode->i_rdev) == MISC_MAJOR)
		mousedev = mousedev_mix;
	else
		mousedev = container_of(inode->i_cdev, struct mousedev, cdev);

	auto *client = static_cast<struct mousedev_client *>(
		kzalloc(sizeof(struct mousedev_client), GFP_KERNEL));
	if (!client)
		return -ENOMEM;

	spin_lock_init(&client->packet_lock);
	client->pos_x = (int)xres / 2;
	client->pos_y = (int)yres / 2;
	client->mousedev = mousedev;
	mousedev_attach_client(mousedev, client);

	// Events can arrive before this returns, so the client is on the list and fully set up by now.
	// On failure it is taken off again before being freed.
	int error = mousedev->open_device(mousedev);
	if (error) {
		mousedev_detach_client(mousedev, client);
		kfree(client);
		return error;
	}

	file->private_data = client;
	nonseekable_open(inode, file);
	return 0;
}

ssize_t mousedev_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);

	for (size_t i = 0; i < count; i++) {
		u8 c;
		// Fetched before the lock is taken, since access to user memory may fault and sleep.
		if (get_user(c, reinterpret_cast<const u8 __user *>(buffer + i)))
			return -EFAULT;

		// Events take this lock too and may come from an interrupt handler, so interrupts must be
		// off while it is held here.
		SpinLockIrq guard(client->packet_lock);

		// Both sequences are followed at once because they share their first three bytes. The
		// fourth, 200 or 100, decides between them and sends the other index back to 0.
		if (c == mousedev_imex_seq[client->imexseq]) {
			if (++client->imexseq == sizeof(mousedev_imex_seq)) {
				client->imexseq = 0;
				client->mode = MOUSEDEV_EMUL_EXPS;
			}
		} else {
			client->imexseq = 0;
		}

		if (c == mousedev_imps_seq[client->impsseq]) {
			if (++client->impsseq == sizeof(mousedev_imps_seq)) {
				client->impsseq = 0;
				client->mode = MOUSEDEV_EMUL_IMPS;
			}
		} else {
			client->impsseq = 0;
		}

		mousedev_generate_response_locked(client, c);
	}

	kill_fasync(&client->fasync, SIGIO, FASYNC_POLL_IN);
	wake_up_interruptible(&client->mousedev->wait);
	return (ssize_t)count;
}

ssize_t mousedev_read(struct file *file, char __user *buffer, size_t count, loff_t *ppos)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	u8 data[sizeof(client->ps2)];

	if (!READ_ONCE(mousedev->exist))
		return -ENODEV;

	if (!READ_ONCE(client->ready) && !READ_ONCE(client->buffer)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// exist is part of the condition so that a reader asleep when the device goes is released
		// by mousedev_hangup and gets -ENODEV.
		int retval = wait_event_interruptible(mousedev->wait,
						      !READ_ONCE(mousedev->exist) ||
							      READ_ONCE(client->ready) ||
							      READ_ONCE(client->buffer));
		if (retval)
			return retval;
		if (!READ_ONCE(mousedev->exist))
			return -ENODEV;
	}

	size_t n;
	{
		SpinLockIrq guard(client->packet_lock);

		// A command reply or the rest of a packet is delivered first; the next packet is built
		// only when nothing is left over.
		if (!client->buffer && client->ready) {
			mousedev_packet_locked(client, client->ps2);
			client->buffer = client->bufsiz;
		}

		n = min((size_t)client->buffer, count);
		// Short reads split a packet: with bufsiz 4, a 1-byte read copies ps2[0] and leaves buffer
		// at 3, and the next starts at 4 - 3 = 1.
		memcpy(data, client->ps2 + client->bufsiz - client->buffer, n);
		client->buffer = (u8)(client->buffer - n);
	}

	if (copy_to_user(buffer, data, n))
		return -EFAULT;
	return (ssize_t)n;
}

unsigned int mousedev_poll(struct file *file, poll_table *wait)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;

	// Registered on the wait queue before the state is examined, so that a wake-up in between is
	// not missed.
	poll_wait(file, &mousedev->wait, wait);

	unsigned int mask = READ_ONCE(mousedev->exist) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
	if (READ_ONCE(client->ready) || READ_ONCE(client->buffer))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

int mousedev_fasync(int fd, struct file *file, int on)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	return fasync_helper(fd, file, on, &client->fasync);
}

constinit const struct file_operations mousedev_fops = {
	.llseek = no_llseek,
	.read = mousedev_read,
	.write = mousedev_write,
	.poll = mousedev_poll,
	.open = mousedev_open,
	.release = mousedev_release,
	.fasync = mousedev_fasync,
};

// Runs when the last reference to the embedded device is dropped, which may be at the close of a
// file long after the disconnect.
void mousedev_free(struct device *dev)
{
	struct mousedev *mousedev = container_of(dev, struct mousedev, dev);

	input_put_device(mousedev->handle.dev);
	kfree(mousedev);
}

void mousedev_cleanup(struct mousedev *mousedev)
{
	{
		// After this neither mousedev_open_device nor mousedev_close_device changes open, so its
		// value below is final for a single mouse.
		MutexGuard guard(mousedev->mutex);
		mousedev->exist = false;
	}

	/* Readers get -ENODEV, pollers hang-up, from here on. */
	mousedev_hangup(mousedev);
	cdev_del(&mousedev->cdev);

	/* A per-device node still open holds its input device open. */
	if (mousedev->open && mousedev != mousedev_mix)
		input_close_device(&mousedev->handle);
}

struct mousedev *mousedev_create(struct input_dev *dev, struct input_handler *handler,
				 bool mixdev)
{
	int minor, error;

	if (mixdev) {
		minor = input_get_new_minor(MOUSEDEV_MIX, 1, false);
		if (minor < 0)
			pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
	} else {
		minor = input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
		if (minor < 0)
			pr_err("mousedev: failed to reserve new minor: %d\n", minor);
	}
	if (minor < 0)
		return static_cast<struct mousedev *>(ERR_PTR(minor));

	auto *mousedev = static_cast<struct mousedev *>(kzalloc(sizeof(struct mousedev), GFP_KERNEL));
	if (!mousedev) {
		input_free_minor((unsigned int)minor);
		return static_cast<struct mousedev *>(ERR_PTR(-ENOMEM));
	}

	INIT_LIST_HEAD(&mousedev->client_list);
	INIT_LIST_HEAD(&mousedev->mixdev_node);
	spin_lock_init(&mousedev->client_lock);
	mutex_init(&mousedev->mutex);
	init_waitqueue_head(&mousedev->wait);

	if (mixdev) {
		dev_set_name(&mousedev->dev, "mice");
		mousedev->open_device = mixdev_open_devices;
		mousedev->close_device = mixdev_close_devices;
	} else {
		int dev_no = minor;
		if (dev_no < MOUSEDEV_MINOR_BASE + (int)MOUSEDEV_MINORS)
			dev_no -= MOUSEDEV_MINOR_BASE;
		// Minor 34 is named mouse2; a minor from beyond the range, say 300, keeps its number and
		// is named mouse300.
		dev_set_name(&mousedev->dev, "mouse%d", dev_no);
		mousedev->open_device = mousedev_open_device;
		mousedev->close_device = mousedev_close_device;
	}

	mousedev->exist = true;
	mousedev->handle.dev = input_get_device(dev);
	mousedev->handle.name = dev_name(&mousedev->dev);
	mousedev->handle.handler = handler;
	mousedev->handle.private_ = mousedev;

	mousedev->dev.class_ = &input_class;
	if (dev)
		mousedev->dev.parent = &dev->dev;
	mousedev->dev.devt = MKDEV(INPUT_MAJOR, minor);
	mousedev->dev.release = mousedev_free;
	// From here on the structure is reference counted, so the error paths below end in put_device
	// instead of kfree.
	device_initialize(&mousedev->dev);

	if (!mixdev) {
		error = input_register_handle(&mousedev->handle);
		if (error)
			goto err_put;
	}

	cdev_init(&mousedev->cdev, &mousedev_fops);
	/* Open files keep the node alive through the character device. */
	mousedev->cdev.kobj.parent = &mousedev->dev.kobj;
	error = cdev_add(&mousedev->cdev, mousedev->dev.devt, 1);
	if (error)
		goto err_unregister_handle;

	error = device_add(&mousedev->dev);
	if (error)
		goto err_cleanup;

	return mousedev;

err_cleanup:
	mousedev_cleanup(mousedev);
err_unregister_handle:
	if (!mixdev)
		input_unregister_handle(&mousedev->handle);
err_put:
	input_free_minor((unsigned int)minor);
	put_device(&mousedev->dev);
	return static_cast<struct mousedev *>(ERR_PTR(error));
}

// Removes the node, cuts off its users and then unregisters the handle. Events may arrive until
// that point, so the reference is dropped last.
void mousedev_destroy(struct mousedev *mousedev)
{
	device_del(&mousedev->dev);
	mousedev_cleanup(mousedev);
	input_free_minor(MINOR(mousedev->dev.devt));
	if (mousedev != mousedev_mix)
		input_unregister_handle(&mousedev->handle);
	put_device(&mousedev->dev);
}

int mixdev_add_device(struct mousedev *mousedev)
{
	int retval = mutex_lock_interruptible(&mousedev_mix->mutex);
	if (retval)
		return retval;

	// mixdev_open_devices walks the list only on the mixer's first open, so a mouse that appears
	// later has to be opened here.
	if (mousedev_mix->open) {
		retval = mousedev_open_device(mousedev);
		if (retval)
			goto out;
		mousedev->opened_by_mixdev = true;
	}

	// The list holds a reference of its own, which mixdev_remove_device drops. On the error path
	// none is taken, so mousedev_connect can go straight to mousedev_destroy.
	get_device(&mousedev->dev);
	list_add_tail(&mousedev->mixdev_node, &mousedev_mix_list);

out:
	mutex_unlock(&mousedev_mix->mutex);
	return retval;
}

void mixdev_remove_device(struct mousedev *mousedev)
{
	{
		MutexGuard guard(mousedev_mix->mutex);
		if (mousedev->opened_by_mixdev) {
			mousedev->opened_by_mixdev = false;
			mousedev_close_device(mousedev);
		}
		list_del_init(&mousedev->mixdev_node);
	}
	put_device(&mousedev->dev);
}

int mousedev_connect(struct input_handler *handler, struct input_dev *dev,
		     const struct input_device_id *id)
{
	struct mousedev *mousedev = mousedev_create(dev, handler, false);
	if (IS_ERR(mousedev))
		return (int)PTR_ERR(mousedev);

	int error = mixdev_add_device(mousedev);
	if (error) {
		mousedev_destroy(mousedev);
		return error;
	}
	return 0;
}

void mousedev_disconnect(struct input_handle *handle)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->private_);

	// The mixer must let go while exist is still true, or mousedev_close_device would not take
	// back the mixer's count.
	mixdev_remove_device(mousedev);
	mousedev_destroy(mousedev);
}

// Builds a match entry that asks for EV_KEY, ev2, every listed axis and, unless it is 0, key.
constexpr struct input_device_id mousedev_id(unsigned int ev2, unsigned int key,
					     const unsigned int *axes, unsigned int naxes)
{
	struct input_device_id id{};
	id.flags = INPUT_DEVICE_ID_MATCH_EVBIT;
	input_id_set_bit(id.evbit, EV_KEY);
	input_id_set_bit(id.evbit, ev2);
	if (key) {
		id.flags |= INPUT_DEVICE_ID_MATCH_KEYBIT;
		input_id_set_bit(id.keybit, key);
	}
	id.flags |= ev2 == EV_REL ? INPUT_DEVICE_ID_MATCH_RELBIT : INPUT_DEVICE_ID_MATCH_ABSBIT;
	for (unsigned int i = 0; i < naxes; i++) {
		if (ev2 == EV_REL)
			input_id_set_bit(id.relbit, axes[i]);
		else
			input_id_set_bit(id.absbit, axes[i]);
	}
	return id;
}

// Serves relative and absolute entries alike: REL_X and ABS_X are both 0, REL_Y and ABS_Y both 1.
constexpr unsigned int XY[] = { 0, 1 };
constexpr unsigned int WHEEL[] = { REL_WHEEL };
constexpr unsigned int PAD[] = { ABS_X, ABS_Y, ABS_PRESSURE, ABS_TOOL_WIDTH };

constinit const struct input_device_id mousedev_ids[] = {
	/* A mouse: left button and X, Y. */
	mousedev_id(EV_REL, BTN_LEFT, XY, 2),
	/* A wheel alone. */
	mousedev_id(EV_REL, 0, WHEEL, 1),
	/* A tablet-like pointer. */
	mousedev_id(EV_ABS, BTN_TOUCH, XY, 2),
	/* A touchpad. */
	mousedev_id(EV_ABS, BTN_TOOL_FINGER, PAD, 4),
	/* A mouse-like absolute device (virtual machines). */
	mousedev_id(EV_ABS, BTN_LEFT, XY, 2),
	{},
};

constinit struct input_handler mousedev_handler = {
	.event = mousedev_event,
	.connect = mousedev_connect,
	.disconnect = mousedev_disconnect,
	.legacy_minors = true,
	.minor = MOUSEDEV_MINOR_BASE,
	.name = "mousedev",
	.id_table = mousedev_ids,
};

constinit struct miscdevice psaux_mouse = {
	.minor = PSMOUSE_MINOR,
	.name = "psaux",
	.fops = &mousedev_fops,
};

constinit bool psaux_registered;

int __init mousedev_init(void)
{
	// The mixer has to exist before the handler is registered, since that connects the input
	// devices already present and mousedev_connect uses mousedev_mix.
	mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
	if (IS_ERR(mousedev_mix)) {
		int error = (int)PTR_ERR(mousedev_mix);
		mousedev_mix = nullptr;
		return error;
	}

	int error = input_register_handler(&mousedev_handler);
	if (error) {
		// Destroyed before the pointer is cleared: mousedev_destroy compares with mousedev_mix to
		// know that there is no handle to unregister.
		mousedev_destroy(mousedev_mix);
		mousedev_mix = nullptr;
		return error;
	}

	// Only the second door to the mixer depends on this, so a failure is logged and the rest stays
	// in service.
	error = misc_register(&psaux_mouse);
	if (error)
		pr_warn("mousedev: could not register psaux device, error: %d\n", error);
	else
		psaux_registered = true;

	pr_info("mousedev: PS/2 mouse device common for all mice\n");
	return 0;
}

} // namespace

device_initcall(mousedev_init);
