/*
 * The C2 port class (module core): a board driver that owns a port's two
 * lines (the clock C2CK and the bidirectional data line C2D) registers it
 * with callbacks that drive them; the class speaks the C2 protocol over
 * those callbacks and gives user space /sys/class/c2port/c2port<id>.
 */
#pragma once
#include <varno/device.h>
#include <varno/mutex.h>

#define C2PORT_NAME_LEN 32

struct c2port_device;

/* Supplied and owned by the board driver. */
struct c2port_ops {
	unsigned short block_size; /* bytes per flash block */
	unsigned short blocks_num;
	void (*access)(struct c2port_device *dev, int status); /* connect (1) or release (0) the lines */
	void (*c2d_dir)(struct c2port_device *dev, int dir);   /* 0 output, 1 input */
	int (*c2d_get)(struct c2port_device *dev);
	void (*c2d_set)(struct c2port_device *dev, int status);
	void (*c2ck_set)(struct c2port_device *dev, int status);
};

struct c2port_device {
	unsigned int access : 1;       /* the lines are taken */
	unsigned int flash_access : 1; /* flash programming enabled */
	int id;
	char name[C2PORT_NAME_LEN];
	struct c2port_ops *ops;
	struct mutex mutex; /* one protocol exchange at a time */
	struct device *dev;
	void *private_data;
};

extern "C" {
/* The new port, or an error pointer; the board may set private_data afterwards. */
struct c2port_device *c2port_device_register(const char *name, struct c2port_ops *ops);
void c2port_device_unregister(struct c2port_device *dev);
}
