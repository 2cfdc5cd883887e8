// gopeer: gokrb5 as a client of our KDC, a reader of our caches and keytabs, and the service
// and client side of AP exchanges with our library. Output is JSON (hex for byte strings).
//
//	gopeer login-password CONF PRINCIPAL REALM PASSWORD
//	gopeer login-keytab CONF PRINCIPAL REALM KEYTAB
//	gopeer service-ticket CONF PRINCIPAL REALM PASSWORD SPN
//	gopeer ccache CONF CCACHE [SPN]   loads the cache and makes a client from its TGT; with SPN
//	                                  also makes an AP-REQ from the cached ticket for SPN
//	gopeer accept KEYTAB APREQHEX     gokrb5's service side verifies an AP-REQ
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"

	"github.com/jcmturner/gokrb5/v8/client"
	"github.com/jcmturner/gokrb5/v8/config"
	"github.com/jcmturner/gokrb5/v8/credentials"
	"github.com/jcmturner/gokrb5/v8/keytab"
	"github.com/jcmturner/gokrb5/v8/messages"
	"github.com/jcmturner/gokrb5/v8/service"
	"github.com/jcmturner/gokrb5/v8/types"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gopeer:", err)
	os.Exit(1)
}

func name(p types.PrincipalName, realm string) string {
	return strings.Join(p.NameString, "/") + "@" + realm
}

func loadConf(path string) *config.Config {
	cfg, err := config.Load(path)
	if err != nil {
		fail(err)
	}
	return cfg
}

// asLogin runs the AS exchange the way the client's login does and reports the reply.
func asLogin(cl *client.Client, cfg *config.Config, principal, realm string) map[string]interface{} {
	cname := types.NewPrincipalName(1, principal)
	req, err := messages.NewASReqForTGT(realm, cfg, cname)
	if err != nil {
		fail(err)
	}
	rep, err := cl.ASExchange(realm, req, 0)
	if err != nil {
		fail(err)
	}
	return map[string]interface{}{
		"Client":      name(rep.CName, rep.CRealm),
		"Server":      name(rep.Ticket.SName, rep.Ticket.Realm),
		"RepEtype":    rep.EncPart.EType,
		"TicketEtype": rep.Ticket.EncPart.EType,
		"SessionType": rep.DecryptedEncPart.Key.KeyType,
		"Flags":       hex.EncodeToString(rep.DecryptedEncPart.Flags.Bytes),
	}
}

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: gopeer COMMAND ARGS"))
	}
	out := json.NewEncoder(os.Stdout)
	a := os.Args
	switch a[1] {
	case "login-password":
		cfg := loadConf(a[2])
		cl := client.NewWithPassword(a[3], a[4], a[5], cfg, client.DisablePAFXFAST(true))
		if err := cl.Login(); err != nil {
			fail(err)
		}
		out.Encode(asLogin(cl, cfg, a[3], a[4]))
	case "login-keytab":
		cfg := loadConf(a[2])
		kt, err := keytab.Load(a[5])
		if err != nil {
			fail(err)
		}
		cl := client.NewWithKeytab(a[3], a[4], kt, cfg, client.DisablePAFXFAST(true))
		if err := cl.Login(); err != nil {
			fail(err)
		}
		out.Encode(asLogin(cl, cfg, a[3], a[4]))
	case "service-ticket":
		cfg := loadConf(a[2])
		cl := client.NewWithPassword(a[3], a[4], a[5], cfg, client.DisablePAFXFAST(true))
		if err := cl.Login(); err != nil {
			fail(err)
		}
		tkt, key, err := cl.GetServiceTicket(a[6])
		if err != nil {
			fail(err)
		}
		auth, err := types.NewAuthenticator(a[4], types.NewPrincipalName(1, a[3]))
		if err != nil {
			fail(err)
		}
		req, err := messages.NewAPReq(tkt, key, auth)
		if err != nil {
			fail(err)
		}
		b, err := req.Marshal()
		if err != nil {
			fail(err)
		}
		out.Encode(map[string]interface{}{
			"Server": name(tkt.SName, tkt.Realm), "Etype": tkt.EncPart.EType,
			"Kvno": tkt.EncPart.KVNO, "SessionType": key.KeyType, "APReq": hex.EncodeToString(b)})
	case "ccache":
		cfg := loadConf(a[2])
		cc, err := credentials.LoadCCache(a[3])
		if err != nil {
			fail(err)
		}
		res := map[string]interface{}{
			"Principal": name(cc.DefaultPrincipal.PrincipalName, cc.DefaultPrincipal.Realm),
			"Entries":   len(cc.GetEntries()), "Configured": false}
		// A client made from the cache needs its TGT; a cache of service tickets has none.
		if cl, err := client.NewFromCCache(cc, cfg, client.DisablePAFXFAST(true)); err != nil {
			res["ClientError"] = err.Error()
		} else {
			ok, err := cl.IsConfigured()
			res["Configured"] = ok
			if err != nil {
				res["ClientError"] = err.Error()
			}
		}
		if len(a) > 4 {
			spn := types.NewPrincipalName(3, a[4])
			entry, found := cc.GetEntry(spn)
			if !found {
				fail(fmt.Errorf("no cached ticket for %s", a[4]))
			}
			var tkt messages.Ticket
			if err := tkt.Unmarshal(entry.Ticket); err != nil {
				fail(err)
			}
			auth, err := types.NewAuthenticator(cc.DefaultPrincipal.Realm,
				cc.DefaultPrincipal.PrincipalName)
			if err != nil {
				fail(err)
			}
			req, err := messages.NewAPReq(tkt, entry.Key, auth)
			if err != nil {
				fail(err)
			}
			b, err := req.Marshal()
			if err != nil {
				fail(err)
			}
			res["Etype"] = tkt.EncPart.EType
			res["APReq"] = hex.EncodeToString(b)
		}
		out.Encode(res)
	case "accept":
		kt, err := keytab.Load(a[2])
		if err != nil {
			fail(err)
		}
		b, err := hex.DecodeString(a[3])
		if err != nil {
			fail(err)
		}
		var req messages.APReq
		if err := req.Unmarshal(b); err != nil {
			fail(err)
		}
		s := service.NewSettings(kt, service.MaxClockSkew(5*time.Minute))
		ok, creds, err := service.VerifyAPREQ(&req, s)
		if err != nil {
			fail(err)
		}
		out.Encode(map[string]interface{}{
			"Valid": ok, "Client": creds.UserName() + "@" + creds.Domain(),
			"Etype": req.Ticket.EncPart.EType, "Kvno": req.Ticket.EncPart.KVNO})
	default:
		fail(fmt.Errorf("unknown command %s", a[1]))
	}
}
