/*
 * Directory notification (fcntl F_NOTIFY): a descriptor's watches on a
 * directory end when that descriptor is closed by its owner.
 */
#pragma once
#include <varno/fs.h>

void dnotify_flush(struct file *filp, void *id);
