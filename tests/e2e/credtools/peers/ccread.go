// ccread: loads a credential cache with gokrb5 and prints what it holds as JSON, for the
// credential tools' suite; with a configuration and a service name it also uses the cache's
// ticket-granting ticket to obtain a ticket for that service and prints its key version number.
//
//	ccread PATH [KRB5CONF SERVICE]
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strings"

	"github.com/jcmturner/gokrb5/v8/client"
	"github.com/jcmturner/gokrb5/v8/config"
	"github.com/jcmturner/gokrb5/v8/credentials"
)

func main() {
	if len(os.Args) != 2 && len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: ccread PATH [KRB5CONF SERVICE]")
		os.Exit(2)
	}
	cc, err := credentials.LoadCCache(os.Args[1])
	if err != nil {
		fail(err)
	}
	type cred struct {
		Client, Server string
		KeyType        int32
		KeyLength      int
		StartTime      int64
		EndTime        int64
		RenewTill      int64
		Flags          string
		TicketLength   int
	}
	res := struct {
		Version   uint8
		Principal string
		Creds     []cred
	}{Version: cc.Version,
		Principal: strings.Join(cc.DefaultPrincipal.PrincipalName.NameString, "/") + "@" + cc.DefaultPrincipal.Realm}
	if len(os.Args) == 4 {
		cfg, err := config.Load(os.Args[2])
		if err != nil {
			fail(err)
		}
		cl, err := client.NewFromCCache(cc, cfg)
		if err != nil {
			fail(err)
		}
		tkt, _, err := cl.GetServiceTicket(os.Args[3])
		if err != nil {
			fail(err)
		}
		fmt.Printf("{\"KVNO\": %d}\n", tkt.EncPart.KVNO)
		return
	}
	for _, c := range cc.GetEntries() {
		res.Creds = append(res.Creds, cred{
			Client:       strings.Join(c.Client.PrincipalName.NameString, "/") + "@" + c.Client.Realm,
			Server:       strings.Join(c.Server.PrincipalName.NameString, "/") + "@" + c.Server.Realm,
			KeyType:      c.Key.KeyType,
			KeyLength:    len(c.Key.KeyValue),
			StartTime:    c.StartTime.Unix(),
			EndTime:      c.EndTime.Unix(),
			RenewTill:    c.RenewTill.Unix(),
			Flags:        fmt.Sprintf("%x", c.TicketFlags.Bytes),
			TicketLength: len(c.Ticket),
		})
	}
	if err := json.NewEncoder(os.Stdout).Encode(res); err != nil {
		fail(err)
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "ccread:", err)
	os.Exit(1)
}
