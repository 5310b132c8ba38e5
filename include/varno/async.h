/*
 * Asynchronous function calls: slow start-up steps run in parallel on the
 * unbound system work queue. Each call gets an ordering cookie; waiting for
 * a cookie waits for every call scheduled before it.
 *
 *	async_cookie_t c = async_schedule(probe, dev);
 *	...
 *	async_synchronize_cookie(c + 1);	// probe(dev, c) has finished
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

/* Waits for everything. */
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ULL)

struct async_domain {
	struct list_head pending;  /* entries in cookie order */
	unsigned registered : 1;   /* waited for by the domain-less calls */
};

/* A domain the global synchronisation calls wait for. */
#define ASYNC_DOMAIN(_name) \
	struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 1 }
/* A domain only waited for by name. */
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
	struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 0 }

#ifdef __cplusplus
extern "C" {
#endif
extern struct async_domain async_dfl_domain;

async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
#ifdef __cplusplus
}
#endif
