// becomeuser: the target user and the options.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <riv5int/i18n.h>

#include "cmdline.h"

namespace becomeuser {

namespace {

// "+": options stop at the first word that is not one, as the system parser does.
constexpr const char *kOptString = "+n:c:r:a:zZDfpkql:e:";

[[noreturn]] void usage()
{
    fprintf(stderr,
            _("Usage: %s [target user] [-n principal] [-c source cachename] [-k] [-D] [-r time] "
              "[-pf] [-l lifetime] [-zZ] [-q] [-e command [args... ] ] [-a [args... ] ]\n"),
            prog_name);
    exit(2);
}

// A lifetime value; false (after the message) when it is not one.
bool get_time(const char *arg, riv5_deltat &out)
{
    const char *text = strlen(arg) >= 14 ? "bad-time" : arg;
    riv5_deltat v = 0;
    if (riv5_string_to_deltat(text, &v) != 0 || v == 0) {
        fprintf(stderr, _("Bad lifetime value (%s hours?)\n"), text);
        return false;
    }
    out = v;
    return true;
}

}  // namespace

void parse_cmdline(int argc, char **argv, Cmdline &out)
{
    // The target user is any first word that is not an option; it is taken out of the words.
    std::vector<char *> words(argv, argv + argc);
    if (words.size() > 1 && words[1][0] != '-') {
        out.target = words[1];
        words.erase(words.begin() + 1);
    }
    words.push_back(nullptr);
    int n = static_cast<int>(words.size()) - 1;
    char **av = words.data();

    out.params.assign(1, std::string());
    int errs = 0;
    bool stop = false;
    int c;
    opterr = 1;
    while (!stop && (c = getopt(n, av, kOptString)) != -1) {
        switch (c) {
        case 'r':
            out.opts.opt |= kOptRenewable;
            if (!get_time(optarg, out.opts.rlife))
                errs++;
            break;
        case 'p':
            out.opts.opt |= kOptProxiable;
            break;
        case 'f':
            out.opts.opt |= kOptForwardable;
            break;
        case 'k':
            out.keep = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'l':
            if (!get_time(optarg, out.opts.lifetime))
                errs++;
            break;
        case 'n': {
            riv5_principal p = nullptr;
            riv5_error_code ret = riv5_parse_name(ctx, optarg, &p);
            if (ret) {
                com_err(prog_name, ret, _("when parsing name %s"), optarg);
                errs++;
            } else {
                out.client.reset(p);
            }
            out.opts.princ_given = true;
            break;
        }
        case 'z':
            if (out.erase_z) {
                fprintf(stderr, "%s", _("-z option is mutually exclusive with -Z.\n"));
                errs++;
            }
            out.filter_z = true;
            break;
        case 'Z':
            if (out.filter_z) {
                fprintf(stderr, "%s", _("-Z option is mutually exclusive with -z.\n"));
                errs++;
            }
            out.erase_z = true;
            break;
        case 'c': {
            if (out.cc_source) {
                fprintf(stderr, "%s", _("Only one -c option allowed\n"));
                errs++;
                break;
            }
            out.cc_source = std::string(optarg);
            const char *colon = strchr(optarg, ':');
            if (colon == nullptr) {
                fprintf(stderr, _("malformed credential cache name %s\n"), optarg);
                errs++;
                break;
            }
            if (access(colon + 1, F_OK) != 0) {
                com_err(prog_name, errno, _("while looking for credentials file %s"), colon + 1);
                exit(1);
            }
            break;
        }
        case 'e':
            out.cmd = std::string(optarg);
            for (int i = optind; i < n; i++)
                out.params.emplace_back(av[i]);
            stop = true;
            break;
        case 'a':
            out.shell_args = true;
            out.params.emplace_back(optarg);
            for (int i = optind; i < n; i++)
                out.params.emplace_back(av[i]);
            stop = true;
            break;
        default:  // "-D" and every other letter
            errs++;
            break;
        }
    }
    if (errs > 0 || (!stop && optind < n))
        usage();
}

}  // namespace becomeuser
