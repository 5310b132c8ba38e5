/*
 * The socket layer's start-up.
 */
#include <varno/skbuff.h>
#include <varno/init.h>

static int __init sock_init(void)
{
	/* The buffer caches come first: everything else allocates from them. */
	skb_init();
	/* FIXME: the socket file system and the family registry join here with the socket layer. */
	return 0;
}
core_initcall(sock_init);
