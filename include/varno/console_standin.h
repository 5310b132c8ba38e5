/*
 * STAND-IN: the console node's operations until the terminal layer exists
 * (drivers/tty/console_standin.cpp).
 */
#pragma once
#include <varno/kdev_t.h>

struct file_operations;

#ifdef __cplusplus
extern "C" {
#endif
/* The operations of character device rdev when the stand-in serves it, else nullptr. */
const struct file_operations *console_standin_fops_for(dev_t rdev);
#ifdef __cplusplus
}
#endif
