/*
 * dma-buf: a buffer one driver (the exporter) shares with other drivers
 * and with user space through a file descriptor. Importers attach and map
 * it; the CPU brackets its accesses, which wait on the buffer's fences.
 */
#pragma once
#include <varno/types.h>
#include <varno/dma-mapping.h>
#include <varno/fence.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/reservation.h>
#include <varno/scatterlist.h>
#include <varno/wait.h>
#include <varno/file.h>

/* Describes a shared buffer from both sides: the exporter's callback table and the calls importers
   make. An exporter fills dma_buf_export_info, gets a dma_buf from dma_buf_export and can turn it
   into a descriptor with dma_buf_fd. An importer goes from descriptor to buffer with dma_buf_get,
   then attaches its device, maps the attachment for a direction, and undoes these steps in reverse
   order before dma_buf_put. The lifetime of the buffer follows its file's reference count. */
struct device;
struct dma_buf;
struct dma_buf_attachment;
struct file;
struct module;
struct vm_area_struct;

/* Filled in by the exporter. Mapping works per attachment, so the exporter can build a scatter
   table suited to that device, and the same table and direction come back in unmap_dma_buf. */
struct dma_buf_ops {
	int (*attach)(struct dma_buf *, struct device *, struct dma_buf_attachment *);
	void (*detach)(struct dma_buf *, struct dma_buf_attachment *);
	struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *, enum dma_data_direction);
	void (*unmap_dma_buf)(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction);
	void (*release)(struct dma_buf *);
	int (*begin_cpu_access)(struct dma_buf *, enum dma_data_direction);
	int (*end_cpu_access)(struct dma_buf *, enum dma_data_direction);
	void *(*kmap_atomic)(struct dma_buf *, unsigned long);
	void (*kunmap_atomic)(struct dma_buf *, unsigned long, void *);
	void *(*kmap)(struct dma_buf *, unsigned long);
	void (*kunmap)(struct dma_buf *, unsigned long, void *);
	int (*mmap)(struct dma_buf *, struct vm_area_struct *vma);
	void *(*vmap)(struct dma_buf *);
	void (*vunmap)(struct dma_buf *, void *vaddr);
};

/* A fence callback can be queued on only one fence at a time, so a record with a nonzero active
   must not be armed again until it has fired or been removed. */
struct dma_buf_poll_cb_t {
	struct fence_cb cb;
	wait_queue_head_t *poll;
	unsigned long active; /* the events waited for; 0: idle */
};

struct dma_buf {
	size_t size;
	struct file *file;
	struct list_head attachments;
	const struct dma_buf_ops *ops;
	struct mutex lock; /* the attachments and the kernel mapping */
	/* Changed together with vmap_ptr under lock, since the counter and the address describe one
	   mapping. */
	unsigned int vmapping_counter;
	void *vmap_ptr;
	const char *exp_name;
	struct module *owner;
	struct list_head list_node;
	void *priv;
	struct reservation_object *resv;
	wait_queue_head_t poll; /* its lock also guards the two records below */
	struct dma_buf_poll_cb_t cb_excl, cb_shared;
};

/* Ties one device to one buffer; node is its place in the buffer's attachments list, and priv is
   for the exporter. */
struct dma_buf_attachment {
	struct dma_buf *dmabuf;
	struct device *dev;
	struct list_head node;
	void *priv;
};

struct dma_buf_export_info {
	const char *exp_name;
	struct module *owner;
	const struct dma_buf_ops *ops;
	size_t size;
	int flags;
	struct reservation_object *resv;
	void *priv;
};

#ifdef __cplusplus
extern "C" {
void dma_buf_deinit(void);
#endif
struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info);
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
			      enum dma_data_direction direction);
int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction direction);
int dma_buf_end_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction direction);
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
/* page_num counts pages, not bytes: with 4 KiB pages, 2 names bytes 8192 to 12287. */
void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff);
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);
#ifdef __cplusplus
}
#endif

/* Another reference on the buffer's file. */
static inline void get_dma_buf(struct dma_buf *dmabuf)
{
	/* Each reference taken here has to be given back with dma_buf_put. */
	get_file(dmabuf->file);
}
