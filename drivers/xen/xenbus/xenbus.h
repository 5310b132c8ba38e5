/* Inside the xenstore client: the ring transport and the reader's steps. */
#pragma once

#include <varno/xen/xenbus.h>
#include <varno/wait.h>

extern "C" {

extern wait_queue_head_t xb_waitq;
extern int xenbus_irq;
extern struct work_struct probe_work;

int xb_write(const void *data, unsigned int len);
int xb_read(void *data, unsigned int len);
int xb_data_to_read(void);
int xb_wait_for_data_to_read(void);
int xb_init_comms(void);
void xb_deinit_comms(void);
int xs_init(void);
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

} // extern "C"
