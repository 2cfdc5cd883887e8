// LoginPeer: the JDK's Kerberos login module and GSS initiator as clients of our KDC.
//
//   java LoginPeer password PRINCIPAL PASSWORD [SERVICE]
//   java LoginPeer keytab PRINCIPAL KEYTAB [SERVICE]
//   java LoginPeer ccache PRINCIPAL CCACHE [SERVICE]
//
// Prints one line per Kerberos ticket of the logged-in subject:
//   ticket CLIENT SERVER SESSIONKEYTYPE FLAGS(hex)
// and, with SERVICE (a principal name), the initial GSS token for it:
//   token HEX
import java.security.PrivilegedExceptionAction;
import java.util.HashMap;
import java.util.Map;
import javax.security.auth.Subject;
import javax.security.auth.callback.Callback;
import javax.security.auth.callback.NameCallback;
import javax.security.auth.callback.PasswordCallback;
import javax.security.auth.kerberos.KerberosTicket;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.Oid;

public class LoginPeer {
    // Logs in with the JDK's Kerberos login module: mode is password, keytab or ccache (secret
    // is the password, the keytab file or the cache file). Also used by the GSS suite's peer.
    public static LoginContext login(String mode, String principal, String secret,
                                     boolean initiator) throws Exception {
        Map<String, String> opts = new HashMap<>();
        opts.put("principal", principal);
        opts.put("refreshKrb5Config", "true");
        opts.put("isInitiator", initiator ? "true" : "false");
        switch (mode) {
            case "password":
                opts.put("doNotPrompt", "false");
                break;
            case "keytab":
                opts.put("doNotPrompt", "true");
                opts.put("useKeyTab", "true");
                opts.put("keyTab", secret);
                opts.put("storeKey", "true");
                break;
            case "ccache":
                opts.put("doNotPrompt", "true");
                opts.put("useTicketCache", "true");
                opts.put("ticketCache", secret);
                break;
            default:
                throw new IllegalArgumentException(mode);
        }
        Configuration conf = new Configuration() {
            @Override
            public AppConfigurationEntry[] getAppConfigurationEntry(String name) {
                return new AppConfigurationEntry[] {new AppConfigurationEntry(
                    "com.sun.security.auth.module.Krb5LoginModule",
                    AppConfigurationEntry.LoginModuleControlFlag.REQUIRED, opts)};
            }
        };
        LoginContext lc = new LoginContext("peer", new Subject(), (Callback[] cbs) -> {
            for (Callback cb : cbs) {
                if (cb instanceof NameCallback)
                    ((NameCallback) cb).setName(principal);
                else if (cb instanceof PasswordCallback)
                    ((PasswordCallback) cb).setPassword(secret.toCharArray());
            }
        }, conf);
        lc.login();
        return lc;
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0], principal = args[1], secret = args[2];
        String service = args.length > 3 ? args[3] : null;
        LoginContext lc = login(mode, principal, secret, true);
        Subject subject = lc.getSubject();
        for (KerberosTicket t : subject.getPrivateCredentials(KerberosTicket.class)) {
            boolean[] f = t.getFlags();
            long bits = 0;
            for (int i = 0; f != null && i < f.length && i < 32; i++)
                if (f[i])
                    bits |= 1L << (31 - i);
            System.out.printf("ticket %s %s %d %08x%n", t.getClient().getName(),
                              t.getServer().getName(), t.getSessionKeyType(), bits);
        }
        if (service != null) {
            byte[] token = Subject.doAs(subject, (PrivilegedExceptionAction<byte[]>) () -> {
                GSSManager m = GSSManager.getInstance();
                Oid mech = new Oid("1.2.840.113554.1.2.2");
                Oid principalName = new Oid("1.2.840.113554.1.2.2.1");
                GSSName name = m.createName(service, principalName);
                GSSContext ctx = m.createContext(name, mech, null, GSSContext.DEFAULT_LIFETIME);
                ctx.requestMutualAuth(false);
                byte[] out = ctx.initSecContext(new byte[0], 0, 0);
                ctx.dispose();
                return out;
            });
            StringBuilder sb = new StringBuilder();
            for (byte b : token)
                sb.append(String.format("%02x", b & 0xff));
            System.out.println("token " + sb);
        }
        lc.logout();
    }
}
