/* The Xen virtual keyboard and pointer front end ("vkbd"). */
#pragma once
#include <varno/xen/xenbus.h>

extern "C" {
extern struct xenbus_driver xenkbd_driver;
void xenkbd_cleanup(void);
}
