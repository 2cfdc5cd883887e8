// GssRpcServe: an administration-program server (2112 v2) over TCP with the RPCSEC_GSS flavour
// on the JDK's org.ietf.jgss acceptor, for checking our client library's side of the flavour.
// It answers procedure 0, INIT (13) and GET_PRIVS (12, privileges 0x5) under privacy only and
// serves one connection.
//
//   java GssRpcServe PORT SERVICE KEYTAB
// Prints "listening" once ready, then one line per call: "call PROC service=S seq=N", "init
// established", "destroy", or what was refused.
import java.io.DataInputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.PrivilegedExceptionAction;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import javax.security.auth.Subject;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSException;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.MessageProp;
import org.ietf.jgss.Oid;

public class GssRpcServe {
    static final int WINDOW = 128, CTXPROBLEM = 14, CREDPROBLEM = 13, TOOWEAK = 5;
    static final byte[] HANDLE = "jdk-rpcsec-gss-1".getBytes(StandardCharsets.US_ASCII);

    final GSSManager m = GSSManager.getInstance();
    final GSSCredential cred;
    final DataInputStream in;
    final OutputStream out;
    GSSContext ctx;
    final Set<Integer> seen = new HashSet<>();

    GssRpcServe(GSSCredential cred, Socket s) throws Exception {
        this.cred = cred;
        in = new DataInputStream(s.getInputStream());
        out = s.getOutputStream();
    }

    static void print(String line) {
        System.out.println(line);
        System.out.flush();
    }

    byte[] readRecord() throws Exception {
        GssRpcProbe.Xdr rec = new GssRpcProbe.Xdr();
        while (true) {
            int mark;
            try {
                mark = in.readInt();
            } catch (java.io.EOFException e) {
                return null;
            }
            byte[] frag = new byte[mark & 0x7fffffff];
            in.readFully(frag);
            rec.raw(frag);
            if (mark < 0)
                return rec.bytes();
        }
    }

    void reply(int xid, byte[] body) throws Exception {
        byte[] r = new GssRpcProbe.Xdr().u32(xid).u32(1).raw(body).bytes();
        out.write(GssRpcProbe.be32(0x80000000 | r.length));
        out.write(r);
        out.flush();
    }

    void accepted(int xid, int flavor, byte[] verf, int stat, byte[] results) throws Exception {
        reply(xid, new GssRpcProbe.Xdr().u32(0).u32(flavor).opaque(verf).u32(stat).raw(results)
                       .bytes());
    }

    void denied(int xid, int authStat, String why) throws Exception {
        print("refused " + why);
        reply(xid, new GssRpcProbe.Xdr().u32(1).u32(1).u32(authStat).bytes());
    }

    byte[] mic(byte[] data) throws GSSException {
        return ctx.getMIC(data, 0, data.length, new MessageProp(0, false));
    }

