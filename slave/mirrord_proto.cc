// The receiving end of the full-propagation protocol: opening the channel, the access file,
// reception of the dump, and the error messages either way.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <riv5int/i18n.h>

#include "mirrord.h"
#include "prop_common.h"

namespace {

// The receiver's auth context lives across the protocol steps of one connection.
riv5_auth_context auth_context = nullptr;

[[noreturn]] void syslog_fail(const char *fmt, riv5_error_code code)
{
    syslog(LOG_ERR, fmt, error_message(code));
    exit(1);
}

// Formats one of the block texts that carry an offset; they are reported as they stand.
std::string block_text(const char *fmt, uint32_t offset)
{
    char text[1024];
    snprintf(text, sizeof(text), fmt, offset);
    return text;
}

[[noreturn]] void fail_both(riv5_context ctx, int fd, riv5_error_code code,
                            const std::string &text)
{
    com_err(md.progname, code, "%s", text.c_str());
    send_error(ctx, fd, code, text.c_str());
    exit(1);
}

}  // namespace

riv5_auth_context mirrord_auth_context() { return auth_context; }

void kerberos_authenticate(riv5_context ctx, int fd, riv5_principal *clientp,
                           riv5_enctype *etype, const struct sockaddr_storage *from)
{
    riv5_address *receiver_addr = nullptr;
    riv5_address *sender_addr = nullptr;
    (void)sockaddr2krbaddr(ctx, from->ss_family, reinterpret_cast<const sockaddr *>(from),
                           &sender_addr);

    struct sockaddr_storage r_sin;
    socklen_t sin_length = sizeof(r_sin);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&r_sin), &sin_length) < 0) {
        com_err(md.progname, errno, _("while getting local socket address"));
        exit(1);
    }
    (void)sockaddr2krbaddr(ctx, r_sin.ss_family, reinterpret_cast<sockaddr *>(&r_sin),
                           &receiver_addr);

    if (md.debug) {
        char *name = nullptr;
        riv5_error_code ret = riv5_unparse_name(ctx, md.server, &name);
        if (ret) {
            com_err(md.progname, ret, _("while unparsing client name"));
            exit(1);
        }
        fprintf(stderr, "riv5_recvauth(%d, %s, %s, ...)\n", fd, MIRRORSEND_VERSION, name);
        riv5_free_unparsed_name(ctx, name);
    }

    riv5_error_code ret = riv5_auth_con_init(ctx, &auth_context);
    if (ret)
        syslog_fail("Error in riv5_auth_con_ini: %s", ret);
    ret = riv5_auth_con_setflags(ctx, auth_context, RIV5_AUTH_CONTEXT_DO_SEQUENCE);
    if (ret)
        syslog_fail("Error in riv5_auth_con_setflags: %s", ret);
    ret = riv5_auth_con_setaddrs(ctx, auth_context, receiver_addr, sender_addr);
    if (ret)
        syslog_fail("Error in riv5_auth_con_setaddrs: %s", ret);
    riv5_free_address(ctx, receiver_addr);
    riv5_free_address(ctx, sender_addr);

    riv5_keytab keytab = nullptr;
    if (md.srvtab != nullptr) {
        ret = riv5_kt_resolve(ctx, md.srvtab, &keytab);
        if (ret)
            syslog_fail("Error in riv5_kt_resolve: %s", ret);
    }
    riv5_ticket *ticket = nullptr;
    ret = riv5_recvauth(ctx, &auth_context, &fd, MIRRORSEND_VERSION, md.server, 0, keytab,
                        &ticket);
    if (keytab != nullptr)
        riv5_kt_close(ctx, keytab);
    if (ret)
        syslog_fail("Error in riv5_recvauth: %s", ret);

    ret = riv5_copy_principal(ctx, ticket->enc_part2->client, clientp);
    if (ret)
        syslog_fail("Error in riv5_copy_prinicpal: %s", ret);
    *etype = ticket->enc_part.enctype;

    if (md.debug) {
        char *name = nullptr;
        char etypebuf[100];
        ret = riv5_unparse_name(ctx, *clientp, &name);
        if (ret) {
            com_err(md.progname, ret, _("while unparsing client name"));
            exit(1);
        }
        ret = riv5_enctype_to_string(*etype, etypebuf, sizeof(etypebuf));
        if (ret) {
            com_err(md.progname, ret, _("while unparsing ticket etype"));
            exit(1);
        }
        fprintf(stderr, _("authenticated client: %s (etype == %s)\n"), name, etypebuf);
        riv5_free_unparsed_name(ctx, name);
    }
    riv5_free_ticket(ctx, ticket);
}

int authorized_principal(riv5_context ctx, riv5_principal p, riv5_enctype auth_etype)
{
    char *name = nullptr;
    if (riv5_unparse_name(ctx, p, &name) != 0)
        return 0;
    std::string client(name);
    riv5_free_unparsed_name(ctx, name);

    FILE *acl = fopen(md.acl_file_name, "re");
    if (acl == nullptr)
        return 0;
    char buf[1024];
    int allowed = 0;
    while (!allowed && fgets(buf, sizeof(buf), acl) != nullptr) {
        size_t len = strlen(buf);
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        if (len < client.size() || strncmp(buf, client.c_str(), client.size()) != 0)
            continue;
        const char *rest = buf + client.size();
        if (*rest != '\0' && *rest != ' ' && *rest != '\t')
            continue;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        if (*rest == '\0') {
            allowed = 1;
            break;
        }
        riv5_enctype acl_etype;
        if (riv5_string_to_enctype(rest, &acl_etype) == 0 && acl_etype == auth_etype)
            allowed = 1;
    }
    fclose(acl);
    return allowed;
}

