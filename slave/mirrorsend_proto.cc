// The sending end of the full-propagation protocol: opening the channel, streaming the dump,
// reading the acknowledgement, error messages and the "last_prop" file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <riv5int/i18n.h>

#include "mirrorsend.h"
#include "prop_common.h"

namespace {

// Reports a KRB-ERROR the receiver sent in place of a protocol message (sender wording).
void report_remote_error(riv5_context ctx, riv5_error *err)
{
    if (err->error == PROP_GENERIC_ERROR) {
        if (err->text.length > 0)
            fprintf(stderr, _("Generic remote error: %.*s\n"), static_cast<int>(err->text.length),
                    err->text.data);
    } else if (err->error != 0) {
        com_err(ms.progname, static_cast<riv5_error_code>(err->error + PROP_ERROR_BASE),
                _("signalled from server"));
        if (err->text.length > 0)
            fprintf(stderr, _("Error text from server: %.*s\n"),
                    static_cast<int>(err->text.length), err->text.data);
    }
}

[[noreturn]] void fail(riv5_context ctx, riv5_creds *creds, int fd, riv5_error_code code,
                       const char *text, bool send)
{
    com_err(ms.progname, code, "%s", text);
    if (send)
        send_error(ctx, creds, fd, text, code);
    exit(1);
}

}  // namespace

void kerberos_authenticate(riv5_context ctx, riv5_auth_context *auth_context, int fd,
                           riv5_principal me, riv5_creds **new_creds)
{
    riv5_error_code ret = riv5_auth_con_init(ctx, auth_context);
    if (ret)
        exit(1);
    (void)riv5_auth_con_setflags(ctx, *auth_context, RIV5_AUTH_CONTEXT_DO_SEQUENCE);
    ret = riv5_auth_con_setaddrs(ctx, *auth_context, ms.sender_addr, ms.receiver_addr);
    if (ret) {
        com_err(ms.progname, ret, _("in riv5_auth_con_setaddrs"));
        exit(1);
    }

    riv5_error *error = nullptr;
    riv5_ap_rep_enc_part *rep_result = nullptr;
    ret = riv5_sendauth(ctx, auth_context, &fd, MIRRORSEND_VERSION, me, ms.creds.server,
                        AP_OPTS_MUTUAL_REQUIRED, nullptr, &ms.creds, nullptr, &error,
                        &rep_result, new_creds);
    if (ret) {
        com_err(ms.progname, ret, _("while authenticating to server"));
        if (error != nullptr) {
            report_remote_error(ctx, error);
            riv5_free_error(ctx, error);
        }
        exit(1);
    }
    riv5_free_ap_rep_enc_part(ctx, rep_result);
}

void xmit_database(riv5_context ctx, riv5_auth_context auth_context, riv5_creds *my_creds,
                   int fd, int database_fd, int in_database_size)
{
    const uint32_t database_size = static_cast<uint32_t>(in_database_size);
    unsigned char sizebuf[4];
    prop::put_size(database_size, sizebuf);
    riv5_data inbuf{};
    inbuf.length = 4;
    inbuf.data = reinterpret_cast<char *>(sizebuf);

    prop::Buffer outbuf(ctx);
    riv5_error_code ret = riv5_mk_safe(ctx, auth_context, &inbuf, outbuf.get(), nullptr);
    if (ret)
        fail(ctx, my_creds, fd, ret, _("while encoding database size"), true);
    ret = riv5_write_message(ctx, &fd, outbuf.get());
    if (ret) {
        com_err(ms.progname, ret, _("while sending database size"));
        exit(1);
    }
    outbuf.reset();

    ret = riv5_auth_con_initivector(ctx, auth_context);
    if (ret) {
        send_error(ctx, my_creds, fd, "failed while initializing i_vector", ret);
        com_err(ms.progname, ret, _("while allocating i_vector"));
        exit(1);
    }

    std::vector<char> block(PROP_BLOCK_SIZE);
    uint32_t sent_size = 0;
    for (;;) {
        ssize_t n = read(database_fd, block.data(), block.size());
        if (n <= 0)
            break;
        riv5_data chunk{};
        chunk.length = static_cast<unsigned int>(n);
        chunk.data = block.data();
        ret = riv5_mk_priv(ctx, auth_context, &chunk, outbuf.get(), nullptr);
        if (ret) {
            char text[1024];
            snprintf(text, sizeof(text), "while encoding database block starting at %u",
                     sent_size);
            com_err(ms.progname, ret, "%s", text);
            send_error(ctx, my_creds, fd, text, ret);
            exit(1);
        }
        ret = riv5_write_message(ctx, &fd, outbuf.get());
        if (ret) {
            com_err(ms.progname, ret, "while sending database block starting at %u", sent_size);
            exit(1);
        }
        outbuf.reset();
        sent_size += static_cast<uint32_t>(n);
        if (ms.debug)
            printf("%u bytes sent.\n", sent_size);
    }
    if (sent_size != database_size) {
        com_err(ms.progname, 0, _("Premature EOF found for database file!"));
        send_error(ctx, my_creds, fd, _("Premature EOF found for database file!"),
                   RIV5KRB_ERR_GENERIC);
        exit(1);
    }

    // The acknowledgement comes once the replica has installed and loaded the dump.
    prop::Buffer reply(ctx);
    ret = riv5_read_message(ctx, &fd, reply.get());
    if (ret) {
        com_err(ms.progname, ret, _("while reading response from server"));
        exit(1);
    }
    if (prop::is_krb_error(*reply)) {
        riv5_error *err = nullptr;
        ret = riv5_rd_error(ctx, reply.get(), &err);
        if (ret) {
            com_err(ms.progname, ret, _("while decoding error response from server"));
            exit(1);
        }
        report_remote_error(ctx, err);
        riv5_free_error(ctx, err);
        exit(1);
    }
    prop::Buffer ack(ctx);
    ret = riv5_rd_safe(ctx, auth_context, reply.get(), ack.get(), nullptr);
    uint32_t acked = 0;
    if (!ret && !prop::get_size(*ack, &acked))
        ret = ASN1_BAD_LENGTH;
    if (ret) {
        com_err(ms.progname, ret, "while decoding final size packet from server");
        exit(1);
    }
    if (acked != database_size) {
        com_err(ms.progname, 0, _("Mirrord sent database size %u, expecting %u"), acked,
                database_size);
        exit(1);
    }
}

void send_error(riv5_context ctx, riv5_creds *my_creds, int fd, const char *err_text,
                riv5_error_code err_code)
{
    riv5_const_principal server = my_creds != nullptr ? my_creds->server : nullptr;
    prop::Buffer out(ctx);
    if (prop::encode_error(ctx, server, ms.my_principal, err_code, err_text, false, out.get()))
        return;
    (void)riv5_write_message(ctx, &fd, out.get());
}

void update_last_prop_file(const char *hostname, const char *file_name)
{
    // The host becomes part of a file name: refuse one that would leave the dump's folder.
    if (strchr(hostname, '/') != nullptr) {
        com_err(ms.progname, EINVAL, _("while creating 'last_prop' file, '%s'"), hostname);
        return;
    }
    std::string name;
    try {
        name = std::string(file_name) + "." + hostname + ".last_prop";
    } catch (...) {
        com_err(ms.progname, ENOMEM, _("while allocating filename for update_last_prop_file"));
        return;
    }
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        com_err(ms.progname, errno, _("while creating 'last_prop' file, '%s'"), name.c_str());
        return;
    }
    char nul = 0;
    (void)!write(fd, &nul, 1);
    close(fd);
}
