// GssRpcProbe: an ONC RPC client over TCP with the RPCSEC_GSS flavour, built on the JDK's
// org.ietf.jgss Kerberos mechanism, for checking regsrvd against a GSS-API it did not write.
//
//   java GssRpcProbe PORT SCENARIO SERVICE CLIENT KEYTAB [nosequence] [nomutual]
//       SCENARIO admin: program 2112 v2; iprop: program 100423 v1.
//       nosequence: do not ask the mechanism for replay and sequence detection;
//       nomutual: nor for mutual authentication (the acceptor then sends no token back).
// The Kerberos login is LoginPeer's (tests/interop/peers/). Prints one "check: outcome" line
// per call for the test to compare.
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.security.PrivilegedExceptionAction;
import java.util.Arrays;
import java.util.List;
import javax.security.auth.Subject;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.MessageProp;
import org.ietf.jgss.Oid;

public class GssRpcProbe {
    static final int ADMIN_PROG = 2112, ADMIN_VERS = 2, IPROP_PROG = 100423, IPROP_VERS = 1;
    static final int API_VERSION = 0x12345704;
    static final int FLAVOR_NONE = 0, FLAVOR_GSS = 6;
    static final int GSS_DATA = 0, GSS_INIT = 1, GSS_CONTINUE = 2, GSS_DESTROY = 3;
    static final int SVC_NONE = 1, SVC_INTEGRITY = 2, SVC_PRIVACY = 3;

    // XDR encoding into a growing buffer.
    static final class Xdr {
        final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Xdr u32(long v) {
            out.write((int) (v >>> 24) & 0xff);
            out.write((int) (v >>> 16) & 0xff);
            out.write((int) (v >>> 8) & 0xff);
            out.write((int) v & 0xff);
            return this;
        }

        Xdr raw(byte[] b) {
            out.write(b, 0, b.length);
            return this;
        }

        Xdr opaque(byte[] b) {
            u32(b.length).raw(b);
            for (int i = b.length; i % 4 != 0; i++)
                out.write(0);
            return this;
        }

        byte[] bytes() {
            return out.toByteArray();
        }
    }

    // XDR decoding with a bound check on every read.
    static final class In {
        final ByteBuffer b;

        In(byte[] bytes) {
            b = ByteBuffer.wrap(bytes);
        }

        int u32() {
            if (b.remaining() < 4)
                throw new IllegalStateException("short record");
            return b.getInt();
        }

        long hyper() {
            if (b.remaining() < 8)
                throw new IllegalStateException("short record");
            return b.getLong();
        }

        byte[] opaque() {
            int n = u32();
            int padded = (n + 3) & ~3;
            if (n < 0 || padded > b.remaining())
                throw new IllegalStateException("bad opaque length " + n);
            byte[] v = new byte[n];
            b.get(v);
            b.position(b.position() + padded - n);
            return v;
        }

        byte[] rest() {
            byte[] v = new byte[b.remaining()];
            b.get(v);
            return v;
        }

        boolean done() {
            return !b.hasRemaining();
        }
    }

    static final class Reply {
        int replyStat, acceptStat, rejectStat, authStat, verfFlavor;
        byte[] verf, results;

        String what() {
            if (replyStat == 1)
                return rejectStat == 1 ? "denied auth_stat=" + authStat : "denied rpc_mismatch";
            return acceptStat == 0 ? "success" : "accept_stat=" + acceptStat;
        }
    }

    final GSSContext ctx;
    final Socket sock;
    final DataInputStream in;
    final OutputStream out;
    final int prog, vers;
    int xid = 0x5a000000;
    int headLen;  // of the last call made: where its verifier starts
    byte[] handle = new byte[0];

    GssRpcProbe(GSSContext ctx, Socket sock, int prog, int vers) throws Exception {
        this.ctx = ctx;
        this.sock = sock;
        this.in = new DataInputStream(sock.getInputStream());
        this.out = sock.getOutputStream();
        this.prog = prog;
        this.vers = vers;
    }

