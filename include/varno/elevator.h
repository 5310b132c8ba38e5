/*
 * I/O schedulers of request-function queues: the scheduler types, the
 * per-queue instance and the services every scheduler shares (back-merge
 * hash, sector-sorted trees, dispatch-list placement).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/kobject.h>
#include <varno/rbtree.h>
#include <varno/sysfs.h>
#include <varno/gfp.h>
#include <varno/iocontext.h>

struct request_queue;
struct request;
struct bio;
struct io_context;
struct elevator_queue;
struct elevator_type;
struct module;
struct kmem_cache;

/* Merge kinds. */
enum {
	ELEVATOR_NO_MERGE = 0,
	ELEVATOR_FRONT_MERGE = 1,
	ELEVATOR_BACK_MERGE = 2,
};

/* Insertion points of __elv_add_request. */
enum {
	ELEVATOR_INSERT_FRONT = 1,
	ELEVATOR_INSERT_BACK = 2,
	ELEVATOR_INSERT_SORT = 3,
	ELEVATOR_INSERT_REQUEUE = 4,
	ELEVATOR_INSERT_FLUSH = 5,
	ELEVATOR_INSERT_SORT_MERGE = 6,
};

/* Answers of elevator_may_queue_fn. */
enum {
	ELV_MQUEUE_MAY = 0,
	ELV_MQUEUE_NO = 1,
	ELV_MQUEUE_MUST = 2,
};

typedef int(elevator_merge_fn_t)(struct request_queue *, struct request **, struct bio *);
typedef void(elevator_merged_fn_t)(struct request_queue *, struct request *, int);
typedef void(elevator_merge_req_fn_t)(struct request_queue *, struct request *, struct request *);
typedef int(elevator_allow_bio_merge_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_allow_rq_merge_fn_t)(struct request_queue *, struct request *, struct request *);
typedef void(elevator_bio_merged_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_dispatch_fn_t)(struct request_queue *, int);
typedef void(elevator_add_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_activate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_deactivate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_completed_req_fn_t)(struct request_queue *, struct request *);
typedef struct request *(elevator_request_list_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_init_icq_fn_t)(struct io_cq *);
typedef void(elevator_exit_icq_fn_t)(struct io_cq *);
typedef int(elevator_set_req_fn_t)(struct request_queue *, struct request *, struct bio *, gfp_t);
typedef void(elevator_put_req_fn_t)(struct request *);
typedef int(elevator_may_queue_fn_t)(struct request_queue *, unsigned int, unsigned int);
typedef int(elevator_init_fn_t)(struct request_queue *, struct elevator_type *);
typedef void(elevator_exit_fn_t)(struct elevator_queue *);
typedef void(elevator_registered_fn_t)(struct request_queue *);

struct elevator_ops {
	elevator_merge_fn_t *elevator_merge_fn;
	elevator_merged_fn_t *elevator_merged_fn;
	elevator_merge_req_fn_t *elevator_merge_req_fn;
	elevator_allow_bio_merge_fn_t *elevator_allow_bio_merge_fn;
	elevator_allow_rq_merge_fn_t *elevator_allow_rq_merge_fn;
	elevator_bio_merged_fn_t *elevator_bio_merged_fn;
	elevator_dispatch_fn_t *elevator_dispatch_fn;
	elevator_add_req_fn_t *elevator_add_req_fn;
	elevator_activate_req_fn_t *elevator_activate_req_fn;
	elevator_deactivate_req_fn_t *elevator_deactivate_req_fn;
	elevator_completed_req_fn_t *elevator_completed_req_fn;
	elevator_request_list_fn_t *elevator_former_req_fn;
	elevator_request_list_fn_t *elevator_latter_req_fn;
	elevator_init_icq_fn_t *elevator_init_icq_fn;
	elevator_exit_icq_fn_t *elevator_exit_icq_fn;
	elevator_set_req_fn_t *elevator_set_req_fn;
	elevator_put_req_fn_t *elevator_put_req_fn;
	elevator_may_queue_fn_t *elevator_may_queue_fn;
	elevator_init_fn_t *elevator_init_fn;
	elevator_exit_fn_t *elevator_exit_fn;
	elevator_registered_fn_t *elevator_registered_fn;
};

#define ELV_NAME_MAX 16

/* A scheduler tunable: one file of the "iosched" directory. */
struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

/* One per scheduler kind. */
struct elevator_type {
	struct kmem_cache *icq_cache;
	struct elevator_ops ops;
	size_t icq_size;
	size_t icq_align;
	struct elv_fs_entry *elevator_attrs;
	char elevator_name[ELV_NAME_MAX];
	struct module *elevator_owner;
	char icq_cache_name[ELV_NAME_MAX + 5];
	struct list_head list;
};

#define ELV_HASH_BITS 6

/* One per queue that has a scheduler. */
struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct kobject kobj;
	struct mutex sysfs_lock;
	unsigned int registered : 1;
	struct hlist_head hash[1 << ELV_HASH_BITS];
};

#define rb_entry_rq(node) rb_entry((node), struct request, rb_node)
#define rq_entry_fifo(ptr) list_entry((ptr), struct request, queuelist)
#define rq_fifo_clear(rq) list_del_init(&(rq)->queuelist)

#ifdef __cplusplus
extern "C" {
#endif
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
int elevator_init(struct request_queue *q, const char *name);
void elevator_exit(struct elevator_queue *e);
int elevator_change(struct request_queue *q, const char *name);
int __elevator_change(struct request_queue *q, const char *name);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);
void load_default_elevator_module(void);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq);
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask);
void elv_put_request(struct request_queue *q, struct request *rq);
int elv_may_queue(struct request_queue *q, unsigned int op, unsigned int op_flags);
void elv_completed_request(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
void elv_requeue_request(struct request_queue *q, struct request *rq);
void elv_add_request(struct request_queue *q, struct request *rq, int where);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_drain_elevator(struct request_queue *q);

void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, u64 sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, u64 offset);
#ifdef __cplusplus
}
#endif
