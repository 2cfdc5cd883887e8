// gopeer: reads credential caches and keytabs with gokrb5 and writes keytabs with it, for the
// peer tests. Output is JSON.
//
//	gopeer cc-list PATH
//	gopeer kt-list PATH
//	gopeer kt-write PATH PRINCIPAL REALM PASSWORD KVNO ENCTYPE
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/jcmturner/gokrb5/v8/credentials"
	"github.com/jcmturner/gokrb5/v8/keytab"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gopeer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: gopeer COMMAND ARGS"))
	}
	out := json.NewEncoder(os.Stdout)
	switch os.Args[1] {
	case "cc-list":
		cc, err := credentials.LoadCCache(os.Args[2])
		if err != nil {
			fail(err)
		}
		type cred struct {
			Client, Server string
			KeyType        int32
			Key            string
			AuthTime       int64
			EndTime        int64
			RenewTill      int64
			Flags          string
			Ticket         string
			Addresses      int
		}
		res := struct {
			Version   uint8
			Principal string
			Creds     []cred
		}{Version: cc.Version,
			Principal: strings.Join(cc.DefaultPrincipal.PrincipalName.NameString, "/") + "@" + cc.DefaultPrincipal.Realm}
		for _, c := range cc.GetEntries() {
			res.Creds = append(res.Creds, cred{
				Client:    strings.Join(c.Client.PrincipalName.NameString, "/") + "@" + c.Client.Realm,
				Server:    strings.Join(c.Server.PrincipalName.NameString, "/") + "@" + c.Server.Realm,
				KeyType:   c.Key.KeyType,
				Key:       hex.EncodeToString(c.Key.KeyValue),
				AuthTime:  c.AuthTime.Unix(),
				EndTime:   c.EndTime.Unix(),
				RenewTill: c.RenewTill.Unix(),
				Flags:     hex.EncodeToString(c.TicketFlags.Bytes),
				Ticket:    hex.EncodeToString(c.Ticket),
				Addresses: len(c.Addresses),
			})
		}
		out.Encode(res)
	case "kt-list":
		kt, err := keytab.Load(os.Args[2])
		if err != nil {
			fail(err)
		}
		type ent struct {
			Principal string
			KVNO      uint32
			KVNO8     uint8
			KeyType   int32
			Key       string
			Timestamp int64
		}
		var res []ent
		for _, e := range kt.Entries {
			res = append(res, ent{e.Principal.String(), e.KVNO, e.KVNO8, e.Key.KeyType,
				hex.EncodeToString(e.Key.KeyValue), e.Timestamp.Unix()})
		}
		out.Encode(res)
	case "kt-write":
		if len(os.Args) != 8 {
			fail(fmt.Errorf("kt-write PATH PRINCIPAL REALM PASSWORD KVNO ENCTYPE"))
		}
		kvno, _ := strconv.Atoi(os.Args[6])
		etype, _ := strconv.Atoi(os.Args[7])
		kt := keytab.New()
		if err := kt.AddEntry(os.Args[3], os.Args[4], os.Args[5], time.Unix(1700000000, 0), uint8(kvno), int32(etype)); err != nil {
			fail(err)
		}
		b, err := kt.Marshal()
		if err != nil {
			fail(err)
		}
		if err := os.WriteFile(os.Args[2], b, 0600); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown command %s", os.Args[1]))
	}
}
