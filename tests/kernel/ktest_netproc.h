/* Files of a namespace's /proc/net and /proc/sys/net, as a task of that namespace reads them. */
#pragma once
#include <varno/err.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/net_namespace.h>
#include <varno/sprintf.h>
#include "ktest_procfs.h"

/* The text of /proc/<path> as a task of net sees it ("" when it cannot be read). */
inline const char *netns_proc(struct net *net, const char *path, char *buf, size_t size, bool chomp = false)
{
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

	buf[0] = 0;
	if (IS_ERR(np))
		return buf;
	put_net(np->net_ns);
	np->net_ns = get_net(net);
	get_nsproxy(old);
	switch_task_namespaces(current, np);
	ktest_procfs::read(path, buf, size, chomp);
	switch_task_namespaces(current, old);
	return buf;
}

inline const char *net_proc(struct net *net, const char *name, char *buf, size_t size)
{
	char path[64];

	snprintf(path, sizeof(path), "net/%s", name);
	return netns_proc(net, path, buf, size);
}

/* Writes text to /proc/<path> in one call as a task of net: the bytes taken or the error. */
inline long netns_proc_write(struct net *net, const char *path, const char *text)
{
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

	if (IS_ERR(np))
		return PTR_ERR(np);
	put_net(np->net_ns);
	np->net_ns = get_net(net);
	get_nsproxy(old);
	switch_task_namespaces(current, np);
	long n = ktest_procfs::write(path, text);
	switch_task_namespaces(current, old);
	return n;
}
