/*
 * riv5/core.h: the core operations of the protocol library: records, error messages, the
 * library context, principals, salts and key/salt lists, time text, enctype names and lists,
 * addresses, realms, local names, terminal input, file locks and plug-in loading.
 */
#ifndef RIV5_CORE_H
#define RIV5_CORE_H

#include <stdarg.h>
#include <stddef.h>

#include <riv5/types.h>
#include <riv5/profile.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#if defined(__GNUC__)
/* Marks a declaration for printf checking: f is the position of the format and a that of the first
   value to check, both counted from 1. With (3, 4), the context is 1, the code 2, the format 3 and
   the first value 4. A parameter added before fmt means raising both numbers, or the compiler
   checks the wrong argument. */
#define RIV5_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
/* Without the GNU attribute the macro expands to nothing, so the declarations still compile, but a
   mismatched format draws no warning through them. */
#define RIV5_PRINTF(f, a)
#endif

/* ---- Basic records ---------------------------------------------------------------------- */

riv5_error_code riv5_copy_data(riv5_context, const riv5_data *in, riv5_data **out);
void riv5_free_data(riv5_context, riv5_data *);
/* For a record whose own storage belongs to the caller, such as a local variable. riv5_free_data
   is the one for a record obtained as a pointer from riv5_copy_data. */
void riv5_free_data_contents(riv5_context, riv5_data *);

riv5_error_code riv5_copy_principal(riv5_context, riv5_const_principal in, riv5_principal *out);
void riv5_free_principal(riv5_context, riv5_principal);

riv5_error_code riv5_copy_addr(riv5_context, const riv5_address *in, riv5_address **out);
/* No count is passed, so the end of the list has to be marked in the list itself. The copy has the
   same shape and goes to riv5_free_addresses; riv5_free_address takes a single record. */
riv5_error_code riv5_copy_addresses(riv5_context, riv5_address *const *in, riv5_address ***out);
void riv5_free_address(riv5_context, riv5_address *);
void riv5_free_addresses(riv5_context, riv5_address **);
/* The result is a truth value, while the copy routines return a status code, so the two kinds of
   result must not be tested in the same way. */
riv5_boolean riv5_address_compare(riv5_context, const riv5_address *a, const riv5_address *b);
riv5_boolean riv5_address_search(riv5_context, const riv5_address *addr,
                                 riv5_address *const *list);

riv5_error_code riv5_copy_authdata(riv5_context, riv5_authdata *const *in, riv5_authdata ***out);
void riv5_free_authdata(riv5_context, riv5_authdata **);
void riv5_free_pa_data(riv5_context, riv5_pa_data **);

riv5_error_code riv5_copy_creds(riv5_context, const riv5_creds *in, riv5_creds **out);
/* Fills a record supplied by the caller, where riv5_copy_creds hands back a pointer to one. The
   release has to match: riv5_free_cred_contents here, riv5_free_creds there. */
riv5_error_code riv5int_copy_creds_contents(riv5_context, const riv5_creds *in, riv5_creds *out);
void riv5_free_creds(riv5_context, riv5_creds *);
void riv5_free_cred_contents(riv5_context, riv5_creds *);

void riv5_free_string(riv5_context, char *);
void riv5_free_unparsed_name(riv5_context, char *);
void riv5_free_default_realm(riv5_context, char *);

/* ---- Error messages --------------------------------------------------------------------- */

void riv5int_init_error_tables(void);
const char *riv5_get_error_message(riv5_context, riv5_error_code code);
/* The parameter is const because riv5_get_error_message returns a const pointer, so its result can
   be passed here without a cast. */
void riv5_free_error_message(riv5_context, const char *msg);
void riv5_set_error_message(riv5_context, riv5_error_code code, const char *fmt, ...)
    RIV5_PRINTF(3, 4);
/* The 0 tells the compiler to check the format string alone, since values inside a va_list cannot
   be seen at the call. Once this has read from args, the caller may do no more with it than
   va_end. */
void riv5_vset_error_message(riv5_context, riv5_error_code code, const char *fmt, va_list args)
    RIV5_PRINTF(3, 0);
