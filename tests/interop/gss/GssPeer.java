// GssPeer: the JDK's GSS-API (org.ietf.jgss) as initiator or acceptor against our library, over
// the framing of riv5gsspeer (four-octet big-endian length, then the token) and its message
// exchange (ping-N from the initiator, pong-N back: a MIC, a sealed wrap, an integrity-only wrap).
// It logs in through the peer suite's LoginPeer, compiled beside it.
//
//   java GssPeer init PORT SERVICE LOGIN PRINCIPAL SECRET [spnego] [mutual] [deleg]
//       LOGIN is password, keytab or ccache (SECRET is the password, keytab or cache file).
//   java GssPeer accept PORT SERVICE KEYTAB [spnego]
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.PrivilegedExceptionAction;
import java.util.Arrays;
import javax.security.auth.Subject;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.MessageProp;
import org.ietf.jgss.Oid;

public class GssPeer {
    static final Oid KERBEROS_MECH = oid("1.2.840.113554.1.2.2");
    static final Oid SPNEGO = oid("1.3.6.1.5.5.2");
    static final Oid PRINCIPAL_NAME = oid("1.2.840.113554.1.2.2.1");

    static Oid oid(String s) {
        try {
            return new Oid(s);
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    static boolean has(String[] args, int from, String word) {
        for (int i = from; i < args.length; i++)
            if (args[i].equals(word))
                return true;
        return false;
    }

    static Subject login(String mode, String principal, String secret, boolean initiator)
            throws Exception {
        return LoginPeer.login(mode, principal, secret, initiator).getSubject();
    }

    static void send(DataOutputStream out, byte[] b) throws Exception {
        out.writeInt(b.length);
        out.write(b);
        out.flush();
    }

    static byte[] recv(DataInputStream in) throws Exception {
        int n = in.readInt();
        if (n < 0 || n > (1 << 20))
            throw new RuntimeException("bad length " + n);
        byte[] b = new byte[n];
        in.readFully(b);
        return b;
    }

    static void sendMessages(GSSContext ctx, DataOutputStream out, String msg) throws Exception {
        byte[] m = msg.getBytes(StandardCharsets.UTF_8);
        send(out, m);
        send(out, ctx.getMIC(m, 0, m.length, new MessageProp(0, false)));
        for (boolean conf : new boolean[] {true, false})
            send(out, ctx.wrap(m, 0, m.length, new MessageProp(0, conf)));
    }

    static void recvMessages(GSSContext ctx, DataInputStream in, String msg) throws Exception {
        byte[] m = recv(in), t = recv(in);
        if (!new String(m, StandardCharsets.UTF_8).equals(msg))
            throw new RuntimeException("unexpected message");
        ctx.verifyMIC(t, 0, t.length, m, 0, m.length, new MessageProp(0, false));
        for (boolean conf : new boolean[] {true, false}) {
            byte[] w = recv(in);
            MessageProp prop = new MessageProp(0, false);
            byte[] u = ctx.unwrap(w, 0, w.length, prop);
            if (!Arrays.equals(u, m) || prop.getPrivacy() != conf)
                throw new RuntimeException("unwrap mismatch, privacy " + prop.getPrivacy());
        }
    }

    static void exchange(GSSContext ctx, DataInputStream in, DataOutputStream out, boolean initiator)
            throws Exception {
        for (int n = 1; n <= 3; n++) {
            if (initiator) {
                sendMessages(ctx, out, "ping-" + n);
                recvMessages(ctx, in, "pong-" + n);
            } else {
                recvMessages(ctx, in, "ping-" + n);
                sendMessages(ctx, out, "pong-" + n);
            }
        }
        System.out.println("messages=ok");
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int port = Integer.parseInt(args[1]);
        String service = args[2];
        GSSManager m = GSSManager.getInstance();
        if (mode.equals("init")) {
            boolean spnego = has(args, 6, "spnego");
            Subject subject = login(args[3], args[4], args[5], true);
            Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
                try (Socket s = new Socket(InetAddress.getLoopbackAddress(), port)) {
                    // The acceptor names the port its connection came from: a failing test
                    // shows whether the two sides met.
                    System.err.println("connected from port " + s.getLocalPort());
                    DataInputStream in = new DataInputStream(s.getInputStream());
                    DataOutputStream out = new DataOutputStream(s.getOutputStream());
                    GSSName name = m.createName(service, PRINCIPAL_NAME);
                    GSSContext ctx = m.createContext(name, spnego ? SPNEGO : KERBEROS_MECH, null,
                                                     GSSContext.DEFAULT_LIFETIME);
                    ctx.requestMutualAuth(has(args, 6, "mutual"));
                    ctx.requestCredDeleg(has(args, 6, "deleg"));
                    ctx.requestConf(true);
                    ctx.requestInteg(true);
                    ctx.requestReplayDet(true);
                    ctx.requestSequenceDet(true);
                    byte[] token = new byte[0];
                    while (!ctx.isEstablished()) {
                        byte[] outTok = ctx.initSecContext(token, 0, token.length);
                        if (outTok != null && outTok.length > 0)
                            send(out, outTok);
                        if (!ctx.isEstablished())
                            token = recv(in);
                    }
                    System.out.println("established mutual=" + ctx.getMutualAuthState() +
                                       " deleg=" + ctx.getCredDelegState() +
                                       " mech=" + ctx.getMech());
                    exchange(ctx, in, out, true);
                    ctx.dispose();
                }
                return null;
            });
        } else {
            boolean spnego = has(args, 4, "spnego");
            Subject subject = login("keytab", service, args[3], false);
            Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
                try (ServerSocket ls = new ServerSocket(port, 1, InetAddress.getLoopbackAddress())) {
                    System.out.println("listening");
                    System.out.flush();
                    try (Socket s = ls.accept()) {
                        DataInputStream in = new DataInputStream(s.getInputStream());
                        DataOutputStream out = new DataOutputStream(s.getOutputStream());
                        GSSCredential cred = m.createCredential(
                            m.createName(service, PRINCIPAL_NAME), GSSCredential.INDEFINITE_LIFETIME,
                            spnego ? SPNEGO : KERBEROS_MECH, GSSCredential.ACCEPT_ONLY);
                        GSSContext ctx = m.createContext(cred);
                        while (!ctx.isEstablished()) {
                            byte[] token = recv(in);
                            byte[] outTok = ctx.acceptSecContext(token, 0, token.length);
                            if (outTok != null && outTok.length > 0)
                                send(out, outTok);
                        }
                        System.out.println("client=" + ctx.getSrcName() + " mutual=" +
                                           ctx.getMutualAuthState() + " mech=" + ctx.getMech());
                        exchange(ctx, in, out, false);
                        ctx.dispose();
                    }
                }
                return null;
            });
        }
    }
}
