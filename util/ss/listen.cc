// The prompt loop: read a line with editing and history, run it, repeat until a request aborts
// the loop or input ends.
//
// SIGINT while the user types abandons the line: the handler jumps back to the top of the loop,
// out of the line reader (a C library, so no destructors are skipped). SIGINT while a request runs
// only sets a flag; blocking calls of the request fail with EINTR, and the request ends through its
// own clean-up before the next prompt appears.
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "ss_internal.h"

extern "C" {
sigjmp_buf listen_jmpb;
}

namespace ss {
namespace {

int32_t current_info = 0;
volatile sig_atomic_t reader_active = 0;
volatile sig_atomic_t interrupted = 0;

struct listen_state {
    int32_t sci_idx = 0;
    sigset_t saved_mask;
    struct sigaction saved_cont;
    int32_t result = 0;
};

struct free_deleter {
    void operator()(char *p) const { free(p); }
};

void set_handler(int sig, struct sigaction *previous) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = listen_int_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: blocking calls of a request see EINTR
    sigaction(sig, &act, previous);
}

// Reports the first word of a line that named no request; the line is as parsing left it.
void report_unknown(int32_t sci_idx, char *line) {
    while (*line == ' ' || *line == '\t')
        line++;
    if (char *p = strchr(line, ' '))
        *p = '\0';
    if (char *p = strchr(line, '\t'))
        *p = '\0';
    ss_error(sci_idx, 0, SS_TEXT("Unknown request \"%s\".  Type \"?\" for a request list."), line);
}

// Everything after the line has been read; false when the loop is to end.
bool handle_line(listen_state *st, char *raw) {
    std::unique_ptr<char, free_deleter> line(raw);
    const size_t length = strlen(raw);
    add_history(line.get());
    sigaction(SIGCONT, &st->saved_cont, nullptr);
    interrupted = 0;
    int32_t code = ss_execute_line(st->sci_idx, line.get());
    if (code == SS_ERR_NOT_FOUND)
        report_unknown(st->sci_idx, line.get());
    // Request arguments may be passwords: the line is cleared before it is released.
    explicit_bzero(line.get(), length);
    line.reset();
    invocation *inv = find_record(st->sci_idx);
    if (inv == nullptr || inv->abort) {
        st->result = 0;
        return false;
    }
    return true;
}

// The part of the loop a jump from the handler returns into. It holds no object that needs
// destruction; its state lives in the caller's frame.
__attribute__((noinline)) void run_loop(listen_state *st) {
    if (sigsetjmp(listen_jmpb, 0) != 0) {
        // Back from the line reader after SIGINT or SIGCONT (the handler has moved to a new
        // line): drop the partial line, put the terminal out of the reader's mode and tell
        // the reader its display starts afresh, so the next prompt comes alone on its row.
        rl_free_line_state();
        rl_cleanup_after_signal();
        rl_replace_line("", 0);
        rl_on_new_line();
    }
    sigprocmask(SIG_SETMASK, &st->saved_mask, nullptr);
    // The loop's own handlers answer SIGINT and SIGCONT. The reader's handlers would run
    // first and, once the loop jumps out of them, leave it to move the cursor back along the
    // abandoned line at the next prompt.
    rl_catch_signals = 0;

    invocation *inv = find_record(st->sci_idx);
    if (inv == nullptr || inv->abort) {
        st->result = 0;
        return;
    }
    while (true) {
        struct sigaction found;
        set_handler(SIGCONT, &found);
        if (found.sa_handler != listen_int_handler)
            st->saved_cont = found;

        reader_active = 1;
        char *line = readline(inv->prompt);
        reader_active = 0;
        if (line == nullptr) {
            st->result = SS_ERR_EOF;
            return;
        }
        if (!handle_line(st, line))
            return;
        inv = find_record(st->sci_idx);
    }
}

}  // namespace
}  // namespace ss

extern "C" void listen_int_handler(int sig) {
    int saved_errno = errno;
    (void)!write(1, "\n", 1);
    if (ss::reader_active) {
        ss::reader_active = 0;
        siglongjmp(listen_jmpb, 1);
    }
    if (sig == SIGINT)
        ss::interrupted = 1;
    errno = saved_errno;
}

extern "C" int ss_interrupted(void) {
    return ss::interrupted != 0;
}

extern "C" int32_t ss_listen(int32_t sci_idx) {
    invocation *inv = ss::find_record(sci_idx);
    if (inv == nullptr)
        return SS_ERR_NO_INVOCATION;

    ss::listen_state st;
    st.sci_idx = sci_idx;
    const int32_t saved_info = ss::current_info;
    const sig_atomic_t saved_reader = ss::reader_active;
    ss::current_info = sci_idx;
    inv->abort = 0;
    ss::reader_active = 0;

    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &st.saved_mask);

    sigjmp_buf saved_jmpb;
    memcpy(&saved_jmpb, &listen_jmpb, sizeof saved_jmpb);

    struct sigaction saved_int;
    ss::set_handler(SIGINT, &saved_int);
    sigaction(SIGCONT, nullptr, &st.saved_cont);

    ss::run_loop(&st);

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGCONT, &st.saved_cont, nullptr);
    memcpy(&listen_jmpb, &saved_jmpb, sizeof saved_jmpb);
    ss::current_info = saved_info;
    ss::reader_active = saved_reader;
    return st.result;
}

extern "C" void ss_abort_subsystem(int32_t sci_idx, int32_t code) {
    if (invocation *inv = ss::find_record(sci_idx)) {
        inv->abort = 1;
        inv->exit_code = code;
    }
}

extern "C" void ss_quit(int32_t argc, char **argv, int32_t sci_idx, void *info) {
    ss_abort_subsystem(sci_idx, 0);
}
