// Writes fixtures for the public-log check's tests with an independent implementation of the
// same standard formats (golang.org/x/mod's sumdb note and tlog packages, from Debian).
// Run: GO111MODULE=off GOPATH=/usr/share/gocode go run tools/tlogfixtures/main.go > internal/verify/testdata/go-tlog.txt
package main

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/binary"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

func main() {
	name := "ostrel.example/log"
	seed := make([]byte, 32)
	for i := range seed {
		seed[i] = byte(i)
	}
	pub := ed25519.NewKeyFromSeed(seed).Public().(ed25519.PublicKey)
	vkey, err := note.NewEd25519VerifierKey(name, pub)
	if err != nil {
		panic(err)
	}
	h := sha256.Sum256(append(append([]byte(name+"\n"), 1), pub...))
	skey := fmt.Sprintf("PRIVATE+KEY+%s+%08x+%s", name, binary.BigEndian.Uint32(h[:4]),
		base64.StdEncoding.EncodeToString(append([]byte{1}, seed...)))
	signer, err := note.NewSigner(skey)
	if err != nil {
		panic(err)
	}

	var hashes []tlog.Hash
	const max = 70000
	for i := int64(0); i < max; i++ {
		hs, err := tlog.StoredHashes(i, []byte(fmt.Sprintf("record %d", i)), tlog.HashReaderFunc(func(idx []int64) ([]tlog.Hash, error) {
			out := make([]tlog.Hash, len(idx))
			for j, x := range idx {
				out[j] = hashes[x]
			}
			return out, nil
		}))
		if err != nil {
			panic(err)
		}
		hashes = append(hashes, hs...)
	}
	reader := tlog.HashReaderFunc(func(idx []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(idx))
		for j, x := range idx {
			out[j] = hashes[x]
		}
		return out, nil
	})

	fmt.Printf("vkey %s\n", vkey)
	root, _ := tlog.TreeHash(70000, reader)
	text := fmt.Sprintf("%s\n%d\n%s\n", name, 70000, base64.StdEncoding.EncodeToString(root[:]))
	msg, err := note.Sign(&note.Note{Text: text}, signer)
	if err != nil {
		panic(err)
	}
	fmt.Printf("note %s\n", hex.EncodeToString(msg))

	sizes := []int64{1, 2, 3, 7, 8, 255, 256, 257, 65535, 65536, 65537, 70000}
	for _, n := range sizes {
		r, _ := tlog.TreeHash(n, reader)
		fmt.Printf("root %d %s\n", n, hex.EncodeToString(r[:]))
	}
	for _, m := range sizes {
		for _, n := range sizes {
			if m >= n {
				continue
			}
			p, err := tlog.ProveTree(n, m, reader)
			if err != nil {
				panic(err)
			}
			var parts []string
			for _, x := range p {
				parts = append(parts, hex.EncodeToString(x[:]))
			}
			fmt.Printf("proof %d %d %s\n", m, n, strings.Join(parts, ","))
		}
	}
	for _, t := range []tlog.Tile{{H: 8, L: 0, N: 0, W: 256}, {H: 8, L: 0, N: 1234067, W: 256}, {H: 8, L: 1, N: 5, W: 17}, {H: 8, L: 2, N: 1000, W: 1}} {
		fmt.Printf("tile %d %d %d %s\n", t.L, t.N, t.W, strings.Replace(t.Path(), "tile/8/", "tile/", 1))
	}
}
