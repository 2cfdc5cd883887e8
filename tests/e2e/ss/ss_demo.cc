// ss_demo: a request table on top of the request library, for its end-to-end suite.
//   ss_demo            prompt loop; prints the loop's result when it ends
//   ss_demo -q LINE    runs one line, as a single query does
#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ss.h"

namespace {

void demo_echo(int32_t argc, char **argv, int32_t, void *) {
    printf("echo:");
    for (int32_t i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf("\n");
    fflush(stdout);
}

// Blocks until a signal interrupts it, then cleans up the way a real request would.
void demo_wait(int32_t, char **, int32_t, void *) {
    printf("wait: blocking\n");
    fflush(stdout);
    int r = poll(nullptr, 0, 60000);
    if (r < 0 && errno == EINTR)
        printf("wait: interrupted (EINTR), flag %d\n", ss_interrupted());
    else
        printf("wait: timed out\n");
    printf("wait: cleanup done\n");
    fflush(stdout);
}

void demo_fail(int32_t, char **, int32_t sci_idx, void *) {
    ss_perror(sci_idx, SS_ERR_UNIMPLEMENTED, "while failing");
}

void demo_secret(int32_t, char **, int32_t, void *) {
    printf("secret ran\n");
    fflush(stdout);
}

const char *const n_inner_quit[] = {"quit", "q", nullptr};
const char *const n_inner_echo[] = {"echo", nullptr};
const request_entry inner_entries[] = {
    {n_inner_echo, demo_echo, "Echo the words.", 0},
    {n_inner_quit, ss_quit, "Back to the outer prompt.", 0},
    {nullptr, nullptr, nullptr, 0},
};
const request_table inner_cmds = {SS_RQT_TBL_V2, inner_entries};

// Runs a second prompt loop inside this request.
void demo_nest(int32_t, char **, int32_t, void *) {
    static int32_t inner = 0;
    int32_t code = 0;
    if (inner == 0)
        inner = ss_create_invocation("inner", "5.0", nullptr, &inner_cmds, &code);
    if (code != 0) {
        com_err("nest", code, "creating invocation");
        return;
    }
    code = ss_listen(inner);
    printf("nest: inner loop returned %d\n", code);
    fflush(stdout);
}

const char *const n_echo[] = {"echo", "say", nullptr};
const char *const n_wait[] = {"wait", nullptr};
const char *const n_nest[] = {"nest", nullptr};
const char *const n_fail[] = {"fail", "f", nullptr};
const char *const n_secret[] = {"secret", nullptr};
const char *const n_list[] = {"list_requests", "lr", "?", nullptr};
const char *const n_quit[] = {"quit", "exit", "q", nullptr};
const request_entry entries[] = {
    {n_echo, demo_echo, "Echo the words.", 0},
    {n_wait, demo_wait, "Wait until interrupted.", 0},
    {n_nest, demo_nest, "Run a prompt loop inside this one.", 0},
    {n_fail, demo_fail, "Report a failure.", 0},
    {n_secret, demo_secret, "Not listed.", SS_OPT_DONT_LIST},
    {n_list, ss_list_requests, "List available requests.", 0},
    {n_quit, ss_quit, "Exit program.", 0},
    {nullptr, nullptr, nullptr, 0},
};
const request_table demo_cmds = {SS_RQT_TBL_V2, entries};

}  // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    int32_t code = 0;
    int32_t idx = ss_create_invocation("ssdemo", "5.0", nullptr, &demo_cmds, &code);
    if (code != 0) {
        com_err("ssdemo", code, "creating invocation");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "-q") == 0) {
        // The line is rewritten while it is parsed; the report shows the query as given.
        std::string line = argv[2];
        code = ss_execute_line(idx, line.data());
        if (code != 0) {
            ss_perror(idx, code, argv[2]);
            return 1;
        }
        return 0;
    }
    code = ss_listen(idx);
    printf("ssdemo: listen returned %d\n", code);
    return 0;
}
