/*
 * A GPIO chip's character device from user space (gpio_cdev MAJOR MINOR,
 * through a node made here), on the test's fake chip whose line 0 drives
 * line 1 (with its interrupt): chip and line information, line handles
 * with their refusals, values set and read, and edge events of line 1
 * polled and read. Prints "gpio_cdev: passed".
 */
#include "uprog.h"
#include "../../include/uapi/varno/gpio.h"
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static long xioctl(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static struct gpiohandle_request handle_req(unsigned int flags, unsigned int lines)
{
	struct gpiohandle_request r;
	memset(&r, 0, sizeof(r));
	r.flags = flags;
	r.lines = lines;
	strcpy(r.consumer_label, "prog");
	return r;
}

int main(int argc, char **argv)
{
	CHECK(argc == 3);
	const char *node = "/gpio_cdev_node";
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(atoi(argv[1]), atoi(argv[2]))), 0);
	int fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	unlink(node);

	struct gpiochip_info ci;
	CHECK_EQ(xioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &ci), 0);
	CHECK(!strncmp(ci.name, "gpiochip", 8));
	CHECK(!strcmp(ci.label, "fake-cdev"));
	CHECK_EQ(ci.lines, 8);
	struct gpioline_info li;
	memset(&li, 0, sizeof(li));
	li.line_offset = 2;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), 0);
	CHECK(!strcmp(li.name, "gamma") && li.consumer[0] == 0 && li.flags == 0);
	li.line_offset = 8;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), -EINVAL);
	CHECK_EQ(xioctl(fd, 0xB4FF, &li), -EINVAL);
	put("gpio_cdev: chip and line information\n");

	/* Handles: 1 to 64 lines, offsets in range, known flags; a failed request gives its lines back. */
	struct gpiohandle_request hr = handle_req(GPIOHANDLE_REQUEST_OUTPUT, 0);
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &hr), -EINVAL);
	hr.lines = 65;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &hr), -EINVAL);
	hr = handle_req(GPIOHANDLE_REQUEST_OUTPUT, 2);
	hr.lineoffsets[0] = 3;
	hr.lineoffsets[1] = 8;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &hr), -EINVAL);
	li.line_offset = 3;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), 0);
	/* Free again (it stays the output it was made). */
	CHECK(!(li.flags & GPIOLINE_FLAG_KERNEL) && li.consumer[0] == 0);
	hr = handle_req(0x20, 1);
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &hr), -EINVAL);

	hr = handle_req(GPIOHANDLE_REQUEST_OUTPUT, 2);
	hr.lineoffsets[0] = 0;
	hr.lineoffsets[1] = 2;
	hr.default_values[0] = 0;
	hr.default_values[1] = 1;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &hr), 0);
	int h = hr.fd;
	CHECK(h > fd);
	CHECK_EQ(fcntl(h, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	li.line_offset = 2;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), 0);
	CHECK(!strcmp(li.consumer, "prog"));
	CHECK_EQ(li.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT);
	struct gpiohandle_request busy = handle_req(GPIOHANDLE_REQUEST_INPUT, 1);
	busy.lineoffsets[0] = 2;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &busy), -EBUSY);

	struct gpiohandle_data hd;
	CHECK_EQ(xioctl(h, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &hd), 0);
	CHECK(hd.values[0] == 0 && hd.values[1] == 1 && hd.values[2] == 0);
	put("gpio_cdev: line handles\n");

	/* Events of line 1, which line 0 drives. */
	struct gpioevent_request er;
	memset(&er, 0, sizeof(er));
	er.lineoffset = 1;
	er.handleflags = GPIOHANDLE_REQUEST_OUTPUT;
	er.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &er), -EINVAL);
	er.handleflags = GPIOHANDLE_REQUEST_INPUT;
	er.eventflags = 4;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &er), -EINVAL);
	er.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
	strcpy(er.consumer_label, "watcher");
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &er), 0);
	int ev = er.fd;
	struct gpioevent_data e[3];
	CHECK_EQ(fcntl(ev, F_SETFL, O_NONBLOCK), 0);
	CHECK_EQ(read(ev, e, sizeof(e)) < 0 ? -errno : 0, -EAGAIN);
	CHECK_EQ(fcntl(ev, F_SETFL, 0), 0);

	/* Up, down, up: three edges. Values of 2 count as 1. */
	static const unsigned char steps[3] = { 2, 0, 1 };
	for (int i = 0; i < 3; i++) {
		memset(&hd, 0, sizeof(hd));
		hd.values[0] = steps[i];
		hd.values[1] = 1;
		CHECK_EQ(xioctl(h, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &hd), 0);
		struct pollfd p = { ev, POLLIN, 0 };
		CHECK_EQ(poll(&p, 1, 10000), 1);
		/* Each edge is read before the next is made: the thread sees the level of its own edge. */
		CHECK_EQ(read(ev, &e[i], sizeof(e[i])), (long)sizeof(e[i]));
	}
	CHECK_EQ(e[0].id, GPIOEVENT_EVENT_RISING_EDGE);
	CHECK_EQ(e[1].id, GPIOEVENT_EVENT_FALLING_EDGE);
	CHECK_EQ(e[2].id, GPIOEVENT_EVENT_RISING_EDGE);
	/* Wall-clock nanoseconds: after 2020, in order. */
	CHECK(e[0].timestamp > 1577836800ULL * 1000000000ULL);
	CHECK(e[0].timestamp <= e[1].timestamp && e[1].timestamp <= e[2].timestamp);
	char small[15];
	CHECK_EQ(read(ev, small, sizeof(small)) < 0 ? -errno : 0, -EINVAL);
	CHECK_EQ(xioctl(ev, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &hd), 0);
	CHECK_EQ(hd.values[0], 1);
	CHECK_EQ(xioctl(ev, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &hd), -EINVAL);
	put("gpio_cdev: line events\n");

	/* Closing gives the lines back. */
	close(ev);
	close(h);
	li.line_offset = 2;
	CHECK_EQ(xioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), 0);
	CHECK(li.consumer[0] == 0 && !(li.flags & GPIOLINE_FLAG_KERNEL));
	close(fd);
	put("gpio_cdev: passed\n");
	return 0;
}
