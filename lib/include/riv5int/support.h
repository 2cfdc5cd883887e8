/*
 * riv5int/support.h: the support library (libriv5support): zeroing, address lookup wrappers,
 * local-address enumeration, directory plug-ins, UTF-8 helpers.
 */
#ifndef RIV5INT_SUPPORT_H
#define RIV5INT_SUPPORT_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netdb.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct addrinfo;
struct sockaddr;

/* Zeroes memory in a way the compiler cannot remove. */
void riv5int_zap(void *p, size_t n);

/* getaddrinfo with a retry without AI_ADDRCONFIG and a built-in port for "riv5_prop". */
int riv5int_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res);
void riv5int_freeaddrinfo(struct addrinfo *ai);
const char *riv5int_gai_strerror(int code);

/* Enumerates the host's INET and INET6 addresses (interfaces that are up, loopback included,
 * duplicates removed): pass1 for each, then between, then pass2 for each. Each callback may be
 * null; a nonzero result stops the walk and is returned. */
int riv5int_foreach_localaddr(void *data, int (*pass1)(void *data, struct sockaddr *addr),
                              int (*between)(void *data),
                              int (*pass2)(void *data, struct sockaddr *addr));

/* Error detail of the directory plug-in loader. */
struct errinfo {
    long code;
    char *msg;
};
void riv5int_clear_error(struct errinfo *ep);

struct plugin_file_handle;
struct plugin_dir_handle {
    struct plugin_file_handle **files;
};
#define PLUGIN_DIR_INIT(ptr) ((ptr)->files = NULL)
#define PLUGIN_DIR_OPEN(ptr) ((ptr)->files != NULL)

long riv5int_open_plugin_dirs(const char *const *dirnames, const char *const *filebases,
                              struct plugin_dir_handle *h, struct errinfo *ep);
long riv5int_get_plugin_dir_data(struct plugin_dir_handle *h, const char *symname, void ***ptrs,
                                 struct errinfo *ep);
void riv5int_free_plugin_dir_data(void **ptrs);
long riv5int_get_plugin_dir_func(struct plugin_dir_handle *h, const char *symname,
                                 void (***ptrs)(void), struct errinfo *ep);
void riv5int_free_plugin_dir_func(void (**ptrs)(void));
void riv5int_close_plugin_dirs(struct plugin_dir_handle *h);

/* UTF-8: nonzero when the bytes are well-formed UTF-8. */
int riv5int_utf8_valid(const char *s, size_t len);

/* Sets a lock of type F_RDLCK, F_WRLCK or F_UNLCK on the open file description of fd, over the
 * whole file (len 0) or its first len bytes. With wait, blocks until it is granted (an
 * interrupted wait is resumed); without, a lock held elsewhere fails with EAGAIN or EACCES.
 * 0 or an errno value. */
int riv5int_ofd_setlk(int fd, short type, off_t len, int wait);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_SUPPORT_H */
