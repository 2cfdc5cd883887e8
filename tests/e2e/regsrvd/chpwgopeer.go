// chpwgopeer: gokrb5's set-password request (RFC 3244, protocol version 0xff80) against regsrvd.
//
//	chpwgopeer CONF PRINCIPAL REALM OLDPW NEWPW HOST:PORT udp|tcp [replay]
//
// gokrb5 obtains an initial ticket for regctl/changepw with the old password, builds the AP-REQ and
// the KRB-PRIV holding its ChangePasswdData, and decodes the reply. gokrb5's own ChangePasswd
// names a fixed service principal that this realm does not have, so the same steps are taken here
// with the realm's change-password service. With "replay" the identical request bytes are sent a
// second time. Each reply prints one line: "result CODE TEXT" (and "krb-error N" when the reply
// is a KRB-ERROR). The text "<NUL>" in NEWPW stands for a NUL byte.
package main

import (
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"time"

	"github.com/jcmturner/gokrb5/v8/client"
	"github.com/jcmturner/gokrb5/v8/config"
	"github.com/jcmturner/gokrb5/v8/iana/nametype"
	chpw "github.com/jcmturner/gokrb5/v8/kadmin"
	"github.com/jcmturner/gokrb5/v8/messages"
	"github.com/jcmturner/gokrb5/v8/types"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "chpwgopeer:", err)
	os.Exit(1)
}

func send(network, addr string, b []byte) []byte {
	conn, err := net.DialTimeout(network, addr, 10*time.Second)
	if err != nil {
		fail(err)
	}
	defer conn.Close()
	_ = conn.SetDeadline(time.Now().Add(30 * time.Second))
	if network == "tcp" {
		framed := make([]byte, 4, 4+len(b))
		binary.BigEndian.PutUint32(framed, uint32(len(b)))
		if _, err = conn.Write(append(framed, b...)); err != nil {
			fail(err)
		}
		var hdr [4]byte
		if _, err = io.ReadFull(conn, hdr[:]); err != nil {
			fail(err)
		}
		rb := make([]byte, binary.BigEndian.Uint32(hdr[:]))
		if _, err = io.ReadFull(conn, rb); err != nil {
			fail(err)
		}
		return rb
	}
	if _, err = conn.Write(b); err != nil {
		fail(err)
	}
	rb := make([]byte, 65536)
	n, err := conn.Read(rb)
	if err != nil {
		fail(err)
	}
	return rb[:n]
}

func report(rb []byte, key types.EncryptionKey) {
	var r chpw.Reply
	if err := r.Unmarshal(rb); err != nil {
		fail(err)
	}
	if r.IsKRBError {
		fmt.Printf("result %d %s\nkrb-error %d\n", r.ResultCode, r.Result, r.KRBError.ErrorCode)
		return
	}
	if err := r.Decrypt(key); err != nil {
		fail(err)
	}
	fmt.Printf("result %d %s\n", r.ResultCode, r.Result)
}

func main() {
	if len(os.Args) < 8 {
		fail(fmt.Errorf("usage: chpwgopeer CONF PRINCIPAL REALM OLDPW NEWPW HOST:PORT udp|tcp [replay]"))
	}
	conf, user, realm, oldpw, newpw, addr, network := os.Args[1], os.Args[2], os.Args[3],
		os.Args[4], os.Args[5], os.Args[6], os.Args[7]
	newpw = strings.ReplaceAll(newpw, "<NUL>", "\x00")
	replay := len(os.Args) > 8 && os.Args[8] == "replay"
	cfg, err := config.Load(conf)
	if err != nil {
		fail(err)
	}
	cl := client.NewWithPassword(user, realm, oldpw, cfg, client.DisablePAFXFAST(true))
	sname := types.PrincipalName{NameType: nametype.KRB_NT_PRINCIPAL,
		NameString: []string{"regctl", "changepw"}}
	asreq, err := messages.NewASReq(realm, cfg, cl.Credentials.CName(), sname)
	if err != nil {
		fail(err)
	}
	asrep, err := cl.ASExchange(realm, asreq, 0)
	if err != nil {
		fail(err)
	}
	msg, key, err := chpw.ChangePasswdMsg(cl.Credentials.CName(), realm, newpw, asrep.Ticket,
		asrep.DecryptedEncPart.Key)
	if err != nil {
		fail(err)
	}
	b, err := msg.Marshal()
	if err != nil {
		fail(err)
	}
	report(send(network, addr, b), key)
	if replay {
		report(send(network, addr, b), key)
	}
}
