/*
 * riv5/profile.h: the configuration (profile) reader.
 *
 * A profile_t is an opaque, reference-counted handle over one or more parsed files. Strings and
 * lists returned by the readers belong to the caller (profile_release_string, profile_free_list).
 */
#ifndef RIV5_PROFILE_H
#define RIV5_PROFILE_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct _profile_t;
typedef struct _profile_t *profile_t;

/* Iterator flags. */
#define PROFILE_ITER_LIST_SECTION 0x0001
#define PROFILE_ITER_SECTIONS_ONLY 0x0002
#define PROFILE_ITER_RELATIONS_ONLY 0x0004

long profile_init(const char *const *files, profile_t *out);
long profile_init_path(const char *colon_list, profile_t *out);

long profile_get_string(profile_t, const char *name, const char *subname, const char *subsubname,
                        const char *default_value, char **out);
long profile_get_integer(profile_t, const char *name, const char *subname, const char *subsubname,
                         int default_value, int *out);
long profile_get_boolean(profile_t, const char *name, const char *subname, const char *subsubname,
                         int default_value, int *out);
long profile_get_values(profile_t, const char *const *names, char ***values);
long profile_get_relation_names(profile_t, const char *const *names, char ***out);
long profile_get_subsection_names(profile_t, const char *const *names, char ***out);

long profile_iterator_create(profile_t, const char *const *names, int flags, void **iter);
long profile_iterator(void **iter, char **name, char **value);
void profile_iterator_free(void **iter);

void profile_free_list(char **list);
void profile_release_string(char *str);
void profile_release(profile_t);

/* A new reference to the same profile. */
long profile_copy(profile_t, profile_t *out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_PROFILE_H */
