// Running a line: shell escapes, request lookup in the invocation's tables, and the call.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ss_internal.h"

namespace {

// The word arrays come from malloc, so they need free and not delete[]. Only the array is
// released, not the strings it points to.
struct vector_free {
    void operator()(char **v) const { free(v); }
};
using word_vector_ptr = std::unique_ptr<char *[], vector_free>;

// Runs the words and forgets them again: they belong to a line that is about to go away.
int32_t run_words(int32_t sci_idx, int32_t argc, char **argv) {
    int32_t code = really_execute_command(sci_idx, argc, argv);
    // The record is looked up again because the request may have removed the invocation. The
    // pointers are cleared because the caller frees the array right after this returns.
    if (invocation *inv = ss::find_record(sci_idx)) {
        inv->argc = 0;
        inv->argv = nullptr;
    }
    return code;
}

}  // namespace

// Returns 0 as soon as a name matches, whatever the handler did, since handlers report no status.
// SS_ERR_NOT_FOUND tells really_execute_command to try the next table. The words are stored in the
// record first, so the handler can reach them there too.
extern "C" int32_t check_request_table(const request_table *table, int32_t argc, char **argv,
                                       int32_t sci_idx) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return SS_ERR_NO_INVOCATION;
    inv->argc = argc;
    inv->argv = argv;
    if (argc < 1 || argv[0] == nullptr)
        return SS_ERR_NOT_FOUND;
    // An entry with null names ends the table, and a null pointer ends each list of names.
    for (const request_entry *e = table->entries; e->names != nullptr; e++) {
        for (const char *const *name = e->names; *name != nullptr; name++) {
            if (strcmp(*name, argv[0]) != 0)
                continue;
            // An alias is recorded under the entry's first name, so messages such as the usage
            // text of ss_help show that name.
            inv->request_name = e->names[0];
            e->handler(argc, argv, sci_idx, inv->info);
            // The request may have run a nested line on this invocation: find it afresh.
            if (invocation *after = ss::find_record(sci_idx))
                after->request_name = nullptr;
            return 0;
        }
    }
    return SS_ERR_NOT_FOUND;
}

// Tables are tried in order and the first match wins, so a request in an earlier table hides one
// of the same name in a later table.
extern "C" int32_t really_execute_command(int32_t sci_idx, int32_t argc, char **argv) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return SS_ERR_NO_INVOCATION;
    for (const request_table **t = inv->tables; *t != nullptr; t++) {
        // Returning at once after a handler has run also means t is not advanced through a list
        // that the request may have changed.
        if (check_request_table(*t, argc, argv, sci_idx) == 0)
            return 0;
    }
    return SS_ERR_NOT_FOUND;
}

extern "C" int32_t ss_execute_line(int32_t sci_idx, char *line) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return SS_ERR_NO_INVOCATION;
    try {
        // Blanks go first, so "  !ls" is still seen as a shell escape.
        while (*line == ' ' || *line == '\t')
            line++;
        if (*line == '!') {
            if (inv->flags & SS_INV_NO_ESCAPES)
                return SS_ERR_ESCAPE_DISABLED;
            // The command's status, and a shell that cannot start, are the user's business.
            (void)!system(line + 1);
            return 0;
        }
        int32_t argc = 0;
        word_vector_ptr argv(ss_parse(sci_idx, line, &argc));
        // A line without words succeeds and does nothing, where a lookup would answer
        // SS_ERR_NOT_FOUND.
        if (argc == 0)
            return 0;
        return run_words(sci_idx, argc, argv.get());
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

extern "C" int32_t ss_execute_command(int32_t sci_idx, char **argv) {
    if (!ss::find_record(sci_idx))
        return SS_ERR_NO_INVOCATION;
    try {
        size_t argc = 0;
        while (argv[argc] != nullptr)
            argc++;
        // The request gets its own array of pointers, so rearranging it leaves the caller's array
        // alone; the strings are shared. The extra slot is for the closing null, which the loop
        // copies by running to i <= argc: two words take three pointers.
        word_vector_ptr copy(static_cast<char **>(malloc((argc + 1) * sizeof(char *))));
        if (!copy)
            return ENOMEM;
        for (size_t i = 0; i <= argc; i++)
            copy[i] = argv[i];
        return run_words(sci_idx, static_cast<int32_t>(argc), copy.get());
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}
