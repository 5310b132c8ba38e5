/* Requests of /dev/xen/xenbus_backend (no data direction, type 'B'). */
#pragma once

/* The store's event channel. */
#define IOCTL_XENBUS_BACKEND_EVTCHN 0x4200
/* Hands the store to the domain in the argument's low 16 bits; answers the new event channel. */
#define IOCTL_XENBUS_BACKEND_SETUP 0x4201
