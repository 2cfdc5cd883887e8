// String-to-key through the JDK's javax.security.auth.kerberos.KerberosKey, for the crypto
// interoperability suite. Reads "principal<TAB>password as UTF-8 hex<TAB>algorithm" lines and
// prints "enctype key-hex" per line (or "ERR text").
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import javax.security.auth.kerberos.KerberosKey;
import javax.security.auth.kerberos.KerberosPrincipal;

public class S2kPeer {
    static byte[] unhex(String s) {
        byte[] out = new byte[s.length() / 2];
        for (int i = 0; i < out.length; i++)
            out[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
        return out;
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b)
            sb.append(String.format("%02x", x & 0xff));
        return sb.toString();
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            String[] f = line.split("\t");
            try {
                char[] pw = new String(unhex(f[1]), StandardCharsets.UTF_8).toCharArray();
                KerberosKey k = new KerberosKey(new KerberosPrincipal(f[0]), pw, f[2]);
                System.out.println(k.getKeyType() + " " + hex(k.getEncoded()));
            } catch (Exception e) {
                System.out.println("ERR " + e);
            }
        }
        System.out.flush();
    }
}