void recv_database(riv5_context ctx, riv5_auth_context ac, int fd, int database_fd,
                   riv5_data *confmsg)
{
    prop::Buffer inbuf(ctx);
    riv5_error_code ret = riv5_read_message(ctx, &fd, inbuf.get());
    if (ret) {
        send_error(ctx, fd, ret, "while reading database size");
        com_err(md.progname, ret, _("while reading size of database from client"));
        exit(1);
    }
    if (prop::is_krb_error(*inbuf))
        recv_error(ctx, inbuf.get());

    prop::Buffer outbuf(ctx);
    ret = riv5_rd_safe(ctx, ac, inbuf.get(), outbuf.get(), nullptr);
    uint32_t database_size = 0;
    if (!ret && !prop::get_size(*outbuf, &database_size))
        ret = ASN1_BAD_LENGTH;
    if (ret) {
        send_error(ctx, fd, ret, "while decoding database size");
        com_err(md.progname, ret, _("while decoding database size from client"));
        exit(1);
    }
    inbuf.reset();
    outbuf.reset();

    ret = riv5_auth_con_initivector(ctx, ac);
    if (ret) {
        send_error(ctx, fd, ret, "failed while initializing i_vector");
        com_err(md.progname, ret, _("while initializing i_vector"));
        exit(1);
    }
    if (md.debug)
        fprintf(stderr, _("Full propagation transfer started.\n"));

    uint32_t received = 0;
    while (received < database_size) {
        ret = riv5_read_message(ctx, &fd, inbuf.get());
        if (ret)
            fail_both(ctx, fd, ret,
                      block_text("while reading database block starting at offset %u",
                                 received));
        if (prop::is_krb_error(*inbuf))
            recv_error(ctx, inbuf.get());
        ret = riv5_rd_priv(ctx, ac, inbuf.get(), outbuf.get(), nullptr);
        if (ret)
            fail_both(ctx, fd, ret,
                      block_text("while decoding database block starting at offset %u",
                                 received));
        const riv5_data &block = *outbuf;
        ssize_t n = write(database_fd, block.data, block.length);
        if (n < 0) {
            std::string text =
                block_text("while writing database block starting at offset %u", received);
            send_error(ctx, fd, errno, text.c_str());
            exit(1);
        }
        if (static_cast<size_t>(n) != block.length) {
            char text[1024];
            snprintf(text, sizeof(text),
                     "incomplete write while writing database block starting at \n"
                     "offset %u (%d written, %u expected)",
                     received, static_cast<int>(n), block.length);
            send_error(ctx, fd, RIV5KRB_ERR_GENERIC, text);
            exit(1);
        }
        received += block.length;
        inbuf.reset();
        outbuf.reset();
    }
    if (received > database_size) {
        char text[1024];
        snprintf(text, sizeof(text), "Received %u bytes, expected %u bytes for database file",
                 received, database_size);
        send_error(ctx, fd, RIV5KRB_ERR_GENERIC, text);
        exit(1);
    }
    if (md.debug)
        fprintf(stderr, _("Full propagation transfer finished.\n"));

    unsigned char sizebuf[4];
    prop::put_size(database_size, sizebuf);
    riv5_data size{};
    size.length = 4;
    size.data = reinterpret_cast<char *>(sizebuf);
    ret = riv5_mk_safe(ctx, ac, &size, confmsg, nullptr);
    if (ret) {
        com_err(md.progname, ret, "while encoding # of receieved bytes");
        send_error(ctx, fd, ret, "while encoding # of received bytes");
        exit(1);
    }
}

void send_error(riv5_context ctx, int fd, riv5_error_code err_code, const char *err_text)
{
    prop::Buffer out(ctx);
    if (prop::encode_error(ctx, md.server, md.client, err_code, err_text, true, out.get()))
        return;
    (void)riv5_write_message(ctx, &fd, out.get());
}

void recv_error(riv5_context ctx, riv5_data *inbuf)
{
    riv5_error *err = nullptr;
    riv5_error_code ret = riv5_rd_error(ctx, inbuf, &err);
    if (ret) {
        com_err(md.progname, ret, _("while decoding error packet from client"));
        exit(1);
    }
    if (err->error == PROP_GENERIC_ERROR) {
        if (err->text.length > 0)
            fprintf(stderr, _("Generic remote error: %.*s\n"), static_cast<int>(err->text.length),
                    err->text.data);
    } else if (err->error != 0) {
        com_err(md.progname, static_cast<riv5_error_code>(err->error + PROP_ERROR_BASE),
                _("signaled from server"));
        if (err->text.length > 0)
            fprintf(stderr, _("Error text from client: %.*s\n"),
                    static_cast<int>(err->text.length), err->text.data);
    }
    riv5_free_error(ctx, err);
    exit(1);
}
