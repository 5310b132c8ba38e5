/*
 * A C2 port for the core class's tests: the two lines are simulated, and a
 * simulated target on them decodes the frames (address write and read, data
 * write and read with their WAIT) and answers as a small microcontroller:
 * device id 0x16, revision 0x01, and 30 blocks x 512 bytes of flash behind
 * the flash programming control and data registers.
 *
 * A frame starts when the host turns the data line to output after its
 * START strobe; everything else is counted in clock strobes.
 *
 * At load a second port is registered and removed again, read from within
 * its announcement (early_flash_size); and a port is registered while
 * another is on its way out, from within that one's removal announcement
 * (reuse_err).
 */
#include "../../drivers/misc/c2port/c2port.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned short BLOCK_SIZE = 512, BLOCKS = 30;
constexpr unsigned int FLASH = BLOCK_SIZE * BLOCKS;
constexpr u8 DEV_ID = 0x16, REV_ID = 0x01;

/* The target never raises the data line in WAIT (a dead target). */
bool never_ready;
/* WAIT strobes the target saw (the host gives up after 20). */
int wait_strobes;
/* Flash programming was enabled, commands the target took. */
int enables, commands;

struct c2port_device *port;
u8 flash[FLASH];

/* The lines. */
int ck = 1, host_bit, target_bit = 1, lines_taken;

/* Frame decoding. */
enum Phase { IDLE, INS, AW_ADDR, AR_DATA, DW_LEN, DW_DATA, DR_LEN, WAIT, DR_DATA, STOP };
Phase phase = IDLE;
int nbits;
u8 ins, value;
bool is_write; /* data frame: write (true) or read */

/* Target registers. */
u8 ar;         /* the selected register */
u8 fpctl_seq;  /* flash programming enable sequence seen so far */
bool flash_on;
enum Fp { FP_IDLE, FP_STATUS, FP_ARGS, FP_STATUS2, FP_DATA, FP_ARM } fp = FP_IDLE;
u8 fp_cmd, fp_args[3];
int fp_nargs;
unsigned int fp_addr, fp_count;

/* A data write reached the target. */
void data_written(u8 v)
{
	if (ar == 0x02) {
		fpctl_seq = (fpctl_seq == 0 && v == 0x02) ? 1 : (fpctl_seq == 1 && v == 0x01) ? 2 : 0;
		if (fpctl_seq == 2) {
			flash_on = true;
			enables++;
		}
		return;
	}
	if (ar != 0xB4)
		return;
	switch (fp) {
	case FP_IDLE:
		fp_cmd = v;
		fp = FP_STATUS;
		commands++;
		break;
	case FP_ARGS:
	case FP_ARM:
		fp_args[fp_nargs++] = v;
		if (fp_nargs < 3)
			break;
		if (fp == FP_ARM) {
			if (fp_args[0] == 0xDE && fp_args[1] == 0xAD && fp_args[2] == 0xA5)
				memset(flash, 0xff, sizeof(flash));
			fp = FP_IDLE;
		} else {
			fp_addr = (unsigned int)fp_args[0] << 8 | fp_args[1];
			fp_count = fp_args[2] ? fp_args[2] : 256;
			fp = FP_STATUS2;
		}
		break;
	case FP_DATA:
		if (fp_cmd == 0x07 && fp_addr < FLASH)
			flash[fp_addr] = v;
		fp_addr++;
		if (!--fp_count)
			fp = FP_IDLE;
		break;
	default:
		fp = FP_IDLE;
	}
}

/* What a data read returns. */
u8 data_read()
{
	switch (ar) {
	case 0x00: return DEV_ID;
	case 0x01: return REV_ID;
	case 0xB4: break;
	default: return 0;
	}
	switch (fp) {
	case FP_STATUS: {
		bool ok = flash_on && (fp_cmd == 0x03 || fp_cmd == 0x06 || fp_cmd == 0x07);
		fp_nargs = 0;
		fp = !ok ? FP_IDLE : fp_cmd == 0x03 ? FP_ARM : FP_ARGS;
		return ok ? 0x0D : 0x00;
	}
	case FP_STATUS2:
		fp = FP_DATA;
		return 0x0D;
	case FP_DATA: {
		u8 v = fp_addr < FLASH ? flash[fp_addr] : 0xff;
		fp_addr++;
		if (!--fp_count)
			fp = FP_IDLE;
		return v;
	}
	default:
		return 0;
	}
}