void riv5_prepend_error_message(riv5_context, riv5_error_code code, const char *fmt, ...)
    RIV5_PRINTF(3, 4);
/* Two codes precede the format, which moves it to position 4 and the first value to 5. Both codes
   have the same type, so swapping old and new compiles without complaint. */
void riv5_wrap_error_message(riv5_context, riv5_error_code old_code, riv5_error_code new_code,
                             const char *fmt, ...) RIV5_PRINTF(4, 5);
void riv5_clear_error_message(riv5_context);
/* The destination comes first here, the reverse of the riv5_copy_* record routines, which take the
   source before the output. Both arguments are contexts, so a swap is not caught by the compiler. */
void riv5_copy_error_message(riv5_context dest, riv5_context src);
/* Goes from a library code to a protocol number; riv5int_krberror_code goes the other way. The two
   number spaces are separate, so a value must be converted before it is compared across them. */
riv5_int32 riv5int_krberror_number(riv5_error_code code);
riv5_error_code riv5int_krberror_code(riv5_int32 number);

/* ---- Library context -------------------------------------------------------------------- */

riv5_error_code riv5_init_context(riv5_context *ctx);
riv5_error_code riv5_init_secure_context(riv5_context *ctx);
riv5_error_code riv5int_init_context_kdc(riv5_context *ctx);
/* The init routines above all hand back the same riv5_context type, so this one release serves
   whichever of them created it. */
void riv5_free_context(riv5_context);

riv5_error_code riv5_get_default_realm(riv5_context, char **realm);
riv5_error_code riv5_set_default_realm(riv5_context, const char *realm);

riv5_error_code riv5_set_time_offsets(riv5_context, riv5_timestamp seconds,
                                      riv5_int32 microseconds);
riv5_error_code riv5_get_time_offsets(riv5_context, riv5_timestamp *seconds,
                                      riv5_int32 *microseconds);
riv5_error_code riv5_set_real_time(riv5_context, riv5_timestamp seconds, riv5_int32 microseconds);
riv5_error_code riv5int_set_kdc_offset(riv5_context, riv5_timestamp seconds,
                                       riv5_int32 microseconds);
/* An offset of zero is a possible value, so whether an offset is held at all is reported apart,
   through valid. Read that flag before using the two numbers. */
riv5_error_code riv5int_get_kdc_offset(riv5_context, riv5_timestamp *seconds,
                                       riv5_int32 *microseconds, riv5_boolean *valid);
/* Returns the value itself, which leaves no way to report a failure to the caller. */
riv5_deltat riv5int_get_clockskew(riv5_context);

riv5_error_code riv5_get_profile(riv5_context, profile_t *out);

riv5_error_code riv5int_libdefault_string(riv5_context, const riv5_data *realm,
                                          const char *option, char **out);
/* The output is a plain int, not a riv5_boolean, so declare the receiving variable as int to keep
   the pointer types in agreement. */
riv5_error_code riv5int_libdefault_boolean(riv5_context, const riv5_data *realm,
                                           const char *option, int *out);
riv5_error_code riv5int_libdefault_integer(riv5_context, const riv5_data *realm,
                                           const char *option, int *out);
riv5_error_code riv5int_libdefault_deltat(riv5_context, const riv5_data *realm,
                                          const char *option, riv5_deltat *out);

riv5_error_code riv5int_expand_path_tokens(riv5_context, const char *in, char **out);

/* ---- Principals ------------------------------------------------------------------------- */

riv5_error_code riv5_parse_name(riv5_context, const char *name, riv5_principal *out);
riv5_error_code riv5_parse_name_flags(riv5_context, const char *name, int flags,
                                      riv5_principal *out);
riv5_error_code riv5_unparse_name(riv5_context, riv5_const_principal, char **out);
riv5_error_code riv5_unparse_name_flags(riv5_context, riv5_const_principal, int flags,
                                        char **out);
/* rlen is the length of realm and has type unsigned int, so a size_t length is narrowed on the way
   in. The components follow as unchecked variable arguments with no count, so the argument list
   must mark its own end. */
riv5_error_code riv5_build_principal(riv5_context, riv5_principal *out, unsigned int rlen,
                                     const char *realm, ...);