    static byte[] be32(int v) {
        return new Xdr().u32(v).bytes();
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] r = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, r, a.length, b.length);
        return r;
    }

    byte[] mic(byte[] data) throws Exception {
        return ctx.getMIC(data, 0, data.length, new MessageProp(0, false));
    }

    void verifyMic(byte[] data, byte[] token) throws Exception {
        ctx.verifyMIC(token, 0, token.length, data, 0, data.length, new MessageProp(0, false));
    }

    // A whole call record: header and credential, then the verifier (a MIC over everything
    // before it for data calls, none for context creation), then the arguments.
    byte[] call(int proc, int gssProc, int seq, int service, byte[] args) throws Exception {
        Xdr cred = new Xdr().u32(1).u32(gssProc).u32(seq).u32(service).opaque(handle);
        Xdr head = new Xdr().u32(++xid).u32(0).u32(2).u32(prog).u32(vers).u32(proc)
                       .u32(FLAVOR_GSS).opaque(cred.bytes());
        byte[] h = head.bytes();
        headLen = h.length;
        Xdr msg = new Xdr().raw(h);
        if (gssProc == GSS_INIT || gssProc == GSS_CONTINUE)
            msg.u32(FLAVOR_NONE).opaque(new byte[0]);
        else
            msg.u32(FLAVOR_GSS).opaque(mic(h));
        return msg.raw(args).bytes();
    }

    // The arguments of a data call under each service, with the sequence number inside.
    byte[] protect(int service, int seq, byte[] args) throws Exception {
        if (service == SVC_NONE)
            return args;
        byte[] body = concat(be32(seq), args);
        if (service == SVC_INTEGRITY)
            return new Xdr().opaque(body).opaque(mic(body)).bytes();
        byte[] w = ctx.wrap(body, 0, body.length, new MessageProp(0, true));
        return new Xdr().opaque(w).bytes();
    }

    // The results of a data call, checked the same way and stripped of the sequence number.
    byte[] unprotect(int service, int seq, byte[] results) throws Exception {
        if (service == SVC_NONE)
            return results;
        In x = new In(results);
        byte[] body;
        if (service == SVC_INTEGRITY) {
            body = x.opaque();
            verifyMic(body, x.opaque());
        } else {
            byte[] w = x.opaque();
            MessageProp prop = new MessageProp(0, false);
            body = ctx.unwrap(w, 0, w.length, prop);
            if (!prop.getPrivacy())
                throw new IllegalStateException("results not sealed");
        }
        if (!x.done() || body.length < 4 || new In(body).u32() != seq)
            throw new IllegalStateException("results carry the wrong sequence number");
        return Arrays.copyOfRange(body, 4, body.length);
    }

    void send(byte[] record) throws Exception {
        out.write(be32(0x80000000 | record.length));
        out.write(record);
        out.flush();
    }

    // One reply record (all fragments), or null when none comes within waitMs.
    byte[] receive(int waitMs) throws Exception {
        sock.setSoTimeout(waitMs);
        ByteArrayOutputStream rec = new ByteArrayOutputStream();
        try {
            while (true) {
                int mark = in.readInt();
                int n = mark & 0x7fffffff;
                if (n > (1 << 24))
                    throw new IllegalStateException("fragment too large");
                byte[] frag = new byte[n];
                in.readFully(frag);
                rec.write(frag, 0, n);
                if (mark < 0)
                    return rec.toByteArray();
            }
        } catch (SocketTimeoutException e) {
            if (rec.size() != 0)
                throw e;
            return null;
        }
    }

    Reply parse(byte[] record) {
        In x = new In(record);
        int rxid = x.u32();
        if (rxid != xid || x.u32() != 1)
            throw new IllegalStateException("reply to another call: xid " + rxid);
        Reply r = new Reply();
        r.replyStat = x.u32();
        if (r.replyStat == 1) {
            r.rejectStat = x.u32();
            if (r.rejectStat == 1)
                r.authStat = x.u32();
            return r;
        }
        r.verfFlavor = x.u32();
        r.verf = x.opaque();
        r.acceptStat = x.u32();
        r.results = x.rest();
        return r;
    }

    Reply exchange(byte[] record, int waitMs) throws Exception {
        send(record);
        byte[] rec = receive(waitMs);
        return rec == null ? null : parse(rec);
    }

    // Context creation through procedure 0; the final reply's verifier is a MIC of the window.
    int establish() throws Exception {
        byte[] token = new byte[0];
        int gssProc = GSS_INIT, window = 0;
        while (!ctx.isEstablished()) {
            byte[] t = ctx.initSecContext(token, 0, token.length);
            if (t == null)
                break;
            Reply r = exchange(call(0, gssProc, 0, SVC_NONE, new Xdr().opaque(t).bytes()), 30000);
            if (r == null || r.replyStat != 0 || r.acceptStat != 0)
                throw new IllegalStateException("context creation: " + (r == null ? "no reply" : r.what()));
            In x = new In(r.results);
            handle = x.opaque();
            int major = x.u32(), minor = x.u32();
            window = x.u32();
            token = x.opaque();
            if (major != 0 && major != 1)
                throw new IllegalStateException("acceptor major " + major + " minor " + minor);
            if (major == 0) {
                if (token.length != 0)
                    ctx.initSecContext(token, 0, token.length);
                if (r.verfFlavor != FLAVOR_GSS)
                    throw new IllegalStateException("creation reply verifier flavour " + r.verfFlavor);
                verifyMic(be32(window), r.verf);
            }
            gssProc = GSS_CONTINUE;
        }
        if (!ctx.isEstablished() || handle.length == 0)
            throw new IllegalStateException("context not established");
        return window;
    }

    // A data call; returns the unprotected results, or a status text for anything else.
    Object data(int proc, int seq, int service, byte[] args, int waitMs) throws Exception {
        Reply r = exchange(call(proc, GSS_DATA, seq, service, protect(service, seq, args)), waitMs);
        if (r == null)
            return "no reply";
        if (r.replyStat != 0 || r.acceptStat != 0)
            return r.what();
        if (r.verfFlavor != FLAVOR_GSS)
            return "reply verifier flavour " + r.verfFlavor;
        verifyMic(be32(seq), r.verf);
        return unprotect(service, seq, r.results);
    }

    static void print(String check, String outcome) {
        System.out.println(check + ": " + outcome);
        System.out.flush();
    }

    // api_version and code of a result, then any data.
    static String head(Object res) {
        if (!(res instanceof byte[]))
            return (String) res;
        In x = new In((byte[]) res);
        return "api_version=0x" + Integer.toHexString(x.u32()) + " code=" + x.u32();
    }

    static String privs(Object res) {
        if (!(res instanceof byte[]))
            return (String) res;
        In x = new In((byte[]) res);
        int v = x.u32(), code = x.u32();
        if (code != 0)
            return "code=" + code;
        String s = "api_version=0x" + Integer.toHexString(v) + " privs=0x" + Long.toHexString(x.hyper());
        return x.done() ? s : s + " trailing bytes";
    }

    static String empty(Object res) {
        if (!(res instanceof byte[]))
            return (String) res;
        return ((byte[]) res).length == 0 ? "empty" : "unexpected results";
    }

    void admin() throws Exception {
        byte[] api = be32(API_VERSION);
        int seq = 0;
        print("null", empty(data(0, ++seq, SVC_PRIVACY, new byte[0], 30000)));
        print("init", head(data(13, ++seq, SVC_PRIVACY, api, 30000)));
        print("getprivs", privs(data(12, ++seq, SVC_PRIVACY, api, 30000)));
        print("getprivs-integrity", privs(data(12, ++seq, SVC_INTEGRITY, api, 30000)));
        print("getprivs-none", privs(data(12, ++seq, SVC_NONE, api, 30000)));
        window(12, api);
        // A garbled verifier: the context is not at fault, the call is refused and logged.
        byte[] bad = call(12, GSS_DATA, 500, SVC_PRIVACY, protect(SVC_PRIVACY, 500, api));
        // The last octet of the MIC's checksum (after the verifier's flavour and length).
        int verfLen = new In(Arrays.copyOfRange(bad, headLen + 4, headLen + 8)).u32();
        bad[headLen + 8 + verfLen - 1] ^= 0x01;
        Reply r = exchange(bad, 30000);
        print("bad-verifier", r == null ? "no reply" : r.what());
        print("after-bad-verifier", privs(data(12, 501, SVC_PRIVACY, api, 30000)));
        // DESTROY: an empty result under the usual verifier, then the handle is unknown.
        r = exchange(call(0, GSS_DESTROY, 502, SVC_PRIVACY, new byte[0]), 30000);
        if (r != null && r.replyStat == 0 && r.acceptStat == 0)
            verifyMic(be32(502), r.verf);
        print("destroy", r == null ? "no reply" : r.what());
        print("after-destroy", privs(data(12, 503, SVC_PRIVACY, api, 30000)));
    }

    // The sequence window: replays and numbers below it get no reply; out-of-order numbers
    // inside it are served; the context stays usable throughout.
    void window(int proc, byte[] args) throws Exception {
        int seq = 100;
        print("seq-first", privs(data(proc, seq, SVC_PRIVACY, args, 30000)));
        print("seq-replay", privs(data(proc, seq, SVC_PRIVACY, args, 2000)));
        byte[] again = call(proc, GSS_DATA, seq + 1, SVC_PRIVACY, protect(SVC_PRIVACY, seq + 1, args));
        Reply r = exchange(again, 30000);
        print("seq-next", r == null ? "no reply" : r.what());
        send(again);
        print("seq-resent-record", receive(2000) == null ? "no reply" : "reply");
        // Two calls made in order and sent in reverse: both inside the window.
        byte[] earlier = call(proc, GSS_DATA, seq + 2, SVC_PRIVACY, protect(SVC_PRIVACY, seq + 2, args));
        int earlierXid = xid;
        byte[] later = call(proc, GSS_DATA, seq + 3, SVC_PRIVACY, protect(SVC_PRIVACY, seq + 3, args));
        int laterXid = xid;
        send(later);
        send(earlier);
        int answered = 0;
        for (int i = 0; i < 2; i++) {
            byte[] rec = receive(3000);
            if (rec == null)
                break;
            In x = new In(rec);
            int rx = x.u32();
            x.u32();
            if ((rx == laterXid || rx == earlierXid) && x.u32() == 0)
                answered++;
        }
        print("seq-out-of-order", answered + " answered");
        print("seq-ahead", privs(data(proc, seq + 300, SVC_PRIVACY, args, 30000)));
        print("seq-below-window", privs(data(proc, seq + 300 - 128, SVC_PRIVACY, args, 2000)));
        print("seq-inside-window", privs(data(proc, seq + 300 - 127, SVC_PRIVACY, args, 30000)));
    }

    // get updates: a replica that never loaded anything must resynchronise; one at the log's
    // last position gets nothing new.
    void iprop() throws Exception {
        int seq = 0;
        print("null", empty(data(0, ++seq, SVC_INTEGRITY, new byte[0], 30000)));
        byte[] last = new Xdr().u32(0).u32(0).u32(0).bytes();
        Object res = data(1, ++seq, SVC_PRIVACY, last, 30000);
        print("get-updates-from-zero", updates(res));
        if (res instanceof byte[])
            last = Arrays.copyOf((byte[]) res, 12);
        for (int svc : new int[] {SVC_PRIVACY, SVC_INTEGRITY, SVC_NONE})
            print("get-updates-" + new String[] {"", "none", "integrity", "privacy"}[svc],
                  updates(data(1, ++seq, svc, last, 30000)));
    }

    // kdb_incr_result_t: the log's last position, the updates, the status.
    static String updates(Object res) {
        if (!(res instanceof byte[]))
            return (String) res;
        In x = new In((byte[]) res);
        x.u32();
        x.u32();
        x.u32();
        int count = x.u32();
        if (count != 0)
            return count + " updates";
        String s = "status=" + x.u32();
        return x.done() ? s : s + " trailing bytes";
    }

    public static void main(String[] args) throws Exception {
        int port = Integer.parseInt(args[0]);
        String scenario = args[1], service = args[2];
        List<String> words = Arrays.asList(args).subList(5, args.length);
        Subject subject = LoginPeer.login("keytab", args[3], args[4], true).getSubject();
        Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
            GSSManager m = GSSManager.getInstance();
            GSSContext ctx = m.createContext(
                m.createName(service, new Oid("1.2.840.113554.1.2.2.1")),
                new Oid("1.2.840.113554.1.2.2"), null, GSSContext.DEFAULT_LIFETIME);
            ctx.requestMutualAuth(!words.contains("nomutual"));
            ctx.requestConf(true);
            ctx.requestInteg(true);
            ctx.requestReplayDet(!words.contains("nosequence"));
            ctx.requestSequenceDet(!words.contains("nosequence"));
            boolean admin = scenario.equals("admin");
            try (Socket s = new Socket(InetAddress.getLoopbackAddress(), port)) {
                GssRpcProbe p = new GssRpcProbe(ctx, s, admin ? ADMIN_PROG : IPROP_PROG,
                                                admin ? ADMIN_VERS : IPROP_VERS);
                print("window", String.valueOf(p.establish()));
                if (admin)
                    p.admin();
                else
                    p.iprop();
            }
            ctx.dispose();
            return null;
        });
    }
}