/* One rising clock edge. */
void strobe()
{
	switch (phase) {
	case IDLE: /* START, or a reset pulse */
	case STOP:
		phase = IDLE;
		break;
	case INS:
		ins |= (u8)(host_bit << nbits);
		if (++nbits < 2)
			break;
		nbits = 0;
		value = 0;
		if (ins == 3) {
			phase = AW_ADDR;
		} else if (ins == 2) { /* address read: the status */
			phase = AR_DATA;
			value = 0x01; /* output ready, input never busy */
			target_bit = value & 1;
		} else {
			is_write = ins == 1;
			phase = is_write ? DW_LEN : DR_LEN;
		}
		break;
	case AW_ADDR:
		value |= (u8)(host_bit << nbits);
		if (++nbits == 8) {
			ar = value;
			phase = STOP;
		}
		break;
	case AR_DATA:
		/* The host samples after this strobe: put up the next bit. */
		target_bit = (value >> nbits) & 1;
		if (++nbits == 8)
			phase = STOP;
		break;
	case DW_LEN:
	case DR_LEN:
		if (++nbits < 2)
			break;
		nbits = 0;
		phase = phase == DW_LEN ? DW_DATA : WAIT;
		break;
	case DW_DATA:
		value |= (u8)(host_bit << nbits);
		if (++nbits == 8) {
			nbits = 0;
			phase = WAIT;
		}
		break;
	case WAIT:
		wait_strobes++;
		target_bit = never_ready ? 0 : 1;
		if (never_ready)
			break;
		if (is_write) {
			data_written(value);
			phase = STOP;
		} else {
			value = data_read();
			phase = DR_DATA;
		}
		break;
	case DR_DATA:
		target_bit = (value >> nbits) & 1;
		if (++nbits == 8)
			phase = STOP;
		break;
	}
}

void sim_access(struct c2port_device *, int status)
{
	lines_taken = status;
}

void sim_c2d_dir(struct c2port_device *, int dir)
{
	/* The host drives the line only right after a START: a new frame. */
	if (dir == 0) {
		phase = INS;
		nbits = 0;
		ins = 0;
	}
}

int sim_c2d_get(struct c2port_device *)
{
	return target_bit;
}

void sim_c2d_set(struct c2port_device *, int status)
{
	host_bit = status ? 1 : 0;
}

void sim_c2ck_set(struct c2port_device *, int status)
{
	if (status && !ck)
		strobe();
	ck = status ? 1 : 0;
}

struct c2port_ops sim_ops = {
	.block_size = BLOCK_SIZE,
	.blocks_num = BLOCKS,
	.access = sim_access,
	.c2d_dir = sim_c2d_dir,
	.c2d_get = sim_c2d_get,
	.c2d_set = sim_c2d_set,
	.c2ck_set = sim_c2ck_set,
};

/*
 * With big set, a second port on the same lines and target claims 256
 * blocks x 512 bytes: more than the block commands' 16-bit addresses reach.
 */
bool big;
struct c2port_ops big_ops = {
	.block_size = 512,
	.blocks_num = 256,
	.access = sim_access,
	.c2d_dir = sim_c2d_dir,
	.c2d_get = sim_c2d_get,
	.c2d_set = sim_c2d_set,
	.c2ck_set = sim_c2ck_set,
};
struct c2port_device *big_port;

/*
 * flash_size of a second port as read from within its announcement: the
 * class's uevent hook runs once the device's files exist, where a reader
 * woken by the uevent would read them.
 */
int early_flash_size = -1;