    void serve() throws Exception {
        byte[] rec;
        while ((rec = readRecord()) != null) {
            GssRpcProbe.In x = new GssRpcProbe.In(rec);
            int xid = x.u32(), type = x.u32(), rpcvers = x.u32(), prog = x.u32(), vers = x.u32();
            int proc = x.u32(), flavor = x.u32();
            byte[] credBody = x.opaque();
            int credEnd = x.b.position();
            int verfFlavor = x.u32();
            byte[] verf = x.opaque();
            byte[] args = x.rest();
            if (type != 0 || rpcvers != 2 || prog != 2112 || vers != 2 || flavor != 6) {
                denied(xid, 1, "header");
                continue;
            }
            GssRpcProbe.In c = new GssRpcProbe.In(credBody);
            int version = c.u32(), gssProc = c.u32(), seq = c.u32(), service = c.u32();
            byte[] handle = c.opaque();
            if (version != 1 || !c.done()) {
                denied(xid, 1, "credential");
                continue;
            }
            if (gssProc == 1 || gssProc == 2) {
                init(xid, proc, verfFlavor, args);
                continue;
            }
            if (ctx == null || !ctx.isEstablished() || !Arrays.equals(handle, HANDLE)) {
                denied(xid, CREDPROBLEM, "unknown handle");
                continue;
            }
            byte[] header = Arrays.copyOf(rec, credEnd);
            try {
                if (verfFlavor != 6)
                    throw new GSSException(GSSException.BAD_MIC);
                ctx.verifyMIC(verf, 0, verf.length, header, 0, header.length, new MessageProp(0, false));
            } catch (GSSException e) {
                denied(xid, CTXPROBLEM, "verifier");
                continue;
            }
            if (!seen.add(seq)) {
                print("dropped replay seq=" + seq);
                continue;
            }
            byte[] rverf = mic(GssRpcProbe.be32(seq));
            if (gssProc == 3) {
                print("destroy");
                accepted(xid, 6, rverf, 0, new byte[0]);
                ctx.dispose();
                ctx = null;
                continue;
            }
            if (service != 3) {
                denied(xid, TOOWEAK, "service=" + service);
                continue;
            }
            byte[] plain = unwrap(seq, args);
            if (plain == null) {
                accepted(xid, 6, rverf, 4, new byte[0]);  // GARBAGE_ARGS
                continue;
            }
            print("call " + proc + " service=" + service + " seq=" + seq);
            GssRpcProbe.Xdr res = new GssRpcProbe.Xdr();
            if (proc == 13 || proc == 12) {
                GssRpcProbe.In a = new GssRpcProbe.In(plain);
                res.u32(a.u32()).u32(0);
                if (proc == 12)
                    res.u32(0).u32(5);  // hyper 5: get and modify
            } else if (proc != 0) {
                accepted(xid, 6, rverf, 3, new byte[0]);  // PROC_UNAVAIL
                continue;
            }
            byte[] body = GssRpcProbe.concat(GssRpcProbe.be32(seq), res.bytes());
            byte[] w = ctx.wrap(body, 0, body.length, new MessageProp(0, true));
            accepted(xid, 6, rverf, 0, new GssRpcProbe.Xdr().opaque(w).bytes());
        }
    }

    // The privacy body: sealed, with the credential's sequence number first.
    byte[] unwrap(int seq, byte[] args) {
        try {
            GssRpcProbe.In a = new GssRpcProbe.In(args);
            byte[] w = a.opaque();
            MessageProp prop = new MessageProp(0, false);
            byte[] body = ctx.unwrap(w, 0, w.length, prop);
            if (!a.done() || !prop.getPrivacy() || body.length < 4 ||
                new GssRpcProbe.In(body).u32() != seq)
                return null;
            return Arrays.copyOfRange(body, 4, body.length);
        } catch (Exception e) {
            return null;
        }
    }

    void init(int xid, int proc, int verfFlavor, byte[] args) throws Exception {
        if (proc != 0 || verfFlavor != 0) {
            denied(xid, 1, "creation call");
            return;
        }
        if (ctx == null || ctx.isEstablished())
            ctx = m.createContext(cred);
        byte[] token = new GssRpcProbe.In(args).opaque();
        byte[] outTok = ctx.acceptSecContext(token, 0, token.length);
        if (outTok == null)
            outTok = new byte[0];
        boolean done = ctx.isEstablished();
        GssRpcProbe.Xdr res = new GssRpcProbe.Xdr().opaque(HANDLE).u32(done ? 0 : 1).u32(0)
                                  .u32(WINDOW).opaque(outTok);
        if (done)
            print("init established client=" + ctx.getSrcName() + " mutual=" + ctx.getMutualAuthState());
        accepted(xid, done ? 6 : 0, done ? mic(GssRpcProbe.be32(WINDOW)) : new byte[0], 0,
                 res.bytes());
    }

    public static void main(String[] args) throws Exception {
        int port = Integer.parseInt(args[0]);
        String service = args[1];
        Subject subject = LoginPeer.login("keytab", service, args[2], false).getSubject();
        Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
            GSSManager m = GSSManager.getInstance();
            GSSCredential cred = m.createCredential(
                m.createName(service, new Oid("1.2.840.113554.1.2.2.1")),
                GSSCredential.INDEFINITE_LIFETIME, new Oid("1.2.840.113554.1.2.2"),
                GSSCredential.ACCEPT_ONLY);
            try (ServerSocket ls = new ServerSocket(port, 1, InetAddress.getLoopbackAddress())) {
                print("listening");
                try (Socket s = ls.accept()) {
                    new GssRpcServe(cred, s).serve();
                }
            }
            return null;
        });
    }
}
