/*
 * Placeholders for the hooks the file code calls into event poll, file
 * locks and directory notification while those are being written. Each is
 * correct as long as its subsystem cannot yet hold anything: no file is on an
 * epoll list, no lock or lease exists, no directory watch exists. The owner
 * of each deletes its placeholder when defining the real one.
 */
#include <varno/fs.h>
#include <varno/eventpoll.h>
#include <varno/dnotify.h>
