/*
 * Sequential files of /proc/net: each open holds a reference on the network
 * namespace whose /proc/net directory the file is in.
 */
#pragma once
#include <varno/seq_file.h>
#include <varno/net_namespace.h>

/* The first member of the private state of a /proc/net sequential file. */
struct seq_net_private {
	struct net *net;
};

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The namespace whose /proc/net directory holds the file of inode, with a
 * new reference; NULL when that namespace is being torn down. (/proc)
 */
struct net *get_proc_net(const struct inode *inode);

int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops,
		 int size);
int single_open_net(struct inode *inode, struct file *file,
		    int (*show)(struct seq_file *, void *));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
#ifdef __cplusplus
}
#endif

static inline struct net *seq_file_net(struct seq_file *seq)
{
	return static_cast<struct seq_net_private *>(seq->private_)->net;
}

/* The namespace of a single_open_net file. */
static inline struct net *seq_file_single_net(struct seq_file *seq)
{
	return static_cast<struct net *>(seq->private_);
}
