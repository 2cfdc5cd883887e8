// JavaPeer: the JDK's Kerberos code as a peer of the cache and keytab tests.
//
//   java JavaPeer login-cache PRINCIPAL CACHE     Kerberos login from a ticket cache
//   java JavaPeer login-keytab PRINCIPAL KEYTAB   Kerberos login (acceptor) from a keytab
//   java JavaPeer kt-keys PRINCIPAL KEYTAB        keys of a principal through the KeyTab API
//   java JavaPeer cc-list CACHE                   every credential of a cache (JDK's cache reader)
//   java JavaPeer kt-write KEYTAB PRINCIPAL PASSWORD KVNO   a keytab made by the JDK
//
// Output: one line per credential or key, fields separated by blanks; byte strings in hex.
import java.io.File;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Map;
import javax.security.auth.Subject;
import javax.security.auth.kerberos.KerberosKey;
import javax.security.auth.kerberos.KerberosPrincipal;
import javax.security.auth.kerberos.KerberosTicket;
import javax.security.auth.kerberos.KeyTab;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;

public class JavaPeer {
    static String hex(byte[] b) {
        return HexFormat.of().formatHex(b);
    }

    static Subject login(Map<String, String> options) throws Exception {
        Configuration conf = new Configuration() {
            @Override
            public AppConfigurationEntry[] getAppConfigurationEntry(String name) {
                return new AppConfigurationEntry[] {new AppConfigurationEntry(
                        "com.sun.security.auth.module.Krb5LoginModule",
                        AppConfigurationEntry.LoginModuleControlFlag.REQUIRED, options)};
            }
        };
        Subject subject = new Subject();
        LoginContext lc = new LoginContext("peer", subject, null, conf);
        lc.login();
        return subject;
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "login-cache": {
                Map<String, String> o = new HashMap<>();
                o.put("useTicketCache", "true");
                o.put("ticketCache", args[2]);
                o.put("principal", args[1]);
                o.put("doNotPrompt", "true");
                Subject s = login(o);
                for (KerberosTicket t : s.getPrivateCredentials(KerberosTicket.class)) {
                    System.out.println(t.getClient() + " " + t.getServer() + " " + t.getSessionKeyType() + " "
                            + hex(t.getSessionKey().getEncoded()) + " " + t.getEndTime().getTime() / 1000 + " "
                            + t.isForwardable() + " " + t.isRenewable());
                }
                break;
            }
            case "login-keytab": {
                Map<String, String> o = new HashMap<>();
                o.put("useKeyTab", "true");
                o.put("keyTab", args[2]);
                o.put("principal", args[1]);
                o.put("storeKey", "true");
                o.put("isInitiator", "false");
                o.put("doNotPrompt", "true");
                Subject s = login(o);
                KerberosPrincipal p = new KerberosPrincipal(args[1]);
                for (KeyTab kt : s.getPrivateCredentials(KeyTab.class)) {
                    for (KerberosKey k : kt.getKeys(p)) {
                        System.out.println(k.getPrincipal() + " " + k.getVersionNumber() + " " + k.getKeyType() + " "
                                + hex(k.getEncoded()));
                    }
                }
                break;
            }
            case "kt-keys": {
                KeyTab kt = KeyTab.getInstance(new File(args[2]));
                for (KerberosKey k : kt.getKeys(new KerberosPrincipal(args[1]))) {
                    System.out.println(k.getPrincipal() + " " + k.getVersionNumber() + " " + k.getKeyType() + " "
                            + hex(k.getEncoded()));
                }
                break;
            }
            case "cc-list": {
                sun.security.krb5.internal.ccache.CredentialsCache cc =
                        sun.security.krb5.internal.ccache.CredentialsCache.getInstance(args[1]);
                if (cc == null)
                    throw new Exception("the JDK could not read the cache");
                System.out.println("principal " + cc.getPrimaryPrincipal());
                for (sun.security.krb5.internal.ccache.Credentials c : cc.getCredsList()) {
                    sun.security.krb5.Credentials k = c.setKrbCreds();
                    System.out.println(k.getServer() + " " + k.getSessionKey().getEType() + " "
                            + hex(k.getSessionKey().getBytes()) + " " + k.getEndTime().getTime() / 1000);
                }
                break;
            }
            case "kt-write": {
                sun.security.krb5.internal.ktab.KeyTab kt =
                        sun.security.krb5.internal.ktab.KeyTab.create(args[1]);
                kt.addEntry(new sun.security.krb5.PrincipalName(args[2]), args[3].toCharArray(),
                        Integer.parseInt(args[4]), true);
                kt.save();
                break;
            }
            default:
                throw new Exception("unknown command " + args[0]);
        }
    }
}
