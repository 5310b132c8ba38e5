/*
 * The image function the live-patch suite's patch module replaces, in a
 * file of its own: it is built traceable (its entry is a call site the
 * redirection goes through), the suites' other code is not.
 */
extern "C" {
[[gnu::noipa]] int livepatch_kt_image_target(void);
int livepatch_kt_image_target(void)
{
	return 10;
}
}
