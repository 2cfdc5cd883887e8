// gounmarshal: reads "type hex" lines and unmarshals each message with gokrb5, printing one
// JSON line per message with a few decoded fields (or the error).
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"

	"github.com/jcmturner/gokrb5/v8/messages"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<22)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) != 2 {
			continue
		}
		b, _ := hex.DecodeString(f[1])
		out := map[string]interface{}{"type": f[0]}
		var err error
		switch f[0] {
		case "as_req":
			var m messages.ASReq
			if err = m.Unmarshal(b); err == nil {
				out["realm"] = m.ReqBody.Realm
				out["cname"] = m.ReqBody.CName.NameString
				out["sname"] = m.ReqBody.SName.NameString
				out["nonce"] = m.ReqBody.Nonce
				out["etypes"] = m.ReqBody.EType
				out["padata"] = len(m.PAData)
			}
		case "tgs_req":
			var m messages.TGSReq
			if err = m.Unmarshal(b); err == nil {
				out["realm"] = m.ReqBody.Realm
				out["sname"] = m.ReqBody.SName.NameString
				out["padata"] = len(m.PAData)
			}
		case "as_rep":
			var m messages.ASRep
			if err = m.Unmarshal(b); err == nil {
				out["crealm"] = m.CRealm
				out["ticket_realm"] = m.Ticket.Realm
			}
		case "tgs_rep":
			var m messages.TGSRep
			if err = m.Unmarshal(b); err == nil {
				out["crealm"] = m.CRealm
			}
		case "ap_req":
			var m messages.APReq
			if err = m.Unmarshal(b); err == nil {
				out["ticket_sname"] = m.Ticket.SName.NameString
				out["authenticator_etype"] = m.EncryptedAuthenticator.EType
			}
		case "error":
			var m messages.KRBError
			if err = m.Unmarshal(b); err == nil {
				out["code"] = m.ErrorCode
				out["realm"] = m.Realm
				out["etext"] = m.EText
			}
		case "ticket":
			var m messages.Ticket
			if err = m.Unmarshal(b); err == nil {
				out["realm"] = m.Realm
				out["kvno"] = m.EncPart.KVNO
			}
		default:
			continue
		}
		if err != nil {
			out["error"] = err.Error()
		}
		j, _ := json.Marshal(out)
		fmt.Println(string(j))
	}
}
