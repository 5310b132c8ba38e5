/*
 * What the tests call of the framework stand-ins (tests/modules/
 * mesura.cpp and mesura_6174.cpp) beside the six calls the 6174 driver uses.
 */
#pragma once
#include "../../drivers/staging/mesura/mesura.h"

extern "C" {
/* Configures a device named board with a driver's attach: the device or an error pointer. */
struct mesura_device *mesura_standin_attach(const char *driver_name, const char *board,
					    const int *options, int n_options);
/* The driver's detach, then the device is freed. */
void mesura_standin_detach(struct mesura_device *dev);
/* Channel chan of a 6174 subdevice an output (1) or an input (0). */
int subdev_6174_config(struct mesura_subdevice *s, int chan, int output);
/* Sets the masked output channels to bits; returns the levels of all 24. */
unsigned int subdev_6174_bits(struct mesura_subdevice *s, unsigned int mask, unsigned int bits);
/* The simulated chip at base: port 0-2 drives its inputs (drive >= 0) and returns the
 * output latch; port 3 returns the control word; -ENOENT when no chip was touched there. */
int mesura_6174_sim(unsigned long base, int port, int drive);
}
