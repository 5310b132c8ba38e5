/*
 * The xenstore client and the xenbus device model: store calls,
 * transactions, watches, and the devices described in the store.
 */
#pragma once

#include <varno/types.h>
#include <varno/list.h>
#include <varno/device.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/notifier.h>
#include <varno/xen/interface.h>

enum xenstore_init {
	XS_UNKNOWN = 0,
	XS_PV = 1,
	XS_HVM = 2,
	XS_LOCAL = 3,
};

struct xenbus_transaction {
	u32 id;
};
constexpr struct xenbus_transaction XBT_NIL = { 0 };

struct xenbus_watch {
	struct list_head list;
	const char *node;
	void (*callback)(struct xenbus_watch *, const char **vec, unsigned int len);
};

struct xenbus_device {
	const char *devicetype;
	const char *nodename;
	const char *otherend;
	int otherend_id;
	struct xenbus_watch otherend_watch;
	struct device dev;
	enum xenbus_state state;
	struct completion down;
	struct work_struct work;
};

struct xenbus_device_id {
	char devicetype[32];
};

struct xenbus_driver {
	const char *name;
	const struct xenbus_device_id *ids;
	int (*probe)(struct xenbus_device *dev, const struct xenbus_device_id *id);
	void (*otherend_changed)(struct xenbus_device *dev, enum xenbus_state backend_state);
	int (*remove)(struct xenbus_device *dev);
	int (*suspend)(struct xenbus_device *dev);
	int (*resume)(struct xenbus_device *dev);
	int (*uevent)(struct xenbus_device *, struct kobj_uevent_env *);
	struct device_driver driver;
	int (*read_otherend_details)(struct xenbus_device *dev);
	int (*is_ready)(struct xenbus_device *dev);
};

static inline struct xenbus_driver *to_xenbus_driver(struct device_driver *drv)
{
	return container_of(drv, struct xenbus_driver, driver);
}

extern "C" {

int __xenbus_register_frontend(struct xenbus_driver *drv, struct module *owner, const char *mod_name);
int __xenbus_register_backend(struct xenbus_driver *drv, struct module *owner, const char *mod_name);
void xenbus_unregister_driver(struct xenbus_driver *drv);
int xenbus_dev_is_online(struct xenbus_device *dev);

extern struct xenstore_domain_interface *xen_store_interface;
extern int xen_store_evtchn;
extern unsigned long xen_store_gfn;
extern enum xenstore_init xen_store_domain_type;
extern int xenstored_ready;

char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node,
			unsigned int *num);
int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node);
void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node,
		  unsigned int *len);
int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node,
		 const char *string);
int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_transaction_start(struct xenbus_transaction *t);
int xenbus_transaction_end(struct xenbus_transaction t, int abort);
__scanf(4, 5) int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node,
			       const char *fmt, ...);
__printf(4, 5) int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node,
				 const char *fmt, ...);
int xenbus_gather(struct xenbus_transaction t, const char *dir, ...);
int register_xenbus_watch(struct xenbus_watch *watch);
void unregister_xenbus_watch(struct xenbus_watch *watch);
void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg);
void xs_suspend(void);
void xs_resume(void);
void xs_suspend_cancel(void);

/* Client helpers. */
const char *xenbus_strstate(enum xenbus_state state);
enum xenbus_state xenbus_read_driver_state(const char *path);
int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state new_state);
int xenbus_frontend_closed(struct xenbus_device *dev);
__printf(3, 4) void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...);
__printf(3, 4) void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...);
int xenbus_watch_path(struct xenbus_device *dev, const char *path, struct xenbus_watch *watch,
		      void (*callback)(struct xenbus_watch *, const char **, unsigned int));
__printf(4, 5) int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
					void (*callback)(struct xenbus_watch *, const char **,
							 unsigned int),
					const char *pathfmt, ...);
int xenbus_grant_ring(struct xenbus_device *dev, void *vaddr, unsigned int nr_pages,
		      grant_ref_t *grefs);
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port);
int xenbus_free_evtchn(struct xenbus_device *dev, int port);
/* A back end maps the peer's granted ring pages (at most XENBUS_MAX_RING_GRANTS) into this domain. */
#define XENBUS_MAX_RING_GRANTS 16
int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
			   void **vaddr);
int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr);
int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
		    grant_handle_t *handles, unsigned long *vaddrs, bool *leaked);
int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t *handles, unsigned int nr_handles,
		      unsigned long *vaddrs);
void xenbus_ring_ops_init(void);

int register_xenstore_notifier(struct notifier_block *nb);
/* Front ends left Connected or Closed by an earlier kernel walked back to Initialising. */
void xenbus_reset_state(void);
/* The name of an HVM parameter, for messages. */
const char *xen_hvm_param_name(unsigned int index);
void unregister_xenstore_notifier(struct notifier_block *nb);

} // extern "C"

static inline struct xenbus_device *to_xenbus_device(struct device *dev)
{
	return container_of(dev, struct xenbus_device, dev);
}