/* Form for callers that already hold a va_list. After the call ap may have been consumed, so it
   must not be read again; a second pass needs a va_copy taken beforehand. */
riv5_error_code riv5_build_principal_va(riv5_context, riv5_principal *out, unsigned int rlen,
                                        const char *realm, va_list ap);
riv5_error_code riv5_build_principal_ext(riv5_context, riv5_principal *out, unsigned int rlen,
                                         const char *realm, ...);
/* The realm comes without a length here, unlike in riv5_build_principal, so it must be text ended
   by a zero byte. */
riv5_error_code riv5_set_principal_realm(riv5_context, riv5_principal, const char *realm);
riv5_boolean riv5_principal_compare(riv5_context, riv5_const_principal a,
                                    riv5_const_principal b);
riv5_boolean riv5_principal_compare_any_realm(riv5_context, riv5_const_principal a,
                                              riv5_const_principal b);
riv5_boolean riv5_principal_compare_flags(riv5_context, riv5_const_principal a,
                                          riv5_const_principal b, int flags);
riv5_boolean riv5_realm_compare(riv5_context, riv5_const_principal a, riv5_const_principal b);
riv5_boolean riv5_is_referral_realm(const riv5_data *realm);
/* Returns a const pointer and takes no context, so the result is not the caller's to change or
   free. Use riv5_copy_principal to get a principal that may be modified. */
riv5_const_principal riv5_anonymous_principal(void);
const riv5_data *riv5_anonymous_realm(void);
riv5_boolean riv5_is_config_principal(riv5_context, riv5_const_principal);
/* Exactly two components, the first "krbtgt". */
riv5_boolean riv5_is_tgs_principal(riv5_const_principal);

/* ---- Salts and key/salt lists ----------------------------------------------------------- */

riv5_error_code riv5_principal2salt(riv5_context, riv5_const_principal, riv5_data *salt);
riv5_error_code riv5_principal2salt_norealm(riv5_context, riv5_const_principal, riv5_data *salt);
riv5_error_code riv5int_compute_salt(riv5_context, riv5_int32 salttype, riv5_const_principal,
                                     const riv5_data *stored, riv5_data *salt);
/* Writes into the caller's buffer, so there is nothing to free afterwards, unlike
   riv5_unparse_name, which returns its text through a char **. With no context argument, a failure
   has only the returned code to describe it. */
riv5_error_code riv5_salttype_to_string(riv5_int32 salttype, char *buf, size_t buflen);
riv5_error_code riv5_string_to_salttype(const char *string, riv5_int32 *salttype);
/* *list and *count belong together: the array's length is known only from the count, which the two
   routines below also need. */
riv5_error_code riv5_string_to_keysalts(const char *string, const char *tupleseps,
                                        const char *ksaltseps, riv5_boolean dups,
                                        riv5_key_salt_tuple **list, riv5_int32 *count);
/* fn receives a pointer to the current tuple first and arg second. arg is passed as an untyped
   pointer, so the callback must cast it back to the type the caller supplied. */
riv5_error_code riv5_keysalt_iterate(riv5_key_salt_tuple *list, riv5_int32 count,
                                     riv5_boolean ignoresalt,
                                     riv5_error_code (*fn)(riv5_key_salt_tuple *, riv5_pointer),
                                     riv5_pointer arg);
riv5_boolean riv5_keysalt_is_present(const riv5_key_salt_tuple *list, riv5_int32 count,
                                     riv5_enctype enctype, riv5_int32 salttype);

/* ---- Time, durations and timestamp text ------------------------------------------------- */

riv5_error_code riv5_timeofday(riv5_context, riv5_timestamp *now);
riv5_error_code riv5_us_timeofday(riv5_context, riv5_timestamp *sec, riv5_int32 *usec);
/* Has no context argument, so offsets set on a context with riv5_set_time_offsets cannot reach it.
   Times read here and through riv5_us_timeofday may therefore differ. */