ssize_t show_attr(struct device *dev, const char *name, char *buf)
{
	for (const struct attribute_group **g = dev->class_->dev_groups; g && *g; g++)
		for (struct attribute **a = (*g)->attrs; a && *a; a++)
			if (!strcmp((*a)->name, name)) {
				auto *da = container_of(*a, struct device_attribute, attr);
				return da->show(dev, da, buf);
			}
	return -ENOENT;
}

int early_uevent(struct device *dev, struct kobj_uevent_env *)
{
	if (dev == port->dev || early_flash_size != -1)
		return 0;
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return 0;
	early_flash_size = -2;
	if (show_attr(dev, "flash_size", buf) > 0) {
		early_flash_size = 0;
		for (const char *c = buf; *c >= '0' && *c <= '9'; c++)
			early_flash_size = early_flash_size * 10 + (*c - '0');
	}
	kfree(buf);
	return 0;
}

void read_a_new_port_early()
{
	struct class_ *cls = port->dev->class_;
	cls->dev_uevent = early_uevent;
	struct c2port_device *early = c2port_device_register("c2early", &sim_ops);
	cls->dev_uevent = nullptr;
	if (!IS_ERR(early))
		c2port_device_unregister(early);
}

/*
 * The registration's result (0 or the error) of a port registered while
 * another leaves: from the class's uevent hook during the leaving port's
 * removal announcement, when its device directory still exists. An id the
 * leaving port still has a device for must not be handed out again.
 */
int reuse_err = 1;
bool leaving;

int reuse_uevent(struct device *, struct kobj_uevent_env *)
{
	if (!leaving)
		return 0;
	leaving = false;
	struct c2port_device *reused = c2port_device_register("c2reuse", &sim_ops);
	reuse_err = IS_ERR(reused) ? (int)PTR_ERR(reused) : 0;
	if (!IS_ERR(reused))
		c2port_device_unregister(reused);
	return 0;
}

void register_while_one_leaves()
{
	struct class_ *cls = port->dev->class_;
	struct c2port_device *leaver = c2port_device_register("c2leave", &sim_ops);
	if (IS_ERR(leaver)) {
		reuse_err = (int)PTR_ERR(leaver);
		return;
	}
	cls->dev_uevent = reuse_uevent;
	leaving = true;
	c2port_device_unregister(leaver);
	leaving = false;
	cls->dev_uevent = nullptr;
}

} // namespace

module_param(reuse_err, int, 0444);
module_param(early_flash_size, int, 0444);
module_param(big, bool, 0444);
module_param(never_ready, bool, 0644);
module_param(wait_strobes, int, 0644);
module_param(enables, int, 0444);
module_param(commands, int, 0444);
module_param(lines_taken, int, 0444);

static int c2port_test_init(void)
{
	for (unsigned int i = 0; i < FLASH; i++)
		flash[i] = (u8)(i * 7 + (i >> 8));
	/* Registration refuses ops without the line callbacks. */
	struct c2port_ops incomplete = sim_ops;
	incomplete.c2d_get = nullptr;
	struct c2port_device *bad = c2port_device_register("bad", &incomplete);
	if (!IS_ERR(bad) || PTR_ERR(bad) != -EINVAL) {
		pr_err("c2port_test: an incomplete port was not refused\n");
		if (!IS_ERR(bad))
			c2port_device_unregister(bad);
		return -EINVAL;
	}
	port = c2port_device_register("c2sim", &sim_ops);
	if (IS_ERR(port))
		return (int)PTR_ERR(port);
	read_a_new_port_early();
	register_while_one_leaves();
	if (big) {
		big_port = c2port_device_register("c2big", &big_ops);
		if (IS_ERR(big_port)) {
			c2port_device_unregister(port);
			return (int)PTR_ERR(big_port);
		}
	}
	return 0;
}

static void c2port_test_exit(void)
{
	if (big)
		c2port_device_unregister(big_port);
	c2port_device_unregister(port);
}

module_init(c2port_test_init);
module_exit(c2port_test_exit);

MODULE_LICENSE("GPL");
