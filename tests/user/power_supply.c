/*
 * The test's battery "kt-bat" from user space: its property files (the
 * type shown though not listed, text and number properties, a property
 * without data, one not listed at all, a writable one) and the change
 * event a write causes, read from the kernel's object-event socket;
 * writes of numbers too wide for the property refused. Prints "power_supply: passed".
 */
#include "uprog.h"
#include "../../include/uapi/varno/netlink.h"
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

static const char *dir = "/sys/class/power_supply/kt-bat";

static void expect(const char *file, const char *want)
{
	char path[128], got[128];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, got, sizeof(got) - 1);
	CHECK(n >= 0);
	got[n] = 0;
	close(fd);
	if (strcmp(got, want) != 0) {
		say("unexpected content of ", 0, path);
		put(got);
	}
	CHECK(strcmp(got, want) == 0);
}

static long read_err(const char *file)
{
	char path[128], buf[64];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long r = read(fd, buf, sizeof(buf)) < 0 ? -errno : 0;
	close(fd);
	return r;
}

int main(void)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	expect("type", "Battery\n");
	expect("status", "Charging\n");
	expect("present", "1\n");
	expect("capacity", "55\n");
	expect("temp", "315\n");
	expect("model_name", "KT-1\n");
	CHECK_EQ(read_err("voltage_now"), -ENODATA);
	CHECK_EQ(read_err("current_now"), -ENOENT);
	char path[128];
	snprintf(path, sizeof(path), "%s/capacity", dir);
	CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0644);
	snprintf(path, sizeof(path), "%s/status", dir);
	CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0444);
	put("power_supply: files\n");

	/* A write changes the battery, which reports it: a "change" event with its properties. */
	int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	CHECK(s >= 0);
	struct sockaddr_nl addr;
	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = 1;
	CHECK_EQ(bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
	snprintf(path, sizeof(path), "%s/capacity", dir);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "60\n", 3), 3);
	close(fd);
	expect("capacity", "60\n");
	int seen = 0;
	for (int tries = 0; tries < 20 && !seen; tries++) {
		struct pollfd p = { s, POLLIN, 0 };
		CHECK(poll(&p, 1, 5000) == 1);
		char msg[4096];
		ssize_t n = recv(s, msg, sizeof(msg) - 1, 0);
		CHECK(n > 0);
		msg[n] = 0;
		if (strncmp(msg, "change@", 7) || !strstr(msg, "kt-bat"))
			continue;
		int name = 0, cap = 0, volt = 0;
		for (char *v = msg; v < msg + n; v += strlen(v) + 1) {
			name |= !strcmp(v, "POWER_SUPPLY_NAME=kt-bat");
			cap |= !strcmp(v, "POWER_SUPPLY_CAPACITY=60");
			volt |= !strncmp(v, "POWER_SUPPLY_VOLTAGE_NOW=", 25);
		}
		/* An earlier change (the adapter's, say) may still be on its way: ours carries the new capacity. */
		if (!cap)
			continue;
		CHECK(name && !volt);
		seen = 1;
	}
	CHECK(seen);
	close(s);
	/* Numbers an int cannot hold are refused whole, not cut to their low bits. */
	static const char *const too_wide[] = { "4294967357\n", "-2147483649\n" };
	for (unsigned int i = 0; i < sizeof(too_wide) / sizeof(too_wide[0]); i++) {
		fd = open(path, O_WRONLY);
		CHECK(fd >= 0);
		CHECK(write(fd, too_wide[i], strlen(too_wide[i])) == -1 && errno == ERANGE);
		close(fd);
	}
	expect("capacity", "60\n");
	put("power_supply: change event\n");
	put("power_supply: passed\n");
	return 0;
}