riv5_error_code riv5_crypto_us_timeofday(riv5_timestamp *sec, riv5_int32 *usec);
riv5_error_code riv5_string_to_deltat(const char *text, riv5_deltat *out);
riv5_error_code riv5_deltat_to_string(riv5_deltat, char *buf, size_t buflen);
riv5_error_code riv5_string_to_timestamp(const char *text, riv5_timestamp *out);
riv5_error_code riv5_timestamp_to_string(riv5_timestamp, char *buf, size_t buflen);
riv5_error_code riv5_timestamp_to_sfstring(riv5_timestamp, char *buf, size_t buflen, char *pad);

/* ---- Enctype, checksum and salt names; enctype lists ------------------------------------ */

riv5_error_code riv5_string_to_enctype(const char *name, riv5_enctype *out);
riv5_error_code riv5_enctype_to_name(riv5_enctype, riv5_boolean shortest, char *buf,
                                     size_t buflen);
riv5_error_code riv5_enctype_to_string(riv5_enctype, char *buf, size_t buflen);
riv5_boolean riv5_is_permitted_enctype(riv5_context, riv5_enctype);
/* The list is returned without a count, so a reader has to stop at the marker in the list itself.
   Release it with riv5_free_enctypes. */
riv5_error_code riv5_get_permitted_enctypes(riv5_context, riv5_enctype **list);
riv5_error_code riv5int_get_default_tkt_enctypes(riv5_context, riv5_enctype **list);
riv5_error_code riv5int_get_default_tgs_enctypes(riv5_context, riv5_enctype **list);
void riv5_free_enctypes(riv5_context, riv5_enctype *);
/* defaults is const, so a caller can pass a constant table; the result arrives separately through
   out. */
riv5_error_code riv5int_parse_enctype_list(riv5_context, const char *profkey, const char *value,
                                           const riv5_enctype *defaults, riv5_enctype **out);

/* ---- Addresses, host-to-realm, realm paths, local names --------------------------------- */

riv5_error_code riv5_get_host_realm(riv5_context, const char *host, char ***realms);
void riv5_free_host_realm(riv5_context, char **realms);
/* The host comes before the service, although a host-based principal is written service/host. Both
   are plain strings, so a swap compiles. */
riv5_error_code riv5_sname_to_principal(riv5_context, const char *host, const char *service,
                                        riv5_int32 type, riv5_principal *out);
riv5_error_code riv5_walk_realm_tree(riv5_context, const riv5_data *client,
                                     const riv5_data *server, riv5_principal **tgs, int sep);
void riv5_free_realm_tree(riv5_context, riv5_principal *);
/* The verdict has no output parameter and comes back only as the returned code, so a caller that
   ignores the return value has made no check at all. */
riv5_error_code riv5_check_transited_list(riv5_context, const riv5_data *trans,
                                          const riv5_data *client_realm,
                                          const riv5_data *server_realm);
/* The buffer size comes before the buffer and is an int, whereas the text routines above take buf
   first and a size_t after it. */
riv5_error_code riv5_aname_to_localname(riv5_context, riv5_const_principal, int lnsize,
                                        char *lname);
riv5_error_code riv5_os_localaddr(riv5_context, riv5_address ***addrs);
/* The address and the port are both riv5_address records, so the compiler cannot tell them apart
   if they are swapped. */
riv5_error_code riv5_gen_portaddr(riv5_context, const riv5_address *addr,
                                  const riv5_address *port, riv5_address **out);
riv5_error_code riv5_gen_replay_name(riv5_context, const riv5_address *addr, const char *suffix,
                                     char **name);

/* ---- Terminal input and file locks ------------------------------------------------------ */

riv5_error_code riv5_read_password(riv5_context, const char *prompt, const char *prompt2,
                                   char *buf, unsigned int *size);
/* prompts is a plain pointer despite its brackets, so num_prompts is the only bound on it and must
   not exceed the entries supplied. */
riv5_error_code riv5_prompter_posix(riv5_context, void *data, const char *name,
                                    const char *banner, int num_prompts, riv5_prompt prompts[]);
/* Works on an open descriptor, not a path, so the caller has to open the file before asking for
   the lock. */
riv5_error_code riv5_lock_file(riv5_context, int fd, int mode);

/* ---- Configuration word lists ----------------------------------------------------------- */

riv5_boolean riv5_match_config_pattern(const char *list, const char *word);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_CORE_H */
