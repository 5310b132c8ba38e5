/*
 * liblzma's thread helpers name the signal mask in an inline function no
 * decoder calls; the declarations let it compile.
 */
#ifndef VARNO_DEPS_SIGNAL_H
#define VARNO_DEPS_SIGNAL_H
#ifdef __cplusplus
extern "C" {
#endif
typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t *set, sigset_t *oset);
#ifdef __cplusplus
}
#endif
#endif
