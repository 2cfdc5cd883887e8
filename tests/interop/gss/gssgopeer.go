// gssgopeer: gokrb5's GSS-API pieces against our library. Byte strings are hex.
//
//	gssgopeer token CONF PRINCIPAL REALM PASSWORD SPN kerberos|spnego
//	    a service ticket from our KDC, wrapped by gokrb5 as an initial context token (its
//	    KRB5Token with the AP-REQ, or its SPNEGO NegTokenInit around it)
//	gssgopeer mic|wrap ETYPE KEY SEQ FLAGS MSG
//	    gokrb5's RFC 4121 MIC or (integrity-only) Wrap token for the message, initiator usage
//	gssgopeer verify-mic|verify-wrap ETYPE KEY MSG TOKEN FROMACCEPTOR
//	    gokrb5 reads our token and verifies its checksum; prints the payload for wraps
//	gssgopeer decode-neg TOKEN
//	    gokrb5's SPNEGO types decode our initial token (framed NegTokenInit) or a NegTokenResp:
//	    "init mechs=OID,... token=LEN" or "resp state=N mech=OID token=LEN mic=LEN"
package main

import (
	"encoding/hex"
	"fmt"
	"os"
	"strconv"

	"github.com/jcmturner/gokrb5/v8/client"
	"github.com/jcmturner/gokrb5/v8/config"
	"github.com/jcmturner/gokrb5/v8/crypto"
	"github.com/jcmturner/gokrb5/v8/gssapi"
	"github.com/jcmturner/gokrb5/v8/spnego"
	"github.com/jcmturner/gokrb5/v8/types"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gssgopeer:", err)
	os.Exit(1)
}

func unhex(s string) []byte {
	b, err := hex.DecodeString(s)
	if err != nil {
		fail(err)
	}
	return b
}

func key(etype, k string) types.EncryptionKey {
	e, err := strconv.Atoi(etype)
	if err != nil {
		fail(err)
	}
	return types.EncryptionKey{KeyType: int32(e), KeyValue: unhex(k)}
}

func checksumLength(k types.EncryptionKey) uint16 {
	et, err := crypto.GetEtype(k.KeyType)
	if err != nil {
		fail(err)
	}
	return uint16(et.GetHMACBitLength() / 8)
}

func usage(fromAcceptor bool, sign bool) uint32 {
	switch {
	case fromAcceptor && sign:
		return 23
	case fromAcceptor:
		return 22
	case sign:
		return 25
	}
	return 24
}

func main() {
	a := os.Args
	if len(a) < 2 {
		fail(fmt.Errorf("usage"))
	}
	switch a[1] {
	case "token":
		cfg, err := config.Load(a[2])
		if err != nil {
			fail(err)
		}
		cl := client.NewWithPassword(a[3], a[4], a[5], cfg, client.DisablePAFXFAST(true))
		if err := cl.Login(); err != nil {
			fail(err)
		}
		tkt, sk, err := cl.GetServiceTicket(a[6])
		if err != nil {
			fail(err)
		}
		var out []byte
		if a[7] == "spnego" {
			init, err := spnego.NewNegTokenInitKRB5(cl, tkt, sk)
			if err != nil {
				fail(err)
			}
			tok := spnego.SPNEGOToken{Init: true, NegTokenInit: init}
			out, err = tok.Marshal()
			if err != nil {
				fail(err)
			}
		} else {
			tok, err := spnego.NewKRB5TokenAPREQ(cl, tkt, sk, []int{gssapi.ContextFlagInteg, gssapi.ContextFlagConf}, []int{})
			if err != nil {
				fail(err)
			}
			out, err = tok.Marshal()
			if err != nil {
				fail(err)
			}
		}
		fmt.Println(hex.EncodeToString(out))
	case "mic", "wrap":
		k := key(a[2], a[3])
		seq, _ := strconv.ParseUint(a[4], 10, 64)
		flags, _ := strconv.Atoi(a[5])
		fromAcceptor := flags&1 != 0
		msg := []byte(a[6])
		var out []byte
		var err error
		if a[1] == "mic" {
			t := gssapi.MICToken{Flags: byte(flags), SndSeqNum: seq, Payload: msg}
			if err = t.SetChecksum(k, usage(fromAcceptor, true)); err != nil {
				fail(err)
			}
			out, err = t.Marshal()
		} else {
			t := gssapi.WrapToken{Flags: byte(flags), EC: checksumLength(k), RRC: 0, SndSeqNum: seq, Payload: msg}
			if err = t.SetCheckSum(k, usage(fromAcceptor, false)); err != nil {
				fail(err)
			}
			out, err = t.Marshal()
		}
		if err != nil {
			fail(err)
		}
		fmt.Println(hex.EncodeToString(out))
	case "verify-mic", "verify-wrap":
		k := key(a[2], a[3])
		msg := []byte(a[4])
		tok := unhex(a[5])
		fromAcceptor := a[6] == "1"
		var ok bool
		var err error
		if a[1] == "verify-mic" {
			var t gssapi.MICToken
			if err = t.Unmarshal(tok, fromAcceptor); err != nil {
				fail(err)
			}
			t.Payload = msg
			ok, err = t.Verify(k, usage(fromAcceptor, true))
		} else {
			var t gssapi.WrapToken
			if err = t.Unmarshal(tok, fromAcceptor); err != nil {
				fail(err)
			}
			ok, err = t.Verify(k, usage(fromAcceptor, false))
			if ok && string(t.Payload) != string(msg) {
				fail(fmt.Errorf("payload %q", t.Payload))
			}
		}
		if err != nil || !ok {
			fail(fmt.Errorf("not verified: %v", err))
		}
		fmt.Println("verified")
	case "decode-neg":
		tok := unhex(a[2])
		if len(tok) > 0 && tok[0] == 0x60 {
			var t spnego.SPNEGOToken
			if err := t.Unmarshal(tok); err != nil {
				fail(err)
			}
			if !t.Init {
				fail(fmt.Errorf("not a NegTokenInit"))
			}
			mechs := ""
			for i, m := range t.NegTokenInit.MechTypes {
				if i > 0 {
					mechs += ","
				}
				mechs += m.String()
			}
			fmt.Printf("init mechs=%s token=%d\n", mechs, len(t.NegTokenInit.MechTokenBytes))
		} else {
			var r spnego.NegTokenResp
			if err := r.Unmarshal(tok); err != nil {
				fail(err)
			}
			fmt.Printf("resp state=%d mech=%s token=%d mic=%d\n", int(r.NegState),
				r.SupportedMech.String(), len(r.ResponseToken), len(r.MechListMIC))
		}
	default:
		fail(fmt.Errorf("unknown operation %s", a[1]))
	}
}
