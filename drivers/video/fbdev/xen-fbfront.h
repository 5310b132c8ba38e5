/* The Xen virtual frame buffer front end ("vfb"). */
#pragma once
#include <varno/xen/xenbus.h>

extern "C" {
extern struct xenbus_driver xenfb_driver;
void xenfb_cleanup(void);
}
