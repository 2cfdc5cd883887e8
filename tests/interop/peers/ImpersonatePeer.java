// ImpersonatePeer: the JDK's constrained delegation against our KDC. A service logs in with its
// keytab, impersonates a user (S4U2Self) and opens a GSS context in the user's name to a target
// service (S4U2Proxy).
//
//   java ImpersonatePeer SERVICE KEYTAB USER TARGET
//
// Prints the impersonated credential's name and the initial GSS token for the target:
//   impersonated NAME
//   token HEX
import java.security.PrivilegedExceptionAction;
import javax.security.auth.Subject;
import javax.security.auth.login.LoginContext;
import com.sun.security.jgss.ExtendedGSSCredential;
import org.ietf.jgss.GSSContext;
import org.ietf.jgss.GSSCredential;
import org.ietf.jgss.GSSManager;
import org.ietf.jgss.GSSName;
import org.ietf.jgss.Oid;

public class ImpersonatePeer {
    public static void main(String[] args) throws Exception {
        String service = args[0], keytab = args[1], user = args[2], target = args[3];
        // Logs in through LoginPeer, compiled beside it.
        LoginContext lc = LoginPeer.login("keytab", service, keytab, true);
        Subject subject = lc.getSubject();
        Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
            GSSManager m = GSSManager.getInstance();
            Oid mech = new Oid("1.2.840.113554.1.2.2");
            Oid principalName = new Oid("1.2.840.113554.1.2.2.1");
            GSSCredential self = m.createCredential(null, GSSCredential.DEFAULT_LIFETIME, mech,
                                                    GSSCredential.INITIATE_ONLY);
            GSSName userName = m.createName(user, GSSName.NT_USER_NAME);
            GSSCredential imp = ((ExtendedGSSCredential) self).impersonate(userName);
            System.out.println("impersonated " + imp.getName());
            GSSName targetName = m.createName(target, principalName);
            GSSContext ctx = m.createContext(targetName, mech, imp, GSSContext.DEFAULT_LIFETIME);
            ctx.requestMutualAuth(false);
            byte[] token = ctx.initSecContext(new byte[0], 0, 0);
            ctx.dispose();
            StringBuilder sb = new StringBuilder();
            for (byte b : token)
                sb.append(String.format("%02x", b & 0xff));
            System.out.println("token " + sb);
            return null;
        });
        lc.logout();
    }
}
