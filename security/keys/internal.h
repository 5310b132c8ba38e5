/* What the key service's files share: the serial tree the collector walks. */
#pragma once
#include <varno/key.h>

extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
