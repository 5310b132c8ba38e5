/*
 * STAND-IN for the framework's 6174 helper module "mesura_6174", which is
 * not part of this system: subdev_6174_init and subdev_6174_regbase with the
 * results the 6174 driver relies on, and the digital-I/O paths of a 6174
 * subdevice for the tests.
 *
 * QEMU has no 6174 chip, so the default I/O (no callback given) goes to a
 * simulated chip per base: three data ports and the control register. The
 * control word follows the chip's mode-0 layout: bit 4 port A input, bit 1
 * port B input, bits 3 and 0 the upper and lower halves of port C input.
 */
#include "mesura_standin.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr int CR = 3;           /* the control register's port */
constexpr u8 CR_MODE_SET = 0x80;
constexpr u8 CR_A_IO = 0x10, CR_B_IO = 0x02, CR_C_LO_IO = 0x01, CR_C_HI_IO = 0x08;

struct sim_chip {
	unsigned long base; /* 0: free slot */
	u8 out[3];          /* what was written to each data port */
	u8 in[3];           /* what the outside drives on each data port */
	u8 cr;
};
constexpr int NR_SIM = 40;
sim_chip sim[NR_SIM];
DEFINE_SPINLOCK(sim_lock);

/* subdev_6174_init refuses this base (0: none), for the driver's failure path. */
int fail_base;

struct sub_6174 {
	unsigned long regbase;
	int (*io)(struct mesura_device *dev, int dir, int port, int data, unsigned long regbase);
};

sim_chip *sim_find(unsigned long base, bool create)
{
	sim_chip *free_slot = nullptr;
	for (auto &c : sim) {
		if (c.base == base)
			return &c;
		if (!c.base && !free_slot)
			free_slot = &c;
	}
	if (create && free_slot) {
		*free_slot = {};
		free_slot->base = base;
	}
	return create ? free_slot : nullptr;
}

/* The simulated chip: a data port reads what drives it (the output latch when it is an output). */
int sim_io(struct mesura_device *, int dir, int port, int data, unsigned long regbase)
{
	unsigned long flags;
	spin_lock_irqsave(&sim_lock, flags);
	sim_chip *c = sim_find(regbase, true);
	int ret = 0;
	if (!c) {
		ret = -ENOSPC;
	} else if (dir) {
		if (port == CR)
			c->cr = (u8)data;
		else
			c->out[port] = (u8)data;
	} else if (port == CR) {
		ret = c->cr;
	} else {
		u8 input_mask = port == 0 ? ((c->cr & CR_A_IO) ? 0xff : 0)
			      : port == 1 ? ((c->cr & CR_B_IO) ? 0xff : 0)
					  : (u8)(((c->cr & CR_C_LO_IO) ? 0x0f : 0) | ((c->cr & CR_C_HI_IO) ? 0xf0 : 0));
		ret = (c->in[port] & input_mask) | (c->out[port] & (u8)~input_mask);
	}
	spin_unlock_irqrestore(&sim_lock, flags);
	return ret;
}

sub_6174 *priv(struct mesura_subdevice *s)
{
	return (sub_6174 *)s->private_;
}

int do_io(struct mesura_subdevice *s, int dir, int port, int data)
{
	return priv(s)->io(s->device, dir, port, data, priv(s)->regbase);
}

/* The control word for the subdevice's output channels. */
void do_config(struct mesura_subdevice *s)
{
	u8 cr = CR_MODE_SET;
	if (!(s->io_bits & 0x0000ff))
		cr |= CR_A_IO;
	if (!(s->io_bits & 0x00ff00))
		cr |= CR_B_IO;
	if (!(s->io_bits & 0x0f0000))
		cr |= CR_C_LO_IO;
	if (!(s->io_bits & 0xf00000))
		cr |= CR_C_HI_IO;
	do_io(s, 1, CR, cr);
}

} // namespace

module_param(fail_base, int, 0644);

extern "C" int subdev_6174_init(struct mesura_device *, struct mesura_subdevice *s,
				int (*io)(struct mesura_device *dev, int dir, int port, int data,
					  unsigned long regbase),
				unsigned long regbase)
{
	if (fail_base && regbase == (unsigned long)fail_base)
		return -EIO;
	auto *p = (sub_6174 *)kzalloc(sizeof(sub_6174), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->regbase = regbase;
	p->io = io ? io : sim_io;
	s->private_ = p;
	s->type = MESURA_SUBD_DIO;
	s->n_chan = 24;
	s->io_bits = 0; /* every channel an input */
	s->state = 0;
	do_config(s);
	return 0;
}
EXPORT_SYMBOL(subdev_6174_init);

extern "C" unsigned long subdev_6174_regbase(struct mesura_subdevice *s)
{
	return priv(s)->regbase;
}
EXPORT_SYMBOL(subdev_6174_regbase);

/* Channel chan an output (1) or an input (0): its whole port (or half port C) follows. */
extern "C" int subdev_6174_config(struct mesura_subdevice *s, int chan, int output)
{
	if (chan < 0 || chan >= s->n_chan)
		return -EINVAL;
	unsigned int mask = chan < 8 ? 0x0000ff : chan < 16 ? 0x00ff00 : chan < 20 ? 0x0f0000 : 0xf00000;
	if (output)
		s->io_bits |= mask;
	else
		s->io_bits &= ~mask;
	do_config(s);
	return 0;
}
EXPORT_SYMBOL(subdev_6174_config);

/* Sets the masked output bits, then returns the levels of all 24 channels. */
extern "C" unsigned int subdev_6174_bits(struct mesura_subdevice *s, unsigned int mask, unsigned int bits)
{
	if (mask) {
		s->state = (s->state & ~mask) | (bits & mask);
		for (int port = 0; port < 3; port++)
			if (mask & (0xffu << (8 * port)))
				do_io(s, 1, port, (s->state >> (8 * port)) & 0xff);
	}
	unsigned int val = 0;
	for (int port = 0; port < 3; port++)
		val |= (unsigned int)(do_io(s, 0, port, 0) & 0xff) << (8 * port);
	return val;
}
EXPORT_SYMBOL(subdev_6174_bits);

/* The simulated chip at base: drive its inputs, read its control word and output latches. */
extern "C" int mesura_6174_sim(unsigned long base, int port, int drive)
{
	unsigned long flags;
	spin_lock_irqsave(&sim_lock, flags);
	sim_chip *c = sim_find(base, false);
	int ret = -ENOENT;
	if (c) {
		if (port == CR) {
			ret = c->cr;
		} else {
			if (drive >= 0)
				c->in[port] = (u8)drive;
			ret = c->out[port];
		}
	}
	spin_unlock_irqrestore(&sim_lock, flags);
	return ret;
}
EXPORT_SYMBOL(mesura_6174_sim);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test stand-in of the mesura 6174 helper module");
