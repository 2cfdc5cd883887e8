// CtxPeer: the JDK's GSS-API speaking the token framing of ctxclient and ctxserver (a flags
// byte, a 4-byte big-endian length, the token).
//
//   java CtxPeer client HOST PORT SERVICE PRINCIPAL PASSWORD MESSAGE
//       logs in with the password, establishes a context with ctxserver for the host-based
//       SERVICE (name@host), sends MESSAGE wrapped and encrypted with a MIC asked for, checks
//       the MIC; prints "verified".
//   java CtxPeer server PORT PRINCIPAL KEYTAB
//       logs in with the keytab, accepts one connection from ctxclient, prints
//       "client NAME" and "message TEXT" for each message, answers as ctxserver does.
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.PrivilegedExceptionAction;
import javax.security.auth.Subject;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.MessageProp;
import org.ietf.jgss.Oid;

public class CtxPeer {
    static final int NOOP = 0x01, CONTEXT = 0x02, DATA = 0x04, MIC = 0x08, CONTEXT_FOLLOWS = 0x10,
            WRAPPED = 0x20, ENCRYPTED = 0x40, WANT_MIC = 0x80;

    static final class Token {
        final int flags;
        final byte[] data;
        Token(int flags, byte[] data) { this.flags = flags; this.data = data; }
    }

    static void send(DataOutputStream out, int flags, byte[] data) throws Exception {
        out.writeByte(flags);
        out.writeInt(data.length);
        out.write(data);
        out.flush();
    }

    static Token recv(DataInputStream in) throws Exception {
        int flags = in.readUnsignedByte();
        byte[] data = new byte[in.readInt()];
        in.readFully(data);
        return new Token(flags, data);
    }

    // A password login for the initiator, a keytab login for the acceptor, through the peer
    // suite's LoginPeer (compiled beside this file).
    static Subject login(String principal, String secret, boolean keytab) throws Exception {
        return LoginPeer.login(keytab ? "keytab" : "password", principal, secret, !keytab)
            .getSubject();
    }

    static final Oid KERBEROS_MECH = oid("1.2.840.113554.1.2.2");

    static Oid oid(String s) {
        try {
            return new Oid(s);
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    static void client(String host, int port, String service, String principal, String password,
                       String message) throws Exception {
        Subject subject = login(principal, password, false);
        Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
            GSSManager m = GSSManager.getInstance();
            GSSName target = m.createName(service, GSSName.NT_HOSTBASED_SERVICE);
            GSSContext ctx = m.createContext(target, KERBEROS_MECH, null, GSSContext.DEFAULT_LIFETIME);
            ctx.requestMutualAuth(true);
            ctx.requestConf(true);
            ctx.requestInteg(true);
            try (Socket s = new Socket(host, port)) {
                DataInputStream in = new DataInputStream(s.getInputStream());
                DataOutputStream out = new DataOutputStream(s.getOutputStream());
                send(out, NOOP | CONTEXT_FOLLOWS, new byte[0]);
                byte[] token = new byte[0];
                while (!ctx.isEstablished()) {
                    byte[] next = ctx.initSecContext(token, 0, token.length);
                    if (next != null && next.length > 0)
                        send(out, CONTEXT, next);
                    if (!ctx.isEstablished())
                        token = recv(in).data;
                }
                byte[] msg = message.getBytes(StandardCharsets.UTF_8);
                MessageProp prop = new MessageProp(0, true);
                byte[] wrapped = ctx.wrap(msg, 0, msg.length, prop);
                send(out, DATA | WRAPPED | ENCRYPTED | WANT_MIC, wrapped);
                Token mic = recv(in);
                ctx.verifyMIC(mic.data, 0, mic.data.length, msg, 0, msg.length, new MessageProp(0, false));
                System.out.println("verified");
                send(out, NOOP, new byte[0]);
            }
            ctx.dispose();
            return null;
        });
    }

    static void server(int port, String principal, String keytab) throws Exception {
        Subject subject = login(principal, keytab, true);
        Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
            GSSManager m = GSSManager.getInstance();
            GSSCredential cred = m.createCredential(null, GSSCredential.INDEFINITE_LIFETIME, KERBEROS_MECH,
                                                    GSSCredential.ACCEPT_ONLY);
            try (ServerSocket lst = new ServerSocket(port)) {
                System.out.println("listening");
                System.out.flush();
                try (Socket s = lst.accept()) {
                    DataInputStream in = new DataInputStream(s.getInputStream());
                    DataOutputStream out = new DataOutputStream(s.getOutputStream());
                    Token first = recv(in);
                    if ((first.flags & CONTEXT_FOLLOWS) == 0)
                        throw new Exception("expected context establishment");
                    GSSContext ctx = m.createContext(cred);
                    while (!ctx.isEstablished()) {
                        Token t = recv(in);
                        byte[] reply = ctx.acceptSecContext(t.data, 0, t.data.length);
                        if (reply != null && reply.length > 0)
                            send(out, CONTEXT, reply);
                    }
                    System.out.println("client " + ctx.getSrcName());
                    for (;;) {
                        Token t = recv(in);
                        if ((t.flags & NOOP) != 0)
                            break;
                        byte[] msg = t.data;
                        if ((t.flags & WRAPPED) != 0) {
                            MessageProp prop = new MessageProp(0, false);
                            msg = ctx.unwrap(t.data, 0, t.data.length, prop);
                            System.out.println("privacy " + prop.getPrivacy());
                        }
                        System.out.println("message " + new String(msg, StandardCharsets.UTF_8));
                        if ((t.flags & WANT_MIC) != 0)
                            send(out, MIC, ctx.getMIC(msg, 0, msg.length, new MessageProp(0, false)));
                        else
                            send(out, NOOP, new byte[0]);
                    }
                    ctx.dispose();
                }
            }
            return null;
        });
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("client"))
            client(args[1], Integer.parseInt(args[2]), args[3], args[4], args[5], args[6]);
        else
            server(Integer.parseInt(args[1]), args[2], args[3]);
    }
}
