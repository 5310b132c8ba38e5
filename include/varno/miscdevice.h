/*
 * Misc devices: drivers that need a single character node share major 10
 * and are told apart by minor. A driver fills a miscdevice and registers
 * it; the node appears through the class "misc".
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/fs.h>

struct device;
struct attribute_group;

/* Fixed minors of the system's misc devices. */
#define PSMOUSE_MINOR		1
#define WATCHDOG_MINOR		130
#define AGPGART_MINOR		175
#define MICROCODE_MINOR		184
#define MCELOG_MINOR		227
#define HPET_MINOR		228
#define SNAPSHOT_MINOR		231
/* Ask for a dynamic minor (63 downwards). */
#define MISC_DYNAMIC_MINOR	255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

extern "C" {
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
}
