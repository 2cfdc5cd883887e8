// Lists the keys a keytab file holds for a principal, with the JDK's own keytab reader:
// one line per key, "kvno enctype hexkey".
import java.io.File;
import javax.security.auth.kerberos.KerberosKey;
import javax.security.auth.kerberos.KerberosPrincipal;
import javax.security.auth.kerberos.KeyTab;

public class StashPeer {
    public static void main(String[] args) {
        KeyTab kt = KeyTab.getInstance(new File(args[1]));
        KerberosKey[] keys = kt.getKeys(new KerberosPrincipal(args[0]));
        for (KerberosKey k : keys) {
            StringBuilder hex = new StringBuilder();
            for (byte b : k.getEncoded())
                hex.append(String.format("%02x", b & 0xff));
            System.out.println(k.getVersionNumber() + " " + k.getKeyType() + " " + hex);
        }
    }
}
