/* Inside the xenstore client: the ring transport and the reader's steps. */
#pragma once

#include <varno/xen/xenbus.h>
#include <varno/wait.h>

extern "C" {

extern wait_queue_head_t xb_waitq;
extern int xenbus_irq;
extern struct work_struct probe_work;
/* The "xenwatch" thread, which may unregister watches from its own callbacks. */
extern pid_t xenwatch_pid;

int xb_write(const void *data, unsigned int len);
/* The rest of a message xb_write() began: no signal cuts it short. */
int xb_write_rest(const void *data, unsigned int len);
int xb_read(void *data, unsigned int len);
int xb_data_to_read(void);
int xb_wait_for_data_to_read(void);
int xb_init_comms(void);
void xb_deinit_comms(void);
int xs_init(void);
/*
 * Whether a passed-through request's reply (its header with the reply's
 * type and the request's tx_id, and its body) ended the transaction it named.
 */
bool xs_transaction_ended(enum xsd_sockmsg_type req_type, const struct xsd_sockmsg *reply,
			  const char *body);
void xenbus_probe(struct work_struct *work);

/*
 * One pass of the "xenbus" reader thread (read one message and sort it) and
 * of the "xenwatch" thread (run the oldest queued watch callback; false when
 * none was queued). The threads loop over these.
 */
int xs_process_msg(void);
bool xenwatch_run_one(void);
/* Sets up the store's locks and lists; xs_init() calls it first. */
void xs_init_state(void);
/* The last step of xs_init(): has the store drop watches a kernel before this one left. */
void xs_reset_watches(void);


/* A bus of xenbus devices: where its devices live in the store, and how they are named. */
struct xen_bus_type {
	const char *root;
	unsigned int levels;
	int (*get_bus_id)(char bus_id[20], const char *nodename);
	int (*probe)(struct xen_bus_type *bus, const char *type, const char *dir);
	void (*otherend_changed)(struct xenbus_watch *watch, const char **vec, unsigned int len);
	struct bus_type bus;
};

int xenbus_match(struct device *dev, struct device_driver *drv);
int xenbus_dev_probe(struct device *dev);
int xenbus_dev_remove(struct device *dev);
void xenbus_dev_shutdown(struct device *dev);
int xenbus_dev_suspend(struct device *dev);
int xenbus_dev_resume(struct device *dev);
int xenbus_dev_cancel(struct device *dev);
/* nodename, devtype and modalias of every device on either bus. */
extern const struct attribute_group *xenbus_dev_groups[];
int xenbus_probe_backend_init(void);
/* Takes the store's event channel again after a resume. */
int xenbus_resume_cb(struct notifier_block *nb, unsigned long action, void *data);
int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus,
				  struct module *owner, const char *mod_name);
int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename);
int xenbus_probe_devices(struct xen_bus_type *bus);
void xenbus_dev_changed(const char *node, struct xen_bus_type *bus);
int xenbus_read_otherend_details(struct xenbus_device *xendev, const char *id_node,
				 const char *path_node);
void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len,
			     int ignore_on_shutdown);
int xenbus_probe_frontend_init(void);

/* The operations of /dev/xen/xenbus and /dev/xen/xenbus_backend. */
extern const struct file_operations xen_xenbus_fops;
extern const struct file_operations xenbus_backend_fops;

} // extern "C"
