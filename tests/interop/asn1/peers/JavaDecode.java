// Reads "type hex" lines and decodes each message with the JDK's Kerberos classes, printing
// "ok" or the exception per line.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.HexFormat;

public class JavaDecode {
    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            String[] f = line.trim().split(" ");
            if (f.length != 2)
                continue;
            byte[] b = HexFormat.of().parseHex(f[1]);
            try {
                switch (f[0]) {
                    case "ticket": new sun.security.krb5.internal.Ticket(b); break;
                    case "enc_tkt_part": new sun.security.krb5.internal.EncTicketPart(b); break;
                    case "as_req": new sun.security.krb5.internal.ASReq(b); break;
                    case "tgs_req": new sun.security.krb5.internal.TGSReq(b); break;
                    case "as_rep": new sun.security.krb5.internal.ASRep(b); break;
                    case "tgs_rep": new sun.security.krb5.internal.TGSRep(b); break;
                    case "ap_req": new sun.security.krb5.internal.APReq(b); break;
                    case "authenticator": new sun.security.krb5.internal.Authenticator(b); break;
                    case "ap_rep": new sun.security.krb5.internal.APRep(b); break;
                    case "ap_rep_enc_part": new sun.security.krb5.internal.EncAPRepPart(b); break;
                    case "priv": new sun.security.krb5.internal.KRBPriv(b); break;
                    case "enc_priv_part": new sun.security.krb5.internal.EncKrbPrivPart(b); break;
                    case "cred": new sun.security.krb5.internal.KRBCred(b); break;
                    case "enc_cred_part": new sun.security.krb5.internal.EncKrbCredPart(b); break;
                    case "error": new sun.security.krb5.internal.KRBError(b); break;
                    default: System.out.println("skip"); continue;
                }
                System.out.println("ok");
            } catch (Exception e) {
                System.out.println("fail " + e);
            }
        }
    }
}
