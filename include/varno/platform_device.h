/*
 * The platform bus: devices no probing bus can discover (legacy PC devices,
 * firmware-described and pseudo devices), each with a name, an instance
 * number and a list of hardware resources. drivers/base/platform.cpp.
 */
#pragma once
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/list.h>

/* Ties platform devices and their drivers to the generic driver core and wraps the common ways of
   registering them. A platform device embeds a generic device and a platform driver embeds a
   generic driver, so the core works on the embedded part and the container_of macros lead back to
   the whole. The inline registration helpers fill a zeroed platform_device_info and pass it to
   platform_device_register_full(). Driver data is kept in the embedded device, not in the platform
   structure. */
struct mfd_cell;
struct property_entry;
struct fwnode_handle;
struct module;

/* Both special values are negative, so neither collides with an instance number counted from 0. */
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

/* Counts the terminating NUL: an id table name holds at most 19 characters, while
   platform_device.name is a pointer without that limit. */
#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct pdev_archdata {};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	/* Embedded by value because to_platform_device() subtracts this member's offset; a pointer
	   here would break the conversion. */
	struct device dev;
	/* Length of the resource array; the two must change together. */
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	/* Owned; when set, only the driver of that name may bind. */
	char *driver_override;
	struct mfd_cell *mfd_cell;
	struct pdev_archdata archdata;
};

/* Unchecked arithmetic: x must point to the dev member of a platform_device. Since dev is not the
   first member, a null x does not come back as null. */
#define to_platform_device(x) container_of((x), struct platform_device, dev)

struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	const char *name;
	/* Zero is a real instance number, so a zeroed structure asks for instance 0; a device without
	   one needs PLATFORM_DEVID_NONE set explicitly. */
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const struct property_entry *properties;
};

struct platform_driver {
	int (*probe)(struct platform_device *);
	int (*remove)(struct platform_device *);
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, pm_message_t state);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
};

#define to_platform_driver(drv) container_of((drv), struct platform_driver, driver)

/* Drivers needed before the driver core is up (nothing here uses them yet). */
struct early_platform_driver {
	const char *class_str;
	struct platform_driver *pdrv;
	struct list_head list;
	int requested_id;
	char *buffer;
	int bufsize;
};

/* Has the same value as PLATFORM_DEVID_AUTO (-2), so the number's meaning depends on the field
   that holds it. */
#define EARLY_PLATFORM_ID_UNSET (-2)
#define EARLY_PLATFORM_ID_ERROR (-3)

extern "C" {
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add_properties(struct platform_device *pdev,
				   const struct property_entry *properties);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
/* The array has no terminator; num alone bounds it. */
int platform_add_devices(struct platform_device **devs, int num);

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_irq_count(struct platform_device *dev);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
				struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(struct platform_driver *driver, int (*probe)(struct platform_device *),
			    struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size, struct module *module);

int platform_bus_init(void);

void early_platform_add_devices(struct platform_device **devs, int num);
int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
}

static inline int platform_driver_register(struct platform_driver *drv)
{
	/* The null owner means no module is recorded through this wrapper; a caller that has one
	   passes it to __platform_driver_register() directly. */
	return __platform_driver_register(drv, nullptr);
}

static inline struct platform_device *platform_device_register_simple(
	const char *name, int id, const struct resource *res, unsigned int num)
{
	/* Zeroing leaves parent, fwnode, data, dma_mask and properties unset. The structure lives on
	   this stack frame, so its address is valid only during the call below. */
	struct platform_device_info info = {};

	info.name = name;
	info.id = id;
	info.res = res;
	info.num_res = num;
	return platform_device_register_full(&info);
}

static inline struct platform_device *platform_device_register_data(
	struct device *parent, const char *name, int id, const void *data, size_t size)
{
	/* Here the resources stay empty: res is null and num_res is 0. */
	struct platform_device_info info = {};

	info.parent = parent;
	info.name = name;
	info.id = id;
	info.data = data;
	info.size_data = size;
	return platform_device_register_full(&info);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	/* Reads the same slot as dev_get_drvdata() on the embedded device, so code holding only the
	   generic device sees the same pointer. */
	return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}
