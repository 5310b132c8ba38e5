/*
 * What the 6174 driver uses of the data-acquisition framework "mesura" and
 * its 6174 helper module "mesura_6174". The framework is not part of this
 * system: these are the records and calls the driver hands over and relies
 * on, and nothing of the framework's inner working.
 */
#pragma once
#include <varno/device.h>
#include <varno/types.h>

struct module;
struct mesura_device;

#define MESURA_NDEVCONFOPTS 32

/* Subdevice types the driver sets. */
#define MESURA_SUBD_UNUSED 0
#define MESURA_SUBD_DIO    2

/* What the user configured: a board name and options (here I/O bases). */
struct mesura_devconfig {
	char board_name[20];
	int options[MESURA_NDEVCONFOPTS];
};

struct mesura_subdevice {
	struct mesura_device *device;
	int type;
	int n_chan;
	unsigned int state;    /* the outputs' levels, one bit per channel */
	unsigned int io_bits;  /* channels configured as outputs */
	void *private_;
};

struct mesura_device {
	struct device *class_dev;
	const char *board_name;
	int n_subdevices;
	struct mesura_subdevice *subdevices;
	void *private_;
};

struct mesura_driver {
	struct mesura_driver *next;
	const char *driver_name;
	struct module *module;
	int (*attach)(struct mesura_device *dev, struct mesura_devconfig *it);
	void (*detach)(struct mesura_device *dev);
	int (*auto_attach)(struct mesura_device *dev, unsigned long context);
};

extern "C" {
/* mesura */
int mesura_driver_register(struct mesura_driver *driver);
void mesura_driver_unregister(struct mesura_driver *driver);
int mesura_alloc_subdevices(struct mesura_device *dev, int num_subdevices);
int __mesura_request_region(struct mesura_device *dev, unsigned long start, unsigned long len);
/* mesura_6174: io null means plain port I/O at iobase. */
int subdev_6174_init(struct mesura_device *dev, struct mesura_subdevice *s,
		     int (*io)(struct mesura_device *dev, int dir, int port, int data, unsigned long regbase),
		     unsigned long regbase);
unsigned long subdev_6174_regbase(struct mesura_subdevice *s);
}
