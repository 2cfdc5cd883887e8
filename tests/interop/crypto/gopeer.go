// Crypto peer over the Go package gokrb5 for the interoperability suite. Reads one operation per
// line, in the same form as riv5-crypto-tool (hex strings, "-" for empty):
//
//	s2k ETYPE PASSWORD SALT PARAMS
//	enc ETYPE USAGE KEY PLAIN
//	dec ETYPE USAGE KEY CIPHERTEXT
//	mkck ETYPE USAGE KEY DATA       (the enctype's checksum)
//	vck ETYPE USAGE KEY DATA CKSUM
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"

	"github.com/jcmturner/gokrb5/v8/crypto"
)

func unhex(s string) []byte {
	if s == "-" {
		return nil
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return b
}

func out(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func run(w []string) string {
	if len(w) < 2 {
		return "ERR usage"
	}
	id, _ := strconv.Atoi(w[1])
	et, err := crypto.GetEtype(int32(id))
	if err != nil {
		return "ERR " + err.Error()
	}
	switch w[0] {
	case "s2k":
		params := et.GetDefaultStringToKeyParams()
		if w[4] != "-" {
			params = w[4]
		}
		k, err := et.StringToKey(string(unhex(w[2])), string(unhex(w[3])), params)
		if err != nil {
			return "ERR " + err.Error()
		}
		return out(k)
	}
	usage, _ := strconv.ParseUint(w[2], 10, 32)
	key := unhex(w[3])
	switch w[0] {
	case "enc":
		_, ct, err := et.EncryptMessage(key, unhex(w[4]), uint32(usage))
		if err != nil {
			return "ERR " + err.Error()
		}
		return out(ct)
	case "dec":
		pt, err := et.DecryptMessage(key, unhex(w[4]), uint32(usage))
		if err != nil {
			return "ERR " + err.Error()
		}
		return out(pt)
	case "mkck":
		c, err := et.GetChecksumHash(key, unhex(w[4]), uint32(usage))
		if err != nil {
			return "ERR " + err.Error()
		}
		return out(c)
	case "vck":
		if et.VerifyChecksum(key, unhex(w[4]), unhex(w[5]), uint32(usage)) {
			return "1"
		}
		return "0"
	}
	return "ERR usage"
}

func main() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	wr := bufio.NewWriter(os.Stdout)
	for sc.Scan() {
		fmt.Fprintln(wr, run(strings.Fields(sc.Text())))
	}
	wr.Flush()
}
