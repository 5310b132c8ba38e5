/* What the context code and the request code of asynchronous I/O share. */
#pragma once
#include <varno/aio.h>

struct kmem_cache;

/* Requests ("aio_kiocb"), made at start-up. */
extern struct kmem_cache *aio_kiocb_cachep;

/* Cancels a request once; -EINVAL when it cannot be (or already was) cancelled. Caller holds ctx_lock. */
int kiocb_cancel(struct aio_kiocb *kiocb);

/* Slot 0 of the ring lies one event size into page 0, after the header. */
#define AIO_EVENTS_OFFSET (AIO_EVENTS_PER_PAGE - AIO_EVENTS_FIRST_PAGE)

/* A new live context for nr_events requests, with the reference io_setup drops; or an error pointer. */
struct kioctx *ioctx_alloc(unsigned nr_events);
