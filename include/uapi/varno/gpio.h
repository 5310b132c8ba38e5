/*
 * The GPIO character devices' records (/dev/gpiochipN): chip and line
 * information, line handles and line events. Fixed layouts, the same for
 * 32-bit and 64-bit programs.
 */
#ifndef _UAPI_VARNO_GPIO_H
#define _UAPI_VARNO_GPIO_H

#define GPIOHANDLES_MAX 64

struct gpiochip_info {
	char name[32];
	char label[32];
	unsigned int lines;
};

#define GPIOLINE_FLAG_KERNEL		(1UL << 0)
#define GPIOLINE_FLAG_IS_OUT		(1UL << 1)
#define GPIOLINE_FLAG_ACTIVE_LOW	(1UL << 2)
#define GPIOLINE_FLAG_OPEN_DRAIN	(1UL << 3)
#define GPIOLINE_FLAG_OPEN_SOURCE	(1UL << 4)

struct gpioline_info {
	unsigned int line_offset;
	unsigned int flags;
	char name[32];
	char consumer[32];
};

#define GPIOHANDLE_REQUEST_INPUT	(1UL << 0)
#define GPIOHANDLE_REQUEST_OUTPUT	(1UL << 1)
#define GPIOHANDLE_REQUEST_ACTIVE_LOW	(1UL << 2)
#define GPIOHANDLE_REQUEST_OPEN_DRAIN	(1UL << 3)
#define GPIOHANDLE_REQUEST_OPEN_SOURCE	(1UL << 4)

struct gpiohandle_request {
	unsigned int lineoffsets[GPIOHANDLES_MAX];
	unsigned int flags;
	unsigned char default_values[GPIOHANDLES_MAX];
	char consumer_label[32];
	unsigned int lines;
	int fd;
};

struct gpiohandle_data {
	unsigned char values[GPIOHANDLES_MAX];
};

#define GPIOEVENT_REQUEST_RISING_EDGE	(1UL << 0)
#define GPIOEVENT_REQUEST_FALLING_EDGE	(1UL << 1)
#define GPIOEVENT_REQUEST_BOTH_EDGES	((1UL << 0) | (1UL << 1))

struct gpioevent_request {
	unsigned int lineoffset;
	unsigned int handleflags;
	unsigned int eventflags;
	char consumer_label[32];
	int fd;
};

#define GPIOEVENT_EVENT_RISING_EDGE	0x01
#define GPIOEVENT_EVENT_FALLING_EDGE	0x02

struct gpioevent_data {
	unsigned long long timestamp;
	unsigned int id;
};

#define GPIO_GET_CHIPINFO_IOCTL			0x8044B401U
#define GPIO_GET_LINEINFO_IOCTL			0xC048B402U
#define GPIO_GET_LINEHANDLE_IOCTL		0xC16CB403U
#define GPIO_GET_LINEEVENT_IOCTL		0xC030B404U
#define GPIOHANDLE_GET_LINE_VALUES_IOCTL	0xC040B408U
#define GPIOHANDLE_SET_LINE_VALUES_IOCTL	0xC040B409U

#endif
