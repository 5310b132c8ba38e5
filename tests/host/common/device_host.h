/*
 * The device core as host tests of its users need it (device_host.cpp):
 * a device is prepared with device_initialize and its attribute files are
 * recorded by name instead of appearing in sysfs.
 */
#pragma once

struct device;

/* The attribute file of that name the device has, or null. */
const struct device_attribute *device_host_find_file(struct device *dev, const char *name);
/* The next device_create_file fails with err (0: none fails). */
void device_host_fail_next_create(int err);
