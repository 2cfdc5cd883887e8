// The request listing: names and one-line help of every listed request, through the pager.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "ss_internal.h"

namespace {

constexpr size_t line_size = 1024;  // 1023 characters and a NUL
constexpr size_t help_column = 25;  // the help text starts after this many characters
constexpr size_t names_width = 23;  // wider names get a line of their own
constexpr size_t help_max = 998;

// Appends `text` to the line, never letting it grow past line_size - 1 characters.
void append(char *line, size_t &len, const char *text, size_t max = line_size) {
    size_t room = line_size - 1 - len;
    size_t n = std::min({strlen(text), room, max});
    memcpy(line + len, text, n);
    len += n;
    line[len] = '\0';
}

}  // namespace

namespace ss {

void write_listing(const invocation &inv, FILE *out) {
    fprintf(out, SS_TEXT("Available %s requests:\n\n"), inv.subsystem);
    char line[line_size];
    for (const request_table **t = inv.tables; *t != nullptr; t++) {
        for (const request_entry *e = (*t)->entries; e->names != nullptr; e++) {
            if (e->flags & SS_OPT_DONT_LIST)
                continue;
            size_t len = 0;
            line[0] = '\0';
            for (const char *const *name = e->names; *name != nullptr; name++) {
                if (name != e->names)
                    append(line, len, ", ");
                append(line, len, *name);
            }
            if (len > names_width) {
                fputs(line, out);
                fputc('\n', out);
                len = 0;
                line[0] = '\0';
            }
            while (len < help_column)
                append(line, len, " ");
            append(line, len, e->help != nullptr ? e->help : "", help_max);
            fputs(line, out);
            fputc('\n', out);
        }
    }
}

}  // namespace ss

extern "C" void ss_list_requests(int32_t argc, char **argv, int32_t sci_idx, void *info) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return;

    // SIGINT is ignored while the listing is written; the pager child takes the default again.
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &saved_mask);
    struct sigaction ignore, saved_int;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int);

    fflush(stdout);
    ss::last_pager_pid = -1;
    int fd = ss_pager_create();
    pid_t pager = fd >= 0 ? ss::last_pager_pid : -1;
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && out == nullptr)
        close(fd);  // the pager sees end of input at once
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

    // A pager that ends before reading everything must not take the program down with SIGPIPE.
    struct sigaction saved_pipe;
    sigaction(SIGPIPE, &ignore, &saved_pipe);

    // Without a pager the listing goes to standard output.
    ss::write_listing(*inv, out != nullptr ? out : stdout);

    if (out != nullptr)
        fclose(out);
    else
        fflush(stdout);
    ss::wait_child(pager);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    sigaction(SIGINT, &saved_int, nullptr);
}
