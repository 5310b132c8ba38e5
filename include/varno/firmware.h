/*
 * Firmware images for drivers: looked up in the built-in table, in the
 * shared cache of images already loaded, in /lib/firmware and its siblings,
 * and (for asynchronous requests without uevent) through a user-space agent
 * writing to /sys/class/firmware/<name>. drivers/base/firmware_class.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct device;
struct module;
struct page;

struct firmware {
	size_t size;
	const u8 *data;
	struct page **pages; /* the pages of an image written by the user-space agent */
	void *priv;          /* the owning firmware_buf; none for a built-in image */
};

struct builtin_fw {
	const char *name;
	void *data;
	unsigned long size;
};

#ifdef __cplusplus
extern "C" {
#endif
int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device);
int request_firmware_direct(const struct firmware **firmware_p, const char *name,
			    struct device *device);
int request_firmware_into_buf(const struct firmware **firmware_p, const char *name,
			      struct device *device, void *buf, size_t size);
int request_firmware_nowait(struct module *module, bool uevent, const char *name,
			    struct device *device, gfp_t gfp, void *context,
			    void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
#ifdef __cplusplus
}
#endif
